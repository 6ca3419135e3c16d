// The handlers of the initialisation of a project.
#pragma once

#include "runtime/onboarding/onboarding_operations.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::Init> {
  static constexpr auto function = &onboarding::initialize_project;
};

}  // namespace kiv::runtime::operations
