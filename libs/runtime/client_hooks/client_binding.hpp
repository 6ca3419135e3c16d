// Binding a host conversation to its work session: the dialect check, the
// decision which session a conversation works in (its stored binding, an
// explicit session, a resumed predecessor, an orphan of an earlier attempt or
// a new session), the bootstrap context every binding is measured against,
// the save that absorbs other writers' commits, and the bind, progress and
// show of a conversation. Callers hold the conversation's runtime lock for a
// write, so two of these never interleave for one conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/bootstrap/bootstrap_record.hpp"
#include "context/token_budget.hpp"
#include "core/errors.hpp"
#include "runtime/client_hooks/client_inputs.hpp"
#include "runtime/execution/execution_observation.hpp"
#include "runtime/opened_read.hpp"
#include "store/client/client_binding.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::client_hooks {

using store::client::ClientBinding;

// The budget of every context a binding is given.
inline constexpr uint64_t kBindingContextBudget = context::kDefaultTokenBudget;
// The lock folder of conversations and hook installation.
inline constexpr std::string_view kClientsLockFolder = "clients";
// How often a continuity write is tried while other writers keep moving the revision.
inline constexpr int kSaveAttempts = 8;
inline constexpr std::string_view kProjectBusy =
    "project stayed busy while saving client continuity; retry this delivery";

inline constexpr std::string_view kDialectMessage =
    "client must be generic, or a documented native dialect (codex or kimi). Other hosts: use --client "
    "generic and prefix the conversation ID, e.g. --external-session cursor:<native-id>";
inline constexpr std::string_view kAttachedDigest =
    "Client attached; unrecorded conversation history is unavailable.";
inline constexpr std::string_view kDefaultNextAction = "Review current work and record its next action.";

// Whether the client is one of the dialects: generic, codex or kimi.
bool is_dialect(std::string_view client);

// InvalidInput kDialectMessage unless the client is generic, codex or kimi and
// the external session is not blank and at most 512 bytes.
core::Status check_dialect(std::string_view client, std::string_view external_session);

// "<client>:<external session>": the conversation's lock key and the agent of
// the sessions its bindings start.
std::string binding_key(std::string_view client, std::string_view external_session);

// The conversation's current binding: the stored one when its session is still
// active on the same work, otherwise a new one, saved, on the session chosen.
core::Result<ClientBinding> bind_session(const OpenedRead& read, const ClientBindInput& request);

// The bootstrap context of the work for the session, at the binding budget.
core::Result<context::bootstrap::BootstrapContext> compile_binding_context(const OpenedRead& read,
                                                                           const std::string& work,
                                                                           const std::string& session_id);

// Saves the binding as read at its `revision`, retrying at once on another
// writer's commit, at most 8 attempts; then Storage "project stayed busy while
// saving client continuity; retry this delivery". `receipt` marks a hook
// delivery that saved a checkpoint.
core::Result<ClientBinding> save_binding(store::opening::StoreHandle& store, const std::string& project_id,
                                         const ClientBinding& binding, bool receipt);

// A bound conversation: its binding as saved, measured against the context it
// was given, and the executions of its session's work.
struct BoundClient {
  ClientBinding binding;
  context::bootstrap::BootstrapContext context;
  std::vector<execution::ExecutionObservation> executions;
};

// Binds the conversation (bind_session), gives it the bootstrap context of its
// session, reads the executions of the session's work and branch and saves the
// binding against that context.
core::Result<BoundClient> bind_client(const OpenedRead& read, const ClientBindInput& input);

// The bound conversation's next action, its digest when given and its open
// loops (given ones replace the old ones whole; clear_open_loops alone empties
// them), saved at the project's current revision; NotFound "client binding;
// bind this conversation first" when it has none.
core::Result<ClientBinding> record_client_progress(const OpenedRead& read, const ClientProgressInput& input);

// The stored binding of the conversation, if any.
core::Result<std::optional<ClientBinding>> find_binding(const OpenedRead& read, const ClientShowInput& input);

}  // namespace kiv::runtime::client_hooks
