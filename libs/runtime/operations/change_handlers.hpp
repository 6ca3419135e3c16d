// The handlers of the change tools: the preview and apply of a reviewed source change, its status and its
// recovery.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/reviewed_change/reviewed_change.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::ChangeStatus> {
  static constexpr auto function = &reviewed_change::inspect_change;
};
template <>
struct OperationHandler<Operation::ChangeRecover> {
  static constexpr auto function = &reviewed_change::recover_change;
};
template <>
struct OperationHandler<Operation::ChangePreview> {
  static constexpr auto function = &reviewed_change::preview_change;
};
template <>
struct OperationHandler<Operation::ChangeApply> {
  static constexpr auto function = &reviewed_change::apply_change;
};

}  // namespace kiv::runtime::operations
