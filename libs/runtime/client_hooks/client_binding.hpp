// Binding a host conversation to its work session: the dialect check, the
// decision which session a conversation works in (its stored binding, an
// explicit session, a resumed predecessor, an orphan of an earlier attempt or
// a new session), the bootstrap context every binding is measured against,
// and the save that absorbs other writers' commits. Callers hold the
// conversation's runtime lock, so two of these never interleave for one
// conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/bootstrap/bootstrap_record.hpp"
#include "context/token_budget.hpp"
#include "core/errors.hpp"
#include "kiv/frame/read_frame.hpp"
#include "store/client/client_binding.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::cli::client {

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

struct BindRequest {
  std::string client;
  std::string external_session;
  std::string work;                         // work item external key
  std::optional<std::string> session;       // explicit session (ULID)
  std::optional<std::string> from_session;  // predecessor to resume (ULID)
  std::string model = "not-reported";
};

// The conversation's current binding: the stored one when its session is still
// active on the same work, otherwise a new one, saved, on the session chosen.
core::Result<ClientBinding> bind_session(ProjectRead& read, const BindRequest& request);

// The bootstrap context of the work for the session, at the binding budget.
core::Result<context::bootstrap::BootstrapContext> compile_binding_context(ProjectRead& read,
                                                                           const std::string& work,
                                                                           const std::string& session_id);

// Saves the binding as read at its `revision`, retrying at once on another
// writer's commit, at most 8 attempts; then Storage "project stayed busy while
// saving client continuity; retry this delivery". `receipt` marks a hook
// delivery that saved a checkpoint.
core::Result<ClientBinding> save_binding(store::opening::StoreHandle& store, const std::string& project_id,
                                         const ClientBinding& binding, bool receipt);

}  // namespace kiv::cli::client
