// The handlers of the recovery tree: the read of what a project has to recover.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/recovery/recovery_view.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::RecoveryInspect> {
  static constexpr auto function = &recovery::read_recovery_view;
};

}  // namespace kiv::runtime::operations
