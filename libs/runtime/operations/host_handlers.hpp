// The handlers of the host tree: a host save's preview and submission, its status and its recovery.
#pragma once

#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::HostPreview> {
  static constexpr auto function = &host_save::plan_host_save;
};
template <>
struct OperationHandler<Operation::HostSave> {
  static constexpr auto function = &host_save::submit_host_save;
};
template <>
struct OperationHandler<Operation::HostStatus> {
  static constexpr auto function = &host_save::inspect_host_save;
};
template <>
struct OperationHandler<Operation::HostRecover> {
  static constexpr auto function = &host_save::recover_host_save;
};

}  // namespace kiv::runtime::operations
