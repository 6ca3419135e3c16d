/*
 * Runs `kiv client`: checks the arguments, opens the project's store, calls the runtime handler
 * and prints its result as JSON. bind and progress check the dialect, take the conversation's lock
 * and open a refreshed read, in that order, before the handler runs. hook first reads and checks
 * the event from stdin, since the event supplies the session id that names the lock. A failing
 * step returns its error at once, so the steps after it do not run.
 */
#include "kiv/client/client_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/client/hook_events.hpp"
#include "kiv/client/hook_install.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "kiv/workspace/workspace_session.hpp"
#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/client_hooks/hook_operations.hpp"

namespace kiv::cli::client {
namespace {

using core::Json;
using runtime::client_hooks::binding_key;
using runtime::client_hooks::BoundClient;
using runtime::client_hooks::check_dialect;
using runtime::client_hooks::ClientBinding;
using runtime::client_hooks::kClientsLockFolder;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;

core::Status print_json(Frame& frame, const Json& value) {
  return emit_output(frame.out, value, "", true);
}

// The lock is per conversation: binding_key turns `codex` and `s1` into `codex:s1`, so another
// session of the same project takes a lock of its own. The caller has to keep the result in a
// variable for as long as the protection is needed.
core::Result<RuntimeLock> lock_conversation(Frame& frame, std::string_view client,
                                            std::string_view external_session) {
  return acquire_runtime_lock(frame.globals.project, kClientsLockFolder,
                              binding_key(client, external_session));
}

core::Status run_bind(Frame& frame, const client_args::Bind& args, HandlerOf<Operation::ClientBind> handler) {
  KIV_TRY(canonical_project_root(frame.globals.project));
  // Comes before the lock because the two values make up its key: an unknown dialect or a blank
  // session is refused before a lock is named after it.
  KIV_TRY(check_dialect(args.client, args.external_session));
  // Declared before the read, so the read is destroyed first and the lock covers the handler, the
  // store and the printing.
  KIV_TRY_ASSIGN(const RuntimeLock lock, lock_conversation(frame, args.client, args.external_session));
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(frame.globals.project));
  KIV_TRY_ASSIGN(const BoundClient bound, handler(opened_read(read), args));
  Json listed = Json::array();
  for (const auto& execution : bound.executions) listed.push_back(core::codec::to_json(execution));
  return print_json(frame, Json{{"binding", core::codec::to_json(bound.binding)},
                                {"context", core::codec::to_json(bound.context)},
                                {"executions", std::move(listed)}});
}

core::Status run_progress(Frame& frame, const client_args::Progress& args,
                          HandlerOf<Operation::ClientProgress> handler) {
  KIV_TRY(canonical_project_root(frame.globals.project));
  KIV_TRY(check_dialect(args.client, args.external_session));
  KIV_TRY_ASSIGN(const RuntimeLock lock, lock_conversation(frame, args.client, args.external_session));
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(frame.globals.project));
  KIV_TRY_ASSIGN(const ClientBinding saved, handler(opened_read(read), args));
  return print_json(frame, Json{{"binding", core::codec::to_json(saved)}});
}

// No lock and no dialect check: a read of whatever is stored.
core::Status run_show(Frame& frame, const client_args::Show& args, HandlerOf<Operation::ClientShow> handler) {
  KIV_TRY(canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const std::optional<ClientBinding> binding, handler(opened_read(read), args));
  // An empty result is not an error: it prints a `binding` of null.
  return print_json(frame, Json{{"binding", binding ? core::codec::to_json(*binding) : Json(nullptr)}});
}

// The answer to the checked event, under the conversation's lock: what
// another machine published reaches the context a SessionStart answers with,
// and the runtime answers on the reads opened here. The lock and the store
// are released before the answer is printed.
core::Result<HookAnswer> answer_under_lock(const std::filesystem::path& root, HookDelivery delivery,
                                           HandlerOf<Operation::ClientHook> handler) {
  KIV_TRY_ASSIGN(const RuntimeLock lock,
                 acquire_runtime_lock(root.string(), kClientsLockFolder,
                                      binding_key(delivery.client, delivery.session_id)));
  if (delivery.name == "SessionStart") delivery.workspace_message = workspace::session_start_exchange(root);
  // Lives outside the lambda so that the opened read lasts until the handler has answered.
  // Declared after the lock, it is closed before the lock is released.
  std::optional<ProjectRead> read;
  const auto open = [&](bool refresh) -> core::Result<runtime::OpenedRead> {
    // The handler may ask for both reads in turn. Closing the earlier one first keeps a single
    // read open, and whatever was obtained from it must not be used afterwards.
    read.reset();
    KIV_TRY_ASSIGN(ProjectRead opened,
                   refresh ? open_refreshed_read(root.string())
                           : open_project_write(root.string(), MissingDatabase::InitializeFirst));
    return opened_read(read.emplace(std::move(opened)));
  };
  // The openers are lazy: the handler decides which read it needs, and nothing is opened until it
  // calls one of them. They refer to locals of this function, so they are valid during this call
  // only.
  KIV_TRY_ASSIGN(
      runtime::client_hooks::HookOutcome outcome,
      handler({.unrefreshed = [&] { return open(false); }, .refreshed = [&] { return open(true); }},
              delivery));
  return hook_answer(delivery, std::move(outcome));
}

core::Status run_hook(Frame& frame, const client_args::Hook& args, HandlerOf<Operation::ClientHook> handler) {
  KIV_TRY_ASSIGN(const std::filesystem::path root, canonical_project_root(frame.globals.project));
  // Reading stdin to its end comes before the lock, so a slow host does not make other commands on
  // the conversation wait.
  KIV_TRY_ASSIGN(const std::string input, read_event_input(STDIN_FILENO));
  KIV_TRY_ASSIGN(HookDelivery delivery, read_hook_delivery(root, args.client, args.work, input));
  KIV_TRY_ASSIGN(HookAnswer answer, answer_under_lock(root, std::move(delivery), handler));
  // `--json` shows the whole answer with its `kiv` member; without it the host gets the form that
  // host_answer cuts to its dialect.
  if (frame.globals.json) return print_json(frame, answer.answer);
  return print_json(frame, host_answer(args.client, std::move(answer)));
}

constexpr OperationRunner kClientRunners[] = {
    runs_shared<Operation::ClientBind, client_args::Bind, run_bind>(),
    runs_shared<Operation::ClientProgress, client_args::Progress, run_progress>(),
    runs_shared<Operation::ClientShow, client_args::Show, run_show>(),
    runs_shared<Operation::ClientHook, client_args::Hook, run_hook>(),
    runs_shared<Operation::ClientInstall, client_args::Install, run_install>(),
};
static_assert(rows_of_tree(kClientRunners, "client"));

}  // namespace

std::span<const OperationRunner> client_runners() {
  return kClientRunners;
}

}  // namespace kiv::cli::client
