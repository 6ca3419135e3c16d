// The handlers of the tools' reads and recoveries of an identified request.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/requests/request_receipts.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::OperationGet> {
  static constexpr auto function = &requests::inspect_request;
};
template <>
struct OperationHandler<Operation::OperationRecover> {
  static constexpr auto function = &requests::recover_request;
};

}  // namespace kiv::runtime::operations
