// The handlers of the client tree: a conversation's binding, its progress and its read, and the hooks.
#pragma once

#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/client_hooks/hook_operations.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::ClientBind> {
  static constexpr auto function = &client_hooks::bind_client;
};
template <>
struct OperationHandler<Operation::ClientProgress> {
  static constexpr auto function = &client_hooks::record_client_progress;
};
template <>
struct OperationHandler<Operation::ClientShow> {
  static constexpr auto function = &client_hooks::find_binding;
};
template <>
struct OperationHandler<Operation::ClientHook> {
  static constexpr auto function = &client_hooks::answer_hook_event;
};
template <>
struct OperationHandler<Operation::ClientInstall> {
  static constexpr auto function = &client_hooks::find_install_work;
};

}  // namespace kiv::runtime::operations
