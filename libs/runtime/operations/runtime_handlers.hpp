// The handlers of the runtime tree: its binding, its snapshots and their restore.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/runtime_snapshot/runtime_backup.hpp"
#include "runtime/runtime_snapshot/runtime_binding.hpp"
#include "runtime/runtime_snapshot/runtime_restore.hpp"
#include "runtime/runtime_snapshot/snapshot_check.hpp"

namespace kiv::runtime::operations {

// This operation has id 0, a valid slot like the others; the absence of a handler is shown by a
// null HandlerId, not by the number 0.
template <>
struct OperationHandler<Operation::RuntimeBinding> {
  static constexpr auto function = &runtime_snapshot::check_binding;
};
template <>
struct OperationHandler<Operation::RuntimeBackup> {
  static constexpr auto function = &runtime_snapshot::backup;
};
// Easily confused with the binding above: RuntimeCheck runs verify_snapshot, while check_binding
// belongs to RuntimeBinding.
template <>
struct OperationHandler<Operation::RuntimeCheck> {
  static constexpr auto function = &runtime_snapshot::verify_snapshot;
};
template <>
struct OperationHandler<Operation::RuntimeRestorePreview> {
  static constexpr auto function = &runtime_snapshot::restore_preview;
};
// `auto` takes its type from the address, so the name must stand for exactly one function. A
// second overload of `restore` would make this line fail to compile until a cast picked one.
template <>
struct OperationHandler<Operation::RuntimeRestore> {
  static constexpr auto function = &runtime_snapshot::restore;
};
template <>
struct OperationHandler<Operation::RuntimeRestoreStatus> {
  static constexpr auto function = &runtime_snapshot::restore_status;
};
template <>
struct OperationHandler<Operation::RuntimeRestoreRecover> {
  static constexpr auto function = &runtime_snapshot::restore_recover;
};

}  // namespace kiv::runtime::operations
