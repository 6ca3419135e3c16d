/*
 * Moves the work of one session into a newly created successor. The entry points check the request
 * and hand `resume_inner` to a write transaction, which loads the predecessor, runs its own
 * checks, and then closes claims, interrupts the old session if it is active, inserts the new one
 * and records events. What the successor may inherit is read before the old claims are closed, and
 * that order matters. Both sessions, the claim, the checkpoint and the closed claim ids come back
 * with the written event.
 */
#include "store/resume/session_resume.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/event_payload/importance.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/claims/claims.hpp"
#include "store/client/mcp_session_binding.hpp"
#include "store/events/write_transaction.hpp"
#include "store/lookups/store_lookups.hpp"
#include "store/projection/projected_query.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/sessions/session_log_reads.hpp"

namespace kiv::store::resume {
namespace {

// The word goes into the resume payload. `None` leaves the switch by `break`, so the final return
// serves it and any value outside the enumerators.
std::string_view claim_mode_name(ClaimMode mode) {
  switch (mode) {
    case ClaimMode::Inherit:
      return "inherit";
    case ClaimMode::Acquire:
      return "acquire";
    case ClaimMode::None:
      break;
  }
  return "none";
}

// The receiver's notice of a resume that inherits a checkpoint: the resume's own members.
core::event_payload::SessionHandoffReceived handoff_notice(const core::event_payload::SessionResumed& r) {
  // Copying from the finished resume record keeps the notice and the main event in agreement on
  // claims, checkpoint and bindings.
  return {.from_session_id = r.from_session_id,
          .to_session_id = r.to_session_id,
          .closed_claim_ids = r.closed_claim_ids,
          .context_requires_refresh = r.context_requires_refresh,
          .checkpoint_id = r.checkpoint_id,
          .recovery_after_revision = r.recovery_after_revision,
          .prepared_context_hash = r.prepared_context_hash,
          .prepared_project_revision = r.prepared_project_revision,
          .claim_mode = r.claim_mode,
          .claim_id = r.claim_id,
          .expired_claim_ids = r.expired_claim_ids,
          .mcp_binding = r.mcp_binding,
          .workstream_binding = r.workstream_binding};
}

// Appends one companion event of the resume at the write's revision.
core::Status append_companion(sqlite::Connection& connection, const std::string& project_id,
                              uint64_t revision, int64_t now, std::string type, std::string summary,
                              const std::string& session_id, const sessions::SessionRecord& predecessor,
                              const std::optional<std::string>& branch_id, const core::Json& payload) {
  // The work item comes from the predecessor, but the session is the caller's choice:
  // `session.resumed_from` is filed under the old session and `session.handoff_received` under the
  // new one.
  events::EventRecord record;
  record.id = core::ulid::generate_now();
  record.project_id = project_id;
  record.work_item_id = predecessor.work_item_id;
  record.session_id = session_id;
  record.branch_id = branch_id;
  record.event_type = std::move(type);
  record.importance =
      std::string(core::event_payload::importance_word(core::event_payload::EventImportance::High));
  record.summary = std::move(summary);
  record.payload = payload;
  record.project_revision = revision;
  record.created_at = now;
  KIV_TRY(events::append_event(connection, std::move(record)));
  return {};
}

// Holds references only, so the arguments of `resume_session` must outlive it; they do, as it is a
// local there.
struct ResumeContext {
  const std::string& project_id;
  const ResumeRequest& request;
  const std::optional<core::session::McpSessionBinding>& mcp_binding;
};

// Runs inside the write transaction. `revision` is the number this write gets, so `revision - 1`
// is the project state the resume builds on. `event` arrives with its type and summary, and the
// rest is filled in here.
core::Result<ResumeOutcome> resume_inner(sqlite::Connection& c, const ResumeContext& ctx, uint64_t revision,
                                         events::NewEvent& event) {
  const std::string& project_id = ctx.project_id;
  const ResumeRequest& request = ctx.request;
  KIV_TRY_ASSIGN(sessions::SessionRecord predecessor,
                 sessions::get_session(c, project_id, request.from_session_id));
  const std::string& p = predecessor.id;
  // The predecessor's workstream is needed further down, where the successor is placed in the same
  // one.
  KIV_TRY_ASSIGN(scope_membership::SessionWorkstream predecessor_scope,
                 scope_membership::work_workstream_scope(c, predecessor));

  KIV_TRY_ASSIGN(std::optional<core::session::McpSessionBinding> stored_binding,
                 client::stored_mcp_binding(c, project_id, p));
  // Two conditions apply to a given binding. A binding already stored for the predecessor must
  // name the same client, and the target conversation may be held by no session or by the
  // predecessor itself, but not by a third one.
  if (ctx.mcp_binding) {
    if (stored_binding && stored_binding->client != ctx.mcp_binding->client)
      return core::fail(core::Error::rule_violation("MCP session belongs to another client"));
    KIV_TRY_ASSIGN(std::optional<sessions::SessionRecord> holder,
                   client::find_session_by_mcp_binding(c, project_id, *ctx.mcp_binding));
    if (holder && holder->id != p)
      return core::fail(core::Error::source_conflict("target conversation belongs to another session"));
  }

  const std::string& status = predecessor.status;
  // Any of the four known words may be resumed, including "ended"; text that matches none of them
  // is refused.
  const std::optional<sessions::SessionStatus> known =
      core::codec::enum_from_name<sessions::SessionStatus>(status);
  if (!known) return core::fail(core::Error::invalid_transition(fmt::format("session {} is {}", p, status)));
  // A session gets at most one successor, which keeps the lineage a chain and not a tree. The
  // error names the existing successor so the caller can go on from there.
  KIV_TRY_ASSIGN(std::optional<std::string> successor_id,
                 sessions::resumed_successor_session(c, project_id, p));
  if (successor_id)
    return core::fail(core::Error::invalid_transition(
        fmt::format("session {} already resumed as {}; inspect that successor", p, *successor_id)));

  KIV_TRY_ASSIGN(std::optional<std::string> branch,
                 c.query_value<std::optional<std::string>>(
                     "SELECT current_branch_id FROM projects WHERE id=?1", project_id));
  // Two absent branches compare equal, and the active-branch check then passes as well, so a
  // project without a current branch can still resume. A session on one branch is refused once the
  // project has moved to another.
  if (predecessor.branch_id != branch)
    return core::fail(core::Error::invalid_input("resume requires the current project branch"));
  KIV_TRY(sessions::require_active_branch(c, project_id, branch));

  if (!predecessor.work_item_id)
    return core::fail(core::Error::invalid_input("resume requires a work-bound session"));
  const std::string& work_item_id = *predecessor.work_item_id;
  // The projection is searched by external key, so the id has to be turned into its key first; an
  // inactive work item yields no key.
  KIV_TRY_ASSIGN(std::optional<std::string> key,
                 c.query_optional_value<std::string>(
                     "SELECT external_key FROM work_items WHERE project_id=?1 AND id=?2 AND active=1",
                     project_id, work_item_id));
  if (!key) return core::fail(core::Error::not_found(fmt::format("active work item {}", work_item_id)));
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work,
                 projection::find_projected_work_item(c, project_id, *key));
  // The lookup went by key, and this makes sure the key still leads to the work item the session
  // was bound to.
  if (work.record.meta.id != work_item_id)
    return core::fail(core::Error::source_conflict("work identity changed"));
  if (work.source->freshness != core::SourceFreshness::Fresh)
    return core::fail(core::Error::source_stale("resume work is not fresh"));
  // Unknown is refused together with the two final states, because it does not show whether work
  // remains.
  if (work.record.status == core::WorkStatus::Completed ||
      work.record.status == core::WorkStatus::Cancelled || work.record.status == core::WorkStatus::Unknown)
    return core::fail(core::Error::invalid_transition("resume requires known nonterminal work"));

  KIV_TRY_ASSIGN(std::optional<sessions::CheckpointRecord> checkpoint,
                 sessions::find_session_recovery_checkpoint(c, project_id, predecessor));
  const std::optional<std::string> checkpoint_id =
      checkpoint ? std::optional<std::string>(checkpoint->id) : std::nullopt;
  // The caller states which checkpoint it expects, and absence counts as a value: expecting none
  // while one exists is a conflict, and so is the reverse.
  if (checkpoint_id != request.expected_recovery_checkpoint_id)
    return core::fail(core::Error::mutation_conflict("recovery checkpoint differs from preflight"));
  // With a checkpoint, recovery starts after the revision it was taken at; without one, the
  // session log supplies the revision.
  uint64_t recovery_after = 0;
  if (checkpoint) {
    recovery_after = checkpoint->project_revision;
  } else {
    KIV_TRY_ASSIGN(recovery_after, sessions::session_recovery_revision(c, project_id, predecessor));
  }

  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The outer optional says whether there is an active claim to inherit, the inner one holds its
  // expiry, which may be absent. This must be read before the claims are closed below, since
  // afterwards none would be active.
  KIV_TRY_ASSIGN(std::optional<std::optional<int64_t>> inheritable,
                 lookups::active_claim_expiry(c, project_id, p, now));

  std::vector<std::string> closed;
  {
    // The ids are collected while the claims still match 'active'; after the close this query
    // would find nothing. Sorting by id gives the event payload a stable order.
    static const std::string kActiveClaims =
        fmt::format("SELECT id FROM claims WHERE project_id=?1 AND session_id=?2 AND status='{}' ORDER BY id",
                    core::claim_word(core::ClaimStatus::Active));
    // The statement lives in this inner block, so it is finished before the claims it reads are
    // changed.
    KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kActiveClaims, project_id, p));
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      KIV_TRY_ASSIGN(std::string id, rows.get_ulid(0));
      closed.push_back(std::move(id));
    }
  }
  // Comes before the successor takes a claim, so that the resume does not leave both sessions
  // holding the work.
  KIV_TRY(claims::close_session_claims(c, project_id, p, now));
  KIV_TRY_ASSIGN(int64_t revision_sql, events::revision_to_sql(revision));
  // A session that had already stopped keeps its status, end time and end revision; an active one
  // is marked interrupted as of this write.
  if (*known == sessions::SessionStatus::Active) {
    static const std::string kInterrupt = fmt::format(
        "UPDATE sessions SET status='{}',ended_at=?1,end_project_revision=?2,"
        "revision=revision+1 WHERE project_id=?3 AND id=?4",
        sessions::session_word(sessions::SessionStatus::Interrupted));
    KIV_TRY(c.execute(kInterrupt, now, revision_sql, project_id, p));
  }

  const std::string s = core::ulid::generate_now();
  // The successor starts from the state before this write. If the write is revision 42, its start
  // revision is 41, while a predecessor interrupted here ends at 42. Work item and branch carry
  // over, but agent, provider and model come from the request.
  KIV_TRY(
      c.execute("INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,"
                "started_at,start_project_revision,revision) VALUES(?1,?2,?3,?4,?5,?6,?7,'active',?8,?9,1)",
                s, project_id, work_item_id, branch, request.agent, request.provider, request.model, now,
                revision_sql - 1));
  // Read back so that the later steps and the caller work with the row as stored.
  KIV_TRY_ASSIGN(sessions::SessionRecord successor, sessions::get_session(c, project_id, s));
  KIV_TRY_ASSIGN(scope_membership::SessionWorkstream successor_scope,
                 scope_membership::conversation_workstream_scope(
                     c, successor, predecessor_scope.workstream_id, std::nullopt));
  // Compares the two sessions by id, so it has to wait until the successor's row and workstream
  // are in place.
  KIV_TRY(scope_membership::require_same_session_workstream(c, project_id, p, s));

  // Stays empty for `None`, and also for `Inherit` when the predecessor had no active claim; the
  // latter is not an error.
  std::optional<records::ClaimRecord> claim;
  std::vector<std::string> expired_claim_ids;
  // Acquiring can expire other claims on the way; their ids are kept for the payload.
  if (request.claim_mode == ClaimMode::Acquire) {
    KIV_TRY_ASSIGN(claims::AcquiredClaim acquired,
                   claims::acquire_claim(c, successor, request.claim_ttl_ms, revision - 1, event));
    expired_claim_ids = std::move(acquired.expired_claim_ids);
    claim = std::move(acquired.claim);
  } else if (request.claim_mode == ClaimMode::Inherit && inheritable) {
    // Inheriting makes a new claim row with a new id but keeps the old expiry. A claim due to
    // expire at 5000 still does so when resumed at 2000, so repeated resumes do not prolong it.
    const std::string claim_id = core::ulid::generate_now();
    claim = records::ClaimRecord{.id = claim_id,
                                 .project_id = project_id,
                                 .work_item_id = work_item_id,
                                 .session_id = s,
                                 .agent_id = request.agent,
                                 .branch_id = branch,
                                 .status = std::string(core::claim_word(core::ClaimStatus::Active)),
                                 .acquired_at = now,
                                 .expires_at = *inheritable,
                                 .revision = 1};
    KIV_TRY(claims::insert_claim(c, *claim));
  }

  // This one record feeds the main event and both companions. `closed` is copied because the
  // outcome returns it too, while the expired ids are moved, as nothing reads them afterwards.
  const core::event_payload::SessionResumed resumed{
      .from_session_id = p,
      .to_session_id = s,
      .closed_claim_ids = closed,
      .context_requires_refresh = true,
      .checkpoint_id = checkpoint_id,
      .recovery_after_revision = recovery_after,
      .prepared_context_hash = request.prepared_context_hash,
      .prepared_project_revision = revision - 1,
      .claim_mode = std::string(claim_mode_name(request.claim_mode)),
      .claim_id = claim ? std::optional<std::string>(claim->id) : std::nullopt,
      .expired_claim_ids = std::move(expired_claim_ids),
      .mcp_binding = ctx.mcp_binding,
      .workstream_binding = successor_scope};

  // The main event belongs to the successor, whose id did not exist when the event was created.
  event.work_item_id = work_item_id;
  event.session_id = s;
  event.branch_id = branch;
  event.importance =
      std::string(core::event_payload::importance_word(core::event_payload::EventImportance::High));
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(event.event_type, resumed));

  // The companions belong to the same operation as the event they accompany.
  KIV_TRY_ASSIGN(core::Json continued, core::event_payload::typed_payload("session.resumed_from", resumed));
  // The tag is written into the payload, so it has to be set before the event is appended.
  events::tag_mcp_operation(event.mcp_operation_id, continued);
  KIV_TRY(append_companion(c, project_id, revision, now, "session.resumed_from",
                           "Work continued in a successor session", p, predecessor, branch, continued));
  // Without a checkpoint nothing was handed over, so the successor gets no notice.
  if (checkpoint) {
    KIV_TRY_ASSIGN(core::Json notice,
                   core::event_payload::typed_payload("session.handoff_received", handoff_notice(resumed)));
    events::tag_mcp_operation(event.mcp_operation_id, notice);
    KIV_TRY(append_companion(c, project_id, revision, now, "session.handoff_received",
                             "Inherited checkpoint during session resume", s, predecessor, branch, notice));
  }

  // The copy loaded at the start predates the interruption and would still say "active" with the
  // old revision number.
  KIV_TRY_ASSIGN(sessions::SessionRecord reloaded, sessions::get_session(c, project_id, p));
  return ResumeOutcome{std::move(reloaded), std::move(successor), std::move(claim), std::move(checkpoint),
                       std::move(closed)};
}

}  // namespace

// Shared path of both entry points. Request faults that need no stored data are caught before the
// transaction begins; those that depend on the store are left to `resume_inner`.
core::Result<ResumeResult> resume_session(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const ResumeRequest& request, const std::optional<core::session::McpSessionBinding>& mcp_binding) {
  if (core::text::is_blank(request.agent) || core::text::is_blank(request.provider) ||
      core::text::is_blank(request.model) || !core::hash::is_sha256_hex(request.prepared_context_hash))
    return core::fail(
        core::Error::invalid_input("resume needs agent, provider, model and prepared context hash"));
  // A lifetime given with `Inherit` or `None` is an error, not ignored, because an inherited claim
  // keeps its old expiry and `None` makes no claim.
  if (request.claim_ttl_ms && request.claim_mode != ClaimMode::Acquire)
    return core::fail(core::Error::invalid_input("claim TTL requires explicit acquisition"));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The computed expiry is discarded; the call is made for its error, so a bad lifetime fails
  // before anything is written.
  KIV_TRY(claims::claim_expiry(now, request.claim_ttl_ms));

  events::NewEvent event = events::new_event(
      "session.resumed", "Resumed work in a new session; compile current execution context");
  const ResumeContext ctx{project_id, request, mcp_binding};
  // Captures `ctx` by reference and passes on the event it is given, since the local `event` is
  // moved into the transaction call and must not be used after it.
  auto inner = [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) {
    return resume_inner(c, ctx, revision, e);
  };
  KIV_TRY_ASSIGN(
      events::WriteResult<ResumeOutcome> written,
      events::run_write_transaction(store, project_id, expected_revision, std::move(event), inner));
  return ResumeResult{std::move(written.value), std::move(written.event)};
}

// Without a binding the client and conversation checks are skipped, and the payload records no
// binding.
core::Result<ResumeResult> resume_session_entry(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t expected_revision, const ResumeRequest& request) {
  return resume_session(store, project_id, expected_revision, request, std::nullopt);
}

core::Result<ResumeResult> resume_session_mcp(opening::StoreHandle& store, const std::string& project_id,
                                              uint64_t expected_revision, const ResumeRequest& request,
                                              const core::session::McpSessionBinding& binding) {
  // A malformed binding is turned away before the store is used.
  KIV_TRY(core::session::validate_mcp_session_binding(binding));
  return resume_session(store, project_id, expected_revision, request, binding);
}

}  // namespace kiv::store::resume
