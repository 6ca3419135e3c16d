/*
 * Hands a session's work on to a successor in two passes over the context compiler. The first pass
 * refreshes the sources, settles on one session, collects what can be restored from it and
 * compiles a context for that old session. The second runs only when that context is complete: it
 * records the successor and compiles again under its id. A refused precondition is an error, while
 * a first context that fails or has gaps is a successful result without a successor. The caller's
 * expected revision, the project record and the first context must agree on one project revision
 * before anything is recorded.
 */
#include "runtime/session/session_resume.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "context/compile/chunk_catalogue.hpp"
#include "context/compile/compile_context.hpp"
#include "context/request/context_request.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/records/projection_summary.hpp"
#include "core/text.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sessions/session_recovery.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::session {
namespace {

using store::sessions::SessionRecord;

// One listed attempt is enough because gather_recovery reads only the incomplete count, which is
// not cut to this window: three unfinished attempts are still reported as 3.
constexpr uint64_t kAttemptWindow = 1;

// The session to continue, with the word for how it was found, which becomes the result's
// selection_basis.
struct ChosenSession {
  SessionRecord session;
  std::string basis;
};

// Brings the stored source facts up to date before anything is read from them, since both the
// project revision and the compiled context are taken from the store afterwards.
core::Status refresh_sources(store::opening::StoreHandle& store, const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(
      core::records::ProjectionSummary refresh,
      source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh));
  // A refresh that reports ok but leaves entries pending is refused too, because the context would
  // then be compiled from partly stale sources. The issues travel in the error as compact JSON.
  if (!refresh.ok || refresh.pending != 0)
    return core::fail(core::Error::source_stale("resume refresh failed: " +
                                                core::json::compact(core::codec::to_json(refresh.issues))));
  return {};
}

// An explicitly named session is loaded by id and skips the listing with its branch and work
// filters, which is why check_continuable tests both again. Otherwise the first listed session is
// taken, provided that at most one in the list is active.
core::Result<ChosenSession> choose_session(store::opening::StoreHandle& store,
                                           const store::sources::ProjectRecord& project,
                                           const ResumeRequest& request) {
  if (request.from_session) {
    KIV_TRY_ASSIGN(SessionRecord session,
                   store::sessions::load_session(store, project.id, *request.from_session));
    return ChosenSession{std::move(session), "explicit_session"};
  }
  KIV_TRY_ASSIGN(std::vector<SessionRecord> listed,
                 store::sessions::list_visible_sessions(store, project.id, project.current_branch_id,
                                                        request.work, false));
  // Ids are kept rather than a bare count so that the refusal can name the candidates, in listing
  // order.
  std::vector<std::string> active;
  for (const SessionRecord& s : listed)
    if (store::sessions::session_is_active(s.status)) active.push_back(s.id);
  // Two running sessions are never settled by recency: the caller must name one. Naming a work
  // item can also resolve it, as that narrows the list before this count.
  if (active.size() > 1)
    return core::fail(core::Error::invalid_input(
        fmt::format("multiple active sessions; specify --from-session: {}", fmt::join(active, ", "))));
  if (listed.empty())
    return core::fail(
        core::Error::not_found("recoverable session; specify --from-session or start new work"));
  // The basis is worked out before the return moves the front record away, and it describes the
  // very session returned.
  std::string basis =
      store::sessions::session_is_active(listed.front().status) ? "active_session" : "latest_closed_session";
  return ChosenSession{std::move(listed.front()), std::move(basis)};
}

// Steps 7 to 11: the chosen session may be continued here; its work item's key.
core::Result<std::string> check_continuable(store::opening::StoreHandle& store,
                                            const store::sources::ProjectRecord& project,
                                            const SessionRecord& session, const ResumeRequest& request) {
  // The listing is already limited to the current branch, so this matters for a session named by
  // id.
  if (session.branch_id != project.current_branch_id)
    return core::fail(core::Error::invalid_input("resume requires the current project branch"));
  // A session has one successor at most. A repeated request is pointed to the session that already
  // took over instead of starting a second one.
  KIV_TRY_ASSIGN(std::optional<SessionRecord> successor,
                 store::resume::session_resumed_successor(store, project.id, session.id));
  if (successor)
    return core::fail(core::Error::invalid_transition(
        fmt::format("session {} already resumed as {}; inspect that successor", session.id, successor->id)));
  // resume_session dereferences work_item_id without a test of its own when it reads the execution
  // registry, so it relies on this refusal.
  if (!session.work_item_id)
    return core::fail(core::Error::invalid_input("resume requires a work-bound session"));
  KIV_TRY_ASSIGN(store::projection::ProjectedWorkItem work,
                 store::sessions::work_external_key(store, project.id, *session.work_item_id));
  const core::WorkItem& item = work.record;
  // Compared by external key, the form the caller uses; a request that names no work accepts
  // whatever item the session is bound to.
  if (request.work && *request.work != item.meta.external_key)
    return core::fail(core::Error::invalid_input("resume session belongs to another work item"));
  // Unknown is refused along with the two finished states, since a status that was not understood
  // cannot be shown to be open.
  if (item.status == core::WorkStatus::Completed || item.status == core::WorkStatus::Cancelled ||
      item.status == core::WorkStatus::Unknown)
    return core::fail(core::Error::invalid_transition("resume requires known nonterminal work"));
  return item.meta.external_key;
}

// Step 13: the recovery basis, its gaps and the checkpoint's creation receipt.
core::Status gather_recovery(store::opening::StoreHandle& store, const std::string& project_id,
                             const SessionRecord& session,
                             const std::optional<store::sessions::CheckpointRecord>& checkpoint,
                             ResumeResult& result) {
  // The order in which gaps are appended is visible to callers: the missing checkpoint first, then
  // unfinished attempts, then a checkpoint without its delta.
  KIV_TRY_ASSIGN(
      store::checkpoint_save::CheckpointAttemptWindow attempts,
      store::checkpoint_save::list_checkpoint_attempts(store, project_id, session.id, kAttemptWindow));
  if (!checkpoint) {
    result.recovery_basis = "source_and_session_start";
    result.recovery_gaps.emplace_back(kNoCheckpointGap);
  } else {
    result.recovery_basis = "checkpoint";
    result.checkpoint_id = checkpoint->id;
  }
  // Unfinished attempts are reported whether or not a completed checkpoint exists, because a newer
  // attempt may have been lost after the last good one.
  if (attempts.incomplete_count > 0)
    result.recovery_gaps.push_back(fmt::format(
        "{} checkpoint attempts have no completion receipt and are excluded from recovery points; "
        "inspect source session history.",
        attempts.incomplete_count));
  if (checkpoint) {
    KIV_TRY_ASSIGN(core::Json receipt,
                   store::checkpoint_save::load_checkpoint_receipt(store, project_id, checkpoint->id));
    // An absent field and any value other than true count alike as no recorded delta. The receipt
    // is still handed over, as its other contents remain usable.
    const auto recorded = receipt.find("delta_recorded");
    if (recorded == receipt.end() || *recorded != true)
      result.recovery_gaps.emplace_back(kLegacyCheckpointGap);
    result.checkpoint_save = std::move(receipt);
  }
  return {};
}

// Builds the request for the old session. resume_session later reuses the same object for the
// successor and changes just the session and the agent, so everything set here holds for both
// compilations.
context::request::ContextRequest preflight_request(const ResumeRequest& request, const std::string& work_key,
                                                   const SessionRecord& session,
                                                   const std::optional<std::string>& checkpoint_id,
                                                   uint64_t anchor) {
  context::request::ContextRequest r = context::request::default_context_request();
  r.intent = "resume";
  r.work_item_key = work_key;
  r.session_id = session.id;
  // The preflight reads the predecessor's session, whose agent the compiler
  // holds the request to; the new agent is named once its session exists.
  r.branch_id = session.branch_id;
  r.goal_keys = request.goals;
  r.paths = request.paths;
  r.tags = request.tags;
  r.source_sha = request.source_sha;
  // Without a budget from the caller the compiler's default stays in place.
  if (request.token_budget) r.token_budget = *request.token_budget;
  // Changes are measured from the recovery checkpoint when there is one, otherwise from the
  // revision the session's recovery is anchored to.
  r.delta_baseline = checkpoint_id ? context::request::DeltaBaseline::checkpoint(*checkpoint_id)
                                   : context::request::DeltaBaseline::at_revision(anchor);
  return r;
}

// The compiled context, or its failure as a report, in the result.
void take_context(core::Result<context::compile::CompiledContext> compiled, ResumeResult& result) {
  // Runs once for each compilation, so the earlier outcome is cleared first: a failed second
  // compilation must not leave the preflight context standing beside its error.
  result.context.reset();
  result.context_error.reset();
  result.context_ready = false;
  if (!compiled) {
    // The failure becomes data instead of an error return, so after the resume is recorded the
    // caller still receives the successor and its event id.
    result.context_error = core::render_report(compiled.error());
    return;
  }
  // Completeness is read before the context is moved into the result.
  result.context_ready = compiled->completeness.complete;
  result.context = std::move(*compiled);
}

}  // namespace

// An absent work key passes, but one given as an empty string or as spaces is refused, so it
// cannot act as a filter that matches nothing.
core::Status check_resume_request(const ResumeRequest& request) {
  const bool blank = core::text::is_blank(request.agent) || core::text::is_blank(request.provider) ||
                     core::text::is_blank(request.model) ||
                     (request.work && core::text::is_blank(*request.work));
  if (blank) return core::fail(core::Error::invalid_input(std::string(kResumeIdentityRule)));
  if (request.ttl_ms && request.claim_mode != store::resume::ClaimMode::Acquire)
    return core::fail(core::Error::invalid_input("claim TTL requires explicit acquisition"));
  return {};
}

// Checks run from cheap to costly, and everything up to the store's resume call can be abandoned
// without leaving a successor behind.
core::Result<ResumeResult> resume_session(store::opening::StoreHandle& store,
                                          const std::filesystem::path& project_root,
                                          const ResumeRequest& request,
                                          const std::optional<core::session::McpSessionBinding>& binding) {
  KIV_TRY(check_resume_request(request));
  KIV_TRY_ASSIGN(std::string root_text, store::sources::canonical_root(project_root));
  const std::filesystem::path root(root_text);
  // The refresh must come before the project is loaded: if it moves the revision, the comparison
  // below sees the new value and reports a conflict instead of resuming against a state the caller
  // has not seen.
  KIV_TRY(refresh_sources(store, root));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, source::project::find_project_by_root(store, root));
  if (project.project_revision != request.expected_revision)
    return core::fail(core::Error::revision_conflict(request.expected_revision, project.project_revision));

  KIV_TRY_ASSIGN(ChosenSession chosen, choose_session(store, project, request));
  const SessionRecord& session = chosen.session;
  KIV_TRY_ASSIGN(std::string work_key, check_continuable(store, project, session, request));

  // Filled in step by step, so the early returns after the preflight still carry the chosen
  // session, the recovery basis and the gaps.
  ResumeResult result;
  result.selection_basis = std::move(chosen.basis);
  result.from_session_id = session.id;
  result.context_phase = "preflight";
  result.work_key = work_key;
  result.from_session_active = store::sessions::session_is_active(session.status);
  result.preflight_revision = project.project_revision;
  KIV_TRY_ASSIGN(std::optional<store::sessions::CheckpointRecord> checkpoint,
                 store::resume::session_with_recovery_checkpoint(store, project.id, session.id));
  KIV_TRY(gather_recovery(store, project.id, session, checkpoint, result));
  // Needed as the delta baseline when no checkpoint exists.
  KIV_TRY_ASSIGN(uint64_t anchor, store::sessions::session_recovery_anchor(store, project.id, session.id));
  KIV_TRY_ASSIGN(result.executions, execution::read_execution_registry(
                                        store, root, project.id, *session.work_item_id, session.branch_id));

  context::request::ContextRequest compile_request =
      preflight_request(request, work_key, session, result.checkpoint_id, anchor);
  take_context(context::compile::compile_context(store, root, compile_request), result);
  // The compilation failed; its report is already in context_error, and the phase stays at
  // preflight.
  if (!result.context) return result;
  const context::compile::CompiledContext& preflight = *result.context;
  // The compiler reads the store on its own, so a write in between could give it a later revision
  // than the checks above used. This is tested before completeness, so even a context with gaps
  // must match.
  if (preflight.completeness.project_revision != project.project_revision)
    return core::fail(
        core::Error::revision_conflict(project.project_revision, preflight.completeness.project_revision));
  if (!preflight.completeness.complete) return result;
  // The store record needs the work context's hash, so a context that is complete but lacks this
  // part cannot be recorded.
  if (!preflight.work_context)
    return core::fail(core::Error::context_incomplete("resume preflight produced no work context"));

  // Ties the resume to what the preflight saw: the hash of its work context and the checkpoint it
  // was measured from, or none.
  const store::resume::ResumeRequest record{.from_session_id = session.id,
                                            .agent = request.agent,
                                            .provider = request.provider,
                                            .model = request.model,
                                            .prepared_context_hash = preflight.work_context->context_hash,
                                            .claim_mode = request.claim_mode,
                                            .claim_ttl_ms = request.ttl_ms,
                                            .expected_recovery_checkpoint_id = result.checkpoint_id};
  KIV_TRY_ASSIGN(
      store::resume::ResumeResult recorded,
      binding
          ? store::resume::resume_session_mcp(store, project.id, project.project_revision, record, *binding)
          : store::resume::resume_session_entry(store, project.id, project.project_revision, record));
  result.event_id = recorded.event.id;
  result.committed_project_revision = recorded.event.project_revision;
  // Copied out before the outcome is moved into the result on the next line.
  const std::string successor = recorded.outcome.successor.id;
  result.resumed = std::move(recorded.outcome);
  result.context_phase = "resumed_session";

  // The new agent is set together with the new session id, because the compiler holds a request to
  // the agent of the session it names.
  compile_request.session_id = successor;
  compile_request.agent_id = request.agent;
  take_context(context::compile::compile_context(store, root, compile_request), result);
  // Read again because the first reading predates the recorded resume. Work item and branch are
  // still those of the old session.
  KIV_TRY_ASSIGN(result.executions, execution::read_execution_registry(
                                        store, root, project.id, *session.work_item_id, session.branch_id));
  return result;
}

// Joins two parts: what to repair, then how to go on without the resume. A compile failure takes
// precedence over listed gaps.
std::string preflight_next_step(const ResumeResult& result, const PreflightSteps& steps) {
  std::string repair;
  if (result.context_error) {
    repair = fmt::format("the preflight context did not compile ({}: {}); repair that",
                         result.context_error->code, result.context_error->message);
  } else {
    std::vector<std::string> lines;
    if (result.context)
      lines = context::compile::completeness_issue_lines(result.context->completeness.issues);
    // At most three gaps are spelled out. With five issue lines the text names the first three and
    // adds "; and 2 more the completeness section lists"; with none, the range is empty and the
    // general wording below is used.
    constexpr size_t kNamed = 3;
    std::string gaps = fmt::format(
        "{}", fmt::join(lines.begin(),
                        lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), kNamed)), "; "));
    if (lines.size() > kNamed)
      gaps += fmt::format("; and {} more the completeness section lists", lines.size() - kNamed);
    repair = lines.empty() ? std::string("the completeness section lists its gaps; repair them")
                           : fmt::format("its gaps: {}; repair them", gaps);
  }
  std::string text =
      fmt::format("{}, then {} again, or start the work without the resume: ", repair, steps.resume);
  // A closed session needs no ending, so the text goes straight to the start step; a running one
  // has to be ended first.
  if (!result.from_session_active) {
    text +=
        fmt::format("{} (session {} is closed: a checkpoint of this context goes in the session you start)",
                    steps.start, result.from_session_id);
  } else {
    text += fmt::format("end session {} ({}), then {}", result.from_session_id, steps.end, steps.start);
  }
  return text;
}

core::Result<ResumeResult> select_resume_session(store::opening::StoreHandle& store,
                                                 const std::filesystem::path& project_root,
                                                 const ResumeRequest& request) {
  return resume_session(store, project_root, request, std::nullopt);
}

}  // namespace kiv::runtime::session
