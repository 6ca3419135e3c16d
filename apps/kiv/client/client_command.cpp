#include "kiv/client/client_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/client/client_binding.hpp"
#include "kiv/client/hook_events.hpp"
#include "kiv/client/hook_install.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::client {
namespace {

using core::Json;
using runtime::operations::Operation;

core::Status print_json(Frame& frame, const Json& value) {
  return emit_output(frame.out, value, "", true);
}

core::Result<RuntimeLock> lock_conversation(Frame& frame, std::string_view client,
                                            std::string_view external_session) {
  return acquire_runtime_lock(frame.globals.project, kClientsLockFolder,
                              binding_key(client, external_session));
}

core::Status run_bind(Frame& frame, const client_args::Bind& args) {
  KIV_TRY(canonical_project_root(frame.globals.project));
  KIV_TRY(check_dialect(args.client, args.external_session));
  KIV_TRY_ASSIGN(const RuntimeLock lock, lock_conversation(frame, args.client, args.external_session));
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(frame.globals.project));
  const BindRequest request{.client = args.client,
                            .external_session = args.external_session,
                            .work = args.work,
                            .session = args.session,
                            .from_session = args.from_session,
                            .model = args.model};
  KIV_TRY_ASSIGN(ClientBinding binding, bind_session(read, request));
  KIV_TRY_ASSIGN(const store::sessions::SessionRecord session,
                 store::sessions::load_session(read.store, read.project.id, binding.session_id));
  KIV_TRY_ASSIGN(const context::bootstrap::BootstrapContext context,
                 compile_binding_context(read, args.work, session.id));
  binding.context_hash = context.context_hash;
  binding.context_revision = context.context.project_revision;
  KIV_TRY_ASSIGN(
      const std::vector<runtime::execution::ExecutionObservation> executions,
      runtime::execution::read_execution_registry(read.store, read.root, read.project.id,
                                                  session.work_item_id.value_or(""), session.branch_id));
  KIV_TRY_ASSIGN(const ClientBinding saved, save_binding(read.store, read.project.id, binding, false));
  Json listed = Json::array();
  for (const auto& execution : executions) listed.push_back(core::codec::to_json(execution));
  return print_json(frame, Json{{"binding", core::codec::to_json(saved)},
                                {"context", core::codec::to_json(context)},
                                {"executions", std::move(listed)}});
}

core::Status run_progress(Frame& frame, const client_args::Progress& args) {
  KIV_TRY(canonical_project_root(frame.globals.project));
  KIV_TRY(check_dialect(args.client, args.external_session));
  KIV_TRY_ASSIGN(const RuntimeLock lock, lock_conversation(frame, args.client, args.external_session));
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(frame.globals.project));
  KIV_TRY_ASSIGN(
      std::optional<ClientBinding> binding,
      store::client::find_client_binding(read.store, read.project.id, args.client, args.external_session));
  if (!binding) return core::fail(core::Error::not_found("client binding; bind this conversation first"));
  binding->next_action = args.next_action;
  if (args.digest) binding->digest = *args.digest;
  // Given loops replace the old ones whole; --clear-open-loops alone empties them.
  if (args.clear_open_loops || !args.open_loop.empty()) binding->open_loops = args.open_loop;
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(read.store, read.project.id));
  binding->progress_revision = project.project_revision;
  KIV_TRY_ASSIGN(const ClientBinding saved, save_binding(read.store, read.project.id, *binding, false));
  return print_json(frame, Json{{"binding", core::codec::to_json(saved)}});
}

// No lock and no dialect check: a read of whatever is stored.
core::Status run_show(Frame& frame, const client_args::Show& args) {
  KIV_TRY(canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, false));
  KIV_TRY_ASSIGN(
      const std::optional<ClientBinding> binding,
      store::client::find_client_binding(read.store, read.project.id, args.client, args.external_session));
  return print_json(frame, Json{{"binding", binding ? core::codec::to_json(*binding) : Json(nullptr)}});
}

core::Status run_hook(Frame& frame, const client_args::Hook& args) {
  KIV_TRY_ASSIGN(const std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const std::string input, read_event_input(STDIN_FILENO));
  KIV_TRY_ASSIGN(HookAnswer answer, handle_hook_event(root, args.client, args.work, input));
  if (frame.globals.json) return print_json(frame, answer.answer);
  return print_json(frame, host_answer(args.client, std::move(answer)));
}

constexpr OperationRunner kClientRunners[] = {
    runs<Operation::ClientBind, client_args::Bind, run_bind>(),
    runs<Operation::ClientProgress, client_args::Progress, run_progress>(),
    runs<Operation::ClientShow, client_args::Show, run_show>(),
    runs<Operation::ClientHook, client_args::Hook, run_hook>(),
    runs<Operation::ClientInstall, client_args::Install, run_install>(),
};
static_assert(rows_of_tree(kClientRunners, "client"));

}  // namespace

std::span<const OperationRunner> client_runners() {
  return kClientRunners;
}

}  // namespace kiv::cli::client
