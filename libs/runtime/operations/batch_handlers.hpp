// The handlers of the batch tree: a reviewed batch change, its status and its recovery.
#pragma once

#include "runtime/batch/batch_writer.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::BatchChange> {
  static constexpr auto function = batch::preview_or_apply_batch;
};
template <>
struct OperationHandler<Operation::BatchStatus> {
  static constexpr auto function = batch::inspect_batch;
};
template <>
struct OperationHandler<Operation::BatchRecover> {
  static constexpr auto function = batch::recover_batch;
};

}  // namespace kiv::runtime::operations
