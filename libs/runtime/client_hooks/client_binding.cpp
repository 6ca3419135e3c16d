/*
 * Ties an outside client conversation, identified by client name and external session text, to a
 * stored session, and keeps what is needed to pick the work up again. Binding first continues a
 * stored binding; otherwise it takes a named session, resumes from a predecessor, or adopts or
 * starts one. The compiled context of that session then fills the digest, next action and open
 * loops of the new binding. Later progress updates change the stored binding, and every save here
 * goes through the same revision retry.
 */
#include "runtime/client_hooks/client_binding.hpp"

#include <utility>
#include <vector>

#include "context/bootstrap/bootstrap.hpp"
#include "context/bootstrap/store_bootstrap_reads.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "runtime/revision_retry.hpp"
#include "runtime/session/session_resume.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::client_hooks {
namespace {

using store::sessions::SessionRecord;

constexpr std::string_view kOtherWork = "client conversation already belongs to different work/session";
constexpr std::string_view kNeedsActiveSession = "binding requires an active session on the selected work";

// The external key of the session's work item; NotFound when the session has
// none or its item is no longer active.
core::Result<std::string> session_work_key(const OpenedRead& read, const SessionRecord& session) {
  if (!session.work_item_id) return core::fail(core::Error::not_found("work item of session " + session.id));
  KIV_TRY_ASSIGN(store::projection::ProjectedWorkItem item,
                 store::sessions::work_external_key(read.store, read.project.id, *session.work_item_id));
  return std::move(item.record.meta.external_key);
}

// The stored binding, if the conversation may go on with it.
core::Result<ClientBinding> continue_binding(const OpenedRead& read, const ClientBindInput& request,
                                             ClientBinding stored) {
  // Identity is checked before status: a request for another session or other work gets a conflict
  // even if the stored session has ended. No session is started here, and a `from_session` in the
  // request has no effect once a binding exists.
  KIV_TRY_ASSIGN(const SessionRecord session,
                 store::sessions::load_session(read.store, read.project.id, stored.session_id));
  if (request.session && *request.session != stored.session_id)
    return core::fail(core::Error::source_conflict(std::string(kOtherWork)));
  KIV_TRY_ASSIGN(const std::string work, session_work_key(read, session));
  if (work != request.work) return core::fail(core::Error::source_conflict(std::string(kOtherWork)));
  if (session.status != "active") {
    return core::fail(core::Error::invalid_transition(
        "this client binding ended; use a new client conversation and bind --from-session to continue it"));
  }
  return stored;
}

// Accepts the session named by the caller if it is active and on the requested work. The caller
// must have checked that `request.session` is set, since it is dereferenced at once.
core::Result<std::string> explicit_session(const OpenedRead& read, const ClientBindInput& request) {
  KIV_TRY_ASSIGN(const SessionRecord session,
                 store::sessions::load_session(read.store, read.project.id, *request.session));
  if (session.status != "active" || !session.work_item_id)
    return core::fail(core::Error::invalid_input(std::string(kNeedsActiveSession)));
  // A failed lookup of the work item is reported as the same InvalidInput as a mismatch, whereas
  // `continue_binding` passes the lookup's own error on.
  auto work = session_work_key(read, session);
  if (!work || *work != request.work)
    return core::fail(core::Error::invalid_input(std::string(kNeedsActiveSession)));
  return session.id;
}

core::Result<std::string> resumed_session(const OpenedRead& read, const ClientBindInput& request,
                                          const std::string& key) {
  // The project is read again instead of using `read.project`, so that the expected revision is
  // the one stored at this moment.
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(read.store, read.project.id));
  // The conversation's key becomes the agent of the successor session. If a later step of the
  // binding fails, the next attempt can find that session by this key.
  const session::ResumeRequest resume{.from_session = request.from_session,
                                      .work = request.work,
                                      .agent = key,
                                      .provider = request.client,
                                      .model = request.model,
                                      .claim_mode = store::resume::ClaimMode::None,
                                      .expected_revision = project.project_revision,
                                      .token_budget = kBindingContextBudget};
  KIV_TRY_ASSIGN(session::ResumeResult result, session::select_resume_session(read.store, read.root, resume));
  // Without a resumed result there is no successor to bind to, so this fails instead of falling
  // back to a fresh session.
  if (!result.resumed)
    return core::fail(core::Error::context_incomplete("predecessor context could not be recovered"));
  // The conversation is bound to the successor, not to the predecessor named in the request.
  return result.resumed->successor.id;
}

// The one active session an earlier attempt of this conversation left on the
// current branch, or a new session for the work.
core::Result<std::string> orphan_or_new_session(const OpenedRead& read, const ClientBindInput& request,
                                                const std::string& key) {
  KIV_TRY_ASSIGN(const std::vector<SessionRecord> active,
                 store::sessions::list_sessions(read.store, read.project.id, true, 1000));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(read.store, read.project.id));
  // These pointers refer into `active`, which must stay unchanged while they are in use.
  std::vector<const SessionRecord*> orphans;
  for (const SessionRecord& session : active) {
    // Sessions started or resumed for a conversation carry its key as their agent id, which is how
    // a leftover is recognised. One on another branch is ignored, so switching branches leads to a
    // new session.
    if (session.agent_id == key && session.branch_id == project.current_branch_id)
      orphans.push_back(&session);
  }
  // Nothing here tells which of several leftovers is meant, so the caller has to name one.
  if (orphans.size() > 1)
    return core::fail(
        core::Error::source_conflict("multiple orphan client sessions; bind an explicit session"));
  if (orphans.size() == 1) {
    // A leftover whose work cannot be read is treated like one on different work: it is neither
    // adopted nor passed over in favour of a new session.
    auto work = session_work_key(read, *orphans.front());
    if (!work || *work != request.work)
      return core::fail(core::Error::source_conflict("unbound client session belongs to different work"));
    return orphans.front()->id;
  }
  const store::sessions::SessionStartRequest start{.branch_id = project.current_branch_id,
                                                   .agent_id = key,
                                                   .provider = request.client,
                                                   .model = request.model,
                                                   .work = request.work,
                                                   .claim = false};
  // The start uses the revision read above, together with the current branch from that same read.
  KIV_TRY_ASSIGN(
      store::sessions::StartedSession started,
      store::sessions::start_session_entry(read.store, read.project.id, project.project_revision, start));
  return started.session.id;
}

}  // namespace

bool is_dialect(std::string_view client) {
  // Names are matched exactly, so a capital letter makes a client unknown.
  return client == "generic" || client == "codex" || client == "kimi";
}

core::Status check_dialect(std::string_view client, std::string_view external_session) {
  // The limit counts bytes, not characters: 512 are accepted and 513 refused, and 256 two-byte
  // letters already fill it.
  if (!is_dialect(client) || external_session.size() > 512 || core::text::is_blank(external_session))
    return core::fail(core::Error::invalid_input(std::string(kDialectMessage)));
  return {};
}

// Joins the two parts with a colon, so "generic" and "abc" give "generic:abc". Accepted client
// names contain no colon, so the first one ends the name and two different conversations cannot
// share a key, even if the external text has colons of its own.
std::string binding_key(std::string_view client, std::string_view external_session) {
  std::string key(client);
  key += ':';
  key += external_session;
  return key;
}

// Builds the context for one work item and session under the same token budget that a resume uses.
// Binding calls it for a new binding, and `bind_client` calls it again for the context it returns.
core::Result<context::bootstrap::BootstrapContext> compile_binding_context(const OpenedRead& read,
                                                                           const std::string& work,
                                                                           const std::string& session_id) {
  const context::bootstrap::BootstrapRequest request{
      .work_item_key = work, .session_id = session_id, .token_budget = kBindingContextBudget};
  return context::bootstrap::build_bootstrap(read.store, read.root, request,
                                             context::bootstrap::store_snapshot_reads);
}

core::Result<ClientBinding> bind_session(const OpenedRead& read, const ClientBindInput& request) {
  KIV_TRY(check_dialect(request.client, request.external_session));
  // Refused before the store is read, so the conflict is reported even for a conversation that is
  // already bound.
  if (request.session && request.from_session)
    return core::fail(core::Error::invalid_input("choose a bound session or a predecessor, not both"));
  KIV_TRY_ASSIGN(std::optional<ClientBinding> stored,
                 store::client::find_client_binding(read.store, read.project.id, request.client,
                                                    request.external_session));
  // Returning here makes a repeated bind harmless: no second session is started, and the stored
  // next action and open loops are not reset from a checkpoint.
  if (stored) return continue_binding(read, request, std::move(*stored));

  // Checked before a session is chosen, so an incomplete projection stops the bind before any
  // session is started.
  KIV_TRY(require_complete_projection(read));
  const std::string key = binding_key(request.client, request.external_session);
  // The last two branches can create a session well before the binding is saved. If a later step
  // fails, that session stays behind, and a retry without an explicit session or predecessor finds
  // it as an orphan.
  std::string session_id;
  if (request.session) {
    KIV_TRY_ASSIGN(session_id, explicit_session(read, request));
  } else if (request.from_session) {
    KIV_TRY_ASSIGN(session_id, resumed_session(read, request, key));
  } else {
    KIV_TRY_ASSIGN(session_id, orphan_or_new_session(read, request, key));
  }

  // The context needs the chosen session's id, so it cannot be compiled any earlier.
  KIV_TRY_ASSIGN(const context::bootstrap::BootstrapContext context,
                 compile_binding_context(read, request.work, session_id));
  const std::optional<store::sessions::CheckpointRecord>& checkpoint = context.context.checkpoint;
  ClientBinding binding{.client = request.client,
                        .external_session = request.external_session,
                        .session_id = session_id,
                        .context_hash = context.context_hash,
                        .context_revision = context.context.project_revision};
  binding.digest = checkpoint ? checkpoint->digest : std::string(kAttachedDigest);
  // The checkpoint's next action comes first, then the work item's, then the default. A checkpoint
  // whose text is all spaces counts as having none and falls through to the work item.
  if (checkpoint && !core::text::is_blank(checkpoint->next_action)) {
    binding.next_action = checkpoint->next_action;
  } else if (context.context.work && !context.context.work->next_action.empty()) {
    binding.next_action = context.context.work->next_action;
  } else {
    binding.next_action = kDefaultNextAction;
  }
  // Without a checkpoint the list of open loops starts empty.
  if (checkpoint) binding.open_loops = checkpoint->open_loops;
  KIV_TRY_ASSIGN(binding.observed_at, core::now_unix_millis());
  return save_binding(read.store, read.project.id, binding, false);
}

core::Result<ClientBinding> save_binding(store::opening::StoreHandle& store, const std::string& project_id,
                                         const ClientBinding& binding, bool receipt) {
  // The revision arrives as an argument, so each run of the lambda saves against the one it is
  // handed and not one captured earlier. The lambda may run more than once and therefore leaves
  // `binding` untouched.
  return with_revision_retry(
      store, project_id, kSaveAttempts, kProjectBusy, [&](uint64_t revision) -> core::Result<ClientBinding> {
        KIV_TRY_ASSIGN(store::client::SavedClientBinding saved,
                       store::client::save_client_continuity(store, project_id, revision, binding, receipt));
        // Callers receive the binding as the store hands it back, not the one they passed in.
        return std::move(saved.binding);
      });
}

core::Result<BoundClient> bind_client(const OpenedRead& read, const ClientBindInput& input) {
  KIV_TRY_ASSIGN(ClientBinding binding, bind_session(read, input));
  KIV_TRY_ASSIGN(const SessionRecord session,
                 store::sessions::load_session(read.store, read.project.id, binding.session_id));
  // A continued binding may carry the hash and revision of an older context. Compiling again lets
  // the two fields below describe the context that is returned with the binding.
  KIV_TRY_ASSIGN(context::bootstrap::BootstrapContext context,
                 compile_binding_context(read, input.work, session.id));
  binding.context_hash = context.context_hash;
  binding.context_revision = context.context.project_revision;
  // Read before the second save: if this fails, the binding saved or found by `bind_session`
  // remains as it was.
  KIV_TRY_ASSIGN(std::vector<execution::ExecutionObservation> executions,
                 execution::read_execution_registry(read.store, read.root, read.project.id,
                                                    session.work_item_id.value_or(""), session.branch_id));
  KIV_TRY_ASSIGN(ClientBinding saved, save_binding(read.store, read.project.id, binding, false));
  return BoundClient{
      .binding = std::move(saved), .context = std::move(context), .executions = std::move(executions)};
}

core::Result<ClientBinding> record_client_progress(const OpenedRead& read, const ClientProgressInput& input) {
  KIV_TRY_ASSIGN(
      std::optional<ClientBinding> binding,
      store::client::find_client_binding(read.store, read.project.id, input.client, input.external_session));
  // Progress never creates a binding, so an unknown conversation gets NotFound.
  if (!binding) return core::fail(core::Error::not_found("client binding; bind this conversation first"));
  binding->next_action = input.next_action;
  // A digest that is not given leaves the stored one in place, while the next action above is
  // replaced each time.
  if (input.digest) binding->digest = *input.digest;
  // Given loops replace the old ones whole; clear_open_loops alone empties them.
  if (input.clear_open_loops || !input.open_loop.empty()) binding->open_loops = input.open_loop;
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(read.store, read.project.id));
  // This is the project revision read just before the save, not one that results from it.
  binding->progress_revision = project.project_revision;
  return save_binding(read.store, read.project.id, *binding, false);
}

// An unknown conversation is a successful empty result here, unlike in `record_client_progress`.
core::Result<std::optional<ClientBinding>> find_binding(const OpenedRead& read,
                                                        const ClientShowInput& input) {
  return store::client::find_client_binding(read.store, read.project.id, input.client,
                                            input.external_session);
}

}  // namespace kiv::runtime::client_hooks
