/*
 * Carries out session requests by turning argument records into store requests, handing them to
 * the facade or the store, and gathering the answers into typed records. The calls that start a
 * session, end it or save a checkpoint carry the caller's expected revision, while the reads take
 * only the store and ids. Checking and saving a checkpoint build the draft through the same
 * function, so both see the same content. load_session_detail collects a session's state and
 * add_session_detail_json renders it.
 */
#include "runtime/session/session_operations.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/codec/record.hpp"
#include "runtime/session/session_json.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/claims/claims.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/handoff.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::session {
namespace {

using core::Json;
using store::sessions::CheckpointRecord;

// How many checkpoint attempts a session's read lists.
constexpr uint64_t kShownAttempts = 20;

// No checkpoint gives an empty optional, which the caller can tell from a receipt that could not
// be read, as that is an error.
core::Result<std::optional<Json>> receipt_of(store::opening::StoreHandle& store,
                                             const std::string& project_id,
                                             const std::optional<CheckpointRecord>& checkpoint) {
  if (!checkpoint) return std::optional<Json>{};
  KIV_TRY_ASSIGN(Json receipt,
                 store::checkpoint_save::load_checkpoint_receipt(store, project_id, checkpoint->id));
  return std::optional<Json>(std::move(receipt));
}

core::Result<std::optional<CheckpointRecord>> inherited_checkpoint(store::opening::StoreHandle& store,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id,
                                                                   InheritedCheckpoint inherited) {
  // Whatever is not Recovery is taken as the hand-off, so a new enumerator would land there
  // unnoticed.
  if (inherited == InheritedCheckpoint::Recovery)
    return store::resume::session_with_recovery_checkpoint(store, project_id, session_id);
  return store::sessions::received_handoff_checkpoint(store, project_id, session_id);
}

}  // namespace

// The expected revision is not part of the request; start_session passes it separately.
store::sessions::SessionStartRequest start_request(const SessionStartArgs& args,
                                                   std::optional<std::string> branch) {
  return {.branch_id = std::move(branch),
          .ttl_ms = args.ttl_ms,
          .agent_id = args.agent,
          .provider = args.provider,
          .model = args.model,
          .work = args.work,
          .claim = args.claim};
}

core::Result<store::sessions::StartedSession> start_session(
    facade::ProjectHandle& project, const SessionStartArgs& args, std::optional<std::string> branch,
    const std::optional<core::session::McpSessionBinding>& binding) {
  // Built once for both roads, so a bound and an unbound start ask for the same session. The
  // branch is moved away here and must not be read afterwards.
  const store::sessions::SessionStartRequest request = start_request(args, std::move(branch));
  // The facade's start takes no binding, so a bound start goes to the store directly with the
  // handle's store and project id.
  if (binding)
    return store::mcp::start_bound_session(project.store, project.project_id, args.expected_revision, request,
                                           *binding);
  return facade::start_session(project, args.expected_revision, request);
}

core::Result<std::vector<store::sessions::SessionRecord>> list_sessions(store::opening::StoreHandle& store,
                                                                        const std::string& project_id,
                                                                        const SessionListing& listing) {
  // The client's limit goes on as it is, without the narrowing that the other listing needs.
  if (const auto* client = std::get_if<ClientSessions>(&listing.scope))
    return store::mcp::list_client_sessions(store, project_id, client->client, listing.limit,
                                            client->before_revision);
  // A limit past the listing's type is past its range too, and refused as such.
  const auto limit =
      static_cast<uint32_t>(std::min<uint64_t>(listing.limit, std::numeric_limits<uint32_t>::max()));
  // A limit of 4294967297 arrives here as 4294967295 and is refused; a bare cast would have turned
  // it into 1, which is in range.
  return store::sessions::list_sessions(store, project_id, std::get<AllSessions>(listing.scope).active_only,
                                        limit);
}

// An absent budget becomes kDefaultResumeBudget here, so the request always carries a number.
ResumeRequest resume_request(const ResumeInput& input) {
  using store::resume::ClaimMode;
  // None and Acquire map to their namesakes and whatever else comes becomes Inherit, so a mode
  // added to the input's enum would inherit until it gets its own branch here.
  return ResumeRequest{.from_session = input.from_session,
                       .work = input.work,
                       .agent = input.agent,
                       .provider = input.provider,
                       .model = input.model,
                       .claim_mode = input.claim == store::sessions::ResumeClaimMode::None ? ClaimMode::None
                                     : input.claim == store::sessions::ResumeClaimMode::Acquire
                                         ? ClaimMode::Acquire
                                         : ClaimMode::Inherit,
                       .ttl_ms = input.ttl_ms,
                       .expected_revision = input.expected_revision,
                       .token_budget = input.budget.value_or(kDefaultResumeBudget),
                       .paths = input.path,
                       .tags = input.tag,
                       .goals = input.goal,
                       .source_sha = input.source_sha};
}

// Leaves out the selection and the expected revision, which save_checkpoint passes on itself. A
// field added here reaches both the check and the save.
store::checkpoint::CheckpointDraft checkpoint_draft(const CheckpointArgs& args) {
  return {.context_hash = args.context_hash,
          .digest = args.digest,
          .next_action = args.next_action,
          .open_loops = args.open_loop,
          .changed_entities = args.changed_entity};
}

// Passing does not promise that the save succeeds: neither the session nor the expected revision
// is looked at here.
core::Status check_checkpoint_request(const CheckpointArgs& args) {
  return store::checkpoint::validate_checkpoint_draft(checkpoint_draft(args));
}

// The session is the one in session_id; args.selection.session is not consulted, so the caller
// must have settled the choice before.
core::Result<SavedCheckpoint> save_checkpoint(facade::ProjectHandle& project, const std::string& session_id,
                                              const CheckpointArgs& args) {
  KIV_TRY_ASSIGN(auto saved, facade::create_checkpoint(project, args.expected_revision, session_id,
                                                       checkpoint_draft(args), args.selection.agent));
  // Needs the id of the stored checkpoint, so it can only follow the save, and it has to come
  // before saved.value is moved out below.
  KIV_TRY_ASSIGN(Json receipt, store::checkpoint_save::load_checkpoint_receipt(
                                   project.store, project.project_id, saved.value.id));
  return SavedCheckpoint{std::move(saved.value), std::move(receipt), std::move(saved.event)};
}

core::Result<EndedSession> end_session(facade::ProjectHandle& project, const std::string& session_id,
                                       const EndArgs& args) {
  KIV_TRY_ASSIGN(store::sessions::EndedSession ended,
                 facade::end_session(project, args.expected_revision, session_id, args.outcome));
  // Stays null when the event's payload is not an object or lacks the member. An empty list is
  // copied as an empty list, so "none closed" and "not said" remain apart.
  Json closed = nullptr;
  if (ended.event.payload.is_object()) {
    auto ids = ended.event.payload.find("closed_claim_ids");
    if (ids != ended.event.payload.end()) closed = *ids;
  }
  // The ids were copied out above, so moving the event does not disturb them. The EndedSession
  // returned is this namespace's record, not the store's type of the same name.
  return EndedSession{std::move(ended.session), std::move(closed), std::move(ended.event)};
}

core::Result<SessionDetail> load_session_detail(store::opening::StoreHandle& store,
                                                const std::string& project_id, const std::string& session_id,
                                                InheritedCheckpoint inherited) {
  SessionDetail detail;
  // Read first, so that an unknown session fails here instead of showing up as a session with
  // nothing attached.
  KIV_TRY_ASSIGN(detail.session, store::sessions::load_session(store, project_id, session_id));
  KIV_TRY_ASSIGN(detail.latest, store::checkpoint::latest_session_checkpoint(store, project_id, session_id));
  KIV_TRY_ASSIGN(detail.inherited, inherited_checkpoint(store, project_id, session_id, inherited));
  KIV_TRY_ASSIGN(detail.claims, store::claims::list_session_claims(store, project_id, session_id));
  KIV_TRY_ASSIGN(detail.successor, store::resume::session_resumed_successor(store, project_id, session_id));
  KIV_TRY_ASSIGN(detail.attempts, store::checkpoint_save::list_checkpoint_attempts(
                                      store, project_id, session_id, kShownAttempts));
  // Receipts are found by checkpoint id, so these two reads must come after the ones that fill
  // latest and inherited.
  KIV_TRY_ASSIGN(detail.latest_save, receipt_of(store, project_id, detail.latest));
  KIV_TRY_ASSIGN(detail.inherited_save, receipt_of(store, project_id, detail.inherited));
  return detail;
}

// Members of out under other names are left alone; those under the names written here are
// replaced.
void add_session_detail_json(Json& out, const SessionDetail& detail, uint64_t project_revision) {
  out["session"] = core::codec::to_json(detail.session);
  out["checkpoint"] = record_or_null(detail.latest);
  out["checkpoint_save"] = detail.latest_save ? *detail.latest_save : Json(nullptr);
  out["checkpoint_saves"] = checkpoint_attempts_json(detail.attempts);
  // The detail holds no project revision, so the caller supplies it. At revision 9 the value is 9,
  // shown beside the option that takes it; the scope says that it counts for the project, not for
  // this session.
  out["checkpoint_write_revision"] =
      Json{{"cli_option", "--expected-project-revision"}, {"scope", "project"}, {"value", project_revision}};
  Json claims = Json::array();
  for (const auto& claim : detail.claims) claims.push_back(core::codec::to_json(claim));
  out["claims"] = std::move(claims);
  out["inherited_checkpoint"] = record_or_null(detail.inherited);
  out["inherited_checkpoint_save"] = detail.inherited_save ? *detail.inherited_save : Json(nullptr);
  out["resumed_successor"] = record_or_null(detail.successor);
}

}  // namespace kiv::runtime::session
