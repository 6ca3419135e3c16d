// The handlers of the project's status and the ready work.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_operations.hpp"

namespace kiv::runtime::operations {

// Gives the project status and the ready work an input type and a function each, fixed at compile
// time, so that changing what one takes leaves the other alone.
template <>
struct OperationInput<Operation::Status> {
  using type = status::StatusInput;
};
template <>
struct OperationInput<Operation::Ready> {
  using type = status::ReadyInput;
};
template <>
struct OperationHandler<Operation::Status> {
  static constexpr auto function = &status::project_status;
};
template <>
struct OperationHandler<Operation::Ready> {
  static constexpr auto function = &status::work_ready;
};

}  // namespace kiv::runtime::operations
