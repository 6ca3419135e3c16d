/*
 * Computes what changed for one work item since a baseline revision, and screens both the request
 * and the result for secrets. The two entries, scoped and unscoped, screen the options first, then
 * share compute_work_delta, which resolves the branch, work item and session, picks a baseline,
 * asks for the report after it and derives the gaps. The result is serialized only to be
 * classified, and the record itself is returned when nothing is flagged. The rest turns the
 * requests and results into JSON and declares their record layouts.
 */
#include "context/delta/work_delta.hpp"

#include <fmt/format.h>

#include <tuple>

#include "core/codec/record_layout.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::context::delta {
namespace {

using Kind = request::DeltaBaseline::Kind;

constexpr std::string_view kSessionMismatch = "delta session belongs to a different work item or branch";
constexpr std::string_view kCheckpointMismatch =
    "delta checkpoint belongs to a different work item or branch";

// Two absent branch ids compare equal, so a main-line session matches a main-line request; an
// absent id never matches a named branch.
bool bound_to(const reads::SessionRecord& session, const std::string& work_item_id,
              const std::optional<std::string>& branch_id) {
  return session.work_item_id == work_item_id && session.branch_id == branch_id;
}

// Compares by revision first, then creation time, then id, so revision 7 beats 6 whatever the
// times say. The tuple holds references into the checkpoint and must not outlive it.
auto order_key(const CheckpointRecord& c) {
  return std::tie(c.project_revision, c.created_at, c.id);
}

// The report's own scope gaps come first, then the work item's freshness, then the sources in
// report order. One source can add two gaps.
std::vector<std::string> delta_gaps(const DeltaReport& report, const reads::SourcedWorkItem& work) {
  std::vector<std::string> gaps = report.scope_gaps;
  if (work.source.freshness != core::SourceFreshness::Fresh)
    gaps.emplace_back("current work projection is not fresh");
  for (const DeltaSourceChange& change : report.source_changes) {
    if (change.legacy_events > 0)
      gaps.push_back(fmt::format("source {}: {} legacy events lack historical entity changes",
                                 change.source_id, change.legacy_events));
    // A source with no recorded later state, or an inactive one, is not called stale: there is no
    // current state whose freshness would matter.
    if (change.after && change.after->active && change.after->freshness != core::SourceFreshness::Fresh)
      gaps.push_back(fmt::format("source {}: latest recorded state is not fresh", change.source_id));
  }
  return gaps;
}

// Whether anything in the value is flagged; an unwritable record counts as flagged.
bool sensitive(const core::Result<core::Json>& value) {
  return !value || core::secrets::classify_value(*value).has_value();
}

}  // namespace

// Looks for evidence from the nearest outward: the session's own and handed-over checkpoints, then
// the last one of a closed session on the same work and branch. Finding none is a normal result
// with origin "none", while a failed read ends the search with its error.
core::Result<BaselineCheckpoint> handoff_baseline(DeltaReads& reads, const std::string& project_id,
                                                  const std::string& work_item_id,
                                                  const std::optional<std::string>& branch_id,
                                                  const std::optional<reads::SessionRecord>& session) {
  if (session) {
    KIV_TRY_ASSIGN(auto own, reads.latest_session_checkpoint(project_id, session->id));
    KIV_TRY_ASSIGN(auto handed, reads.received_handoff_checkpoint(project_id, session->id));
    std::optional<CheckpointRecord> later;
    // The keys are compared before either side is moved from. With own at revision 12 and handed
    // at 15, handed wins; on fully equal keys the strict comparison also picks handed.
    if (own && handed)
      later = order_key(*own) > order_key(*handed) ? std::move(own) : std::move(handed);
    else if (own || handed)
      later = own ? std::move(own) : std::move(handed);
    if (later) {
      // The origin follows the session that owns the checkpoint, not the read that found it. It
      // must be worked out before the return below moves the checkpoint away.
      std::string origin = later->session_id == session->id ? "session" : "handoff";
      return BaselineCheckpoint{std::move(later), std::move(origin)};
    }
  }
  KIV_TRY_ASSIGN(auto closed, reads.latest_workstream_checkpoint(project_id, work_item_id, branch_id));
  if (closed) return BaselineCheckpoint{std::move(closed), "previous_closed_session"};
  return BaselineCheckpoint{std::nullopt, "none"};
}

// Every lookup has two forms: with `scoped` set it goes through the boundary, otherwise through
// the plain store reads. A new lookup needs both, or a scoped delta could show what its workstream
// may not see.
core::Result<WorkDelta> compute_work_delta(reads::ContextReads& store, DeltaReads& reads,
                                           ScopedDeltaReads* scoped, const std::string& project_id,
                                           const std::string& work_key,
                                           const std::optional<std::string>& branch_id,
                                           const DeltaOptions& options,
                                           const std::vector<selection::ContextEntity>& entities) {
  // This revision is the upper end of the whole delta: it limits the accepted checkpoints and is
  // passed to the unscoped report as its last revision.
  KIV_TRY_ASSIGN(reads::ProjectRecord project, store.find_project_by_id(project_id));
  KIV_TRY_ASSIGN(branch::BranchContext branch, branch::resolve_branch_context(store, project, branch_id));
  const uint64_t fork = branch.fork_project_revision;

  reads::SourcedWorkItem work;
  if (scoped) {
    KIV_TRY_ASSIGN(work, scoped->resolve_visible_work(work_key));
  } else {
    KIV_TRY_ASSIGN(work, store.find_work_item_by_key(project_id, work_key));
  }
  // A reference into `work`, which therefore must stay alive and unchanged until the result is
  // filled in.
  const std::string& work_id = work.item.meta.id;

  std::optional<reads::SessionRecord> session;
  if (options.session_id) {
    if (scoped) {
      KIV_TRY_ASSIGN(session, scoped->find_visible_session(*options.session_id));
    } else {
      KIV_TRY_ASSIGN(session, store.load_session(project_id, *options.session_id));
    }
    // A session that the boundary hides comes back as none and the delta goes on as if no session
    // was named. A session that was found must match the work item and branch, or its checkpoints
    // would describe other work.
    if (session && !bound_to(*session, work_id, branch_id))
      return core::fail(core::Error::invalid_input(std::string(kSessionMismatch)));
  }

  const Kind kind = options.baseline.kind;
  std::optional<CheckpointRecord> checkpoint;
  std::string origin;
  if (kind == Kind::Checkpoint) {
    // value_or returns a temporary string; binding it to a const reference keeps it alive to the
    // end of this block.
    const std::string& id = options.baseline.id.value_or("");
    if (scoped) {
      KIV_TRY_ASSIGN(checkpoint,
                     scoped->resolve_visible_checkpoint(id, work.item.meta.external_key, branch_id));
    } else {
      KIV_TRY_ASSIGN(checkpoint, reads.load_checkpoint(project_id, id));
    }
    origin = "explicit_checkpoint";
  } else if (kind == Kind::Revision) {
    origin = "explicit_revision";
  } else if (!scoped) {
    // A BranchFork baseline also takes this path. A checkpoint found here is still checked and
    // reported for it, though the baseline revision becomes the fork.
    KIV_TRY_ASSIGN(BaselineCheckpoint found,
                   handoff_baseline(reads, project_id, work_id, branch_id, session));
    checkpoint = std::move(found.checkpoint);
    origin = std::move(found.origin);
  } else {
    // The same order as handoff_baseline, but the boundary itself decides between the session's
    // own and the handed-over checkpoint.
    if (session) {
      KIV_TRY_ASSIGN(checkpoint, scoped->session_recovery_checkpoint(session->id));
      if (checkpoint) origin = checkpoint->session_id == session->id ? "session" : "handoff";
    }
    if (!checkpoint) {
      KIV_TRY_ASSIGN(checkpoint, scoped->resolve_work_checkpoint(work.item.meta.external_key, branch_id));
      origin = checkpoint ? "previous_closed_session" : "none";
    }
  }

  const std::string fork_origin = branch_id ? "branch_fork" : "main_project_start";
  uint64_t baseline = 0;
  if (checkpoint) {
    reads::SessionRecord owner;
    if (scoped) {
      KIV_TRY_ASSIGN(owner, scoped->resolve_visible_session(checkpoint->session_id));
    } else {
      KIV_TRY_ASSIGN(owner, store.load_session(project_id, checkpoint->session_id));
    }
    // A checkpoint is tied to its work through the session that wrote it, so that session is
    // loaded and checked, even for a checkpoint the caller named.
    if (!bound_to(owner, work_id, branch_id))
      return core::fail(core::Error::invalid_input(std::string(kCheckpointMismatch)));
    // Both ends are allowed: with the fork at 10 and the project at 30, checkpoints at 10 and 30
    // pass while 9 and 31 are refused.
    if (checkpoint->project_revision < fork || checkpoint->project_revision > project.project_revision)
      return core::fail(core::Error::invalid_input("checkpoint revision is outside the branch lifetime"));
    if (kind == Kind::BranchFork) {
      baseline = fork;
      origin = fork_origin;
    } else {
      baseline = checkpoint->project_revision;
    }
  } else if (kind == Kind::BranchFork) {
    baseline = fork;
    origin = fork_origin;
  } else if (kind == Kind::Revision) {
    // A missing revision counts as 0, which passes only when the fork is 0 too. An explicit
    // revision before the fork is refused, not raised like an automatic one.
    baseline = options.baseline.revision.value_or(0);
    if (baseline < fork) return core::fail(core::Error::invalid_input("delta baseline precedes branch fork"));
  } else if (session) {
    // The session has no checkpoint, so its recovery anchor is the baseline. An anchor before the
    // session's own start means it resumed earlier work: anchor 8 with start 12 gives
    // "resumed_session_start", anchor 12 gives "session_start".
    if (scoped) {
      KIV_TRY_ASSIGN(baseline, scoped->resolve_session_recovery(session->id));
    } else {
      KIV_TRY_ASSIGN(baseline, reads.session_recovery_anchor(project_id, session->id));
    }
    origin = baseline < session->start_project_revision ? "resumed_session_start" : "session_start";
  } else {
    baseline = 0;
    origin = "project_start";
  }
  bool automatic = kind == Kind::Auto;
  // Checkpoints were already held to the fork above, so this raises only a session anchor or the
  // project start. With the fork at 10, a project start of 0 becomes 10 and the origin changes
  // with it.
  if (automatic && baseline < fork) {
    baseline = fork;
    origin = "branch_fork";
  }

  DeltaReport report;
  if (scoped) {
    // The boundary takes the work key and the selected entities; the unscoped read takes the
    // resolved id and an explicit upper revision.
    KIV_TRY_ASSIGN(report, scoped->work_delta_since(work_key, branch_id, baseline, options.event_limit,
                                                    options.entity_limit_per_source, entities));
  } else {
    KIV_TRY_ASSIGN(report, reads.delta_entry(project_id, project.project_revision, work_id, branch_id,
                                             baseline, options.event_limit, options.entity_limit_per_source));
  }

  WorkDelta out;
  out.project_id = project_id;
  out.work_item_id = work_id;
  out.work_item_key = work_key;
  out.branch_id = branch_id;
  out.after_revision = baseline;
  out.fork_project_revision = fork;
  out.baseline_origin = std::move(origin);
  if (checkpoint) out.checkpoint_id = checkpoint->id;
  // Must run before the next line moves the report away, as the gaps are read from its sources.
  out.gaps = delta_gaps(report, work);
  out.events = std::move(report);
  out.history_scope = scoped ? kScopedHistoryScope : kUnscopedHistoryScope;
  return out;
}

core::Result<WorkDelta> work_delta(reads::ContextReads& store, DeltaReads& reads,
                                   const std::string& project_id, const std::string& work_key,
                                   const std::optional<std::string>& branch_id, const DeltaOptions& options) {
  // Screened before any store read, so a secret in the key or options stops the call at once.
  KIV_TRY(core::secrets::reject_secret_value(delta_options_to_value(work_key, options)));
  KIV_TRY_ASSIGN(WorkDelta delta,
                 compute_work_delta(store, reads, nullptr, project_id, work_key, branch_id, options, {}));
  return delta_to_value(std::move(delta));
}

core::Result<WorkDelta> scoped_work_delta(reads::ContextReads& store, DeltaReads& reads,
                                          ScopedDeltaReads& scoped, const std::string& work_key,
                                          const std::optional<std::string>& branch_id,
                                          const DeltaOptions& options,
                                          const std::vector<selection::ContextEntity>& entities) {
  KIV_TRY(core::secrets::reject_secret_value(delta_options_to_value(work_key, options)));
  // The project id comes from the boundary, not from the caller, so the two cannot disagree.
  KIV_TRY_ASSIGN(WorkDelta delta, compute_work_delta(store, reads, &scoped, scoped.project_id(), work_key,
                                                     branch_id, options, entities));
  return delta_to_value(std::move(delta));
}

// Takes the delta by value and hands the same record back: the JSON made here is only classified,
// then dropped.
core::Result<WorkDelta> delta_to_value(WorkDelta delta) {
  if (sensitive(serialize_delta(delta)))
    return core::fail(core::Error::context_incomplete(std::string(kSensitiveDelta)));
  return delta;
}

// Classifies the whole record again, because the branch context and source issues were not part of
// the inner delta's own screening.
core::Result<BranchDelta> branch_delta_to_value(BranchDelta delta) {
  if (sensitive(serialize_branch_delta(delta)))
    return core::fail(core::Error::context_incomplete(std::string(kSensitiveDelta)));
  return delta;
}

// The baseline is written through its own layout and replaces what the options' layout put under
// that key; the request form does the same.
core::Json serialize_delta_options(const DeltaOptions& options) {
  core::Json out = core::codec::to_json(options);
  out["baseline"] = core::codec::to_json(options.baseline);
  return out;
}
core::Json serialize_handoff_request(const DeltaRequest& request) {
  core::Json out = core::codec::to_json(request);
  out["baseline"] = core::codec::to_json(request.baseline);
  return out;
}
// The report has a serializer of its own, and its output takes the place of the "events" value.
core::Json serialize_delta(const WorkDelta& delta) {
  core::Json out = core::codec::to_json(delta);
  out["events"] = serialize_delta_report(delta.events);
  return out;
}
// The one serializer here that can fail, when the branch context cannot be written; `sensitive`
// then treats the record as flagged.
core::Result<core::Json> serialize_branch_delta(const BranchDelta& delta) {
  KIV_TRY_ASSIGN(core::Json branch, branch::serialize_branch_context(delta.branch_context));
  core::Json issues = core::Json::array();
  for (const budget::ContextDiagnostic& d : delta.source_issues) issues.push_back(core::codec::to_json(d));
  return core::Json{{"branch_context", std::move(branch)},
                    {"source_refresh_ok", delta.source_refresh_ok},
                    {"source_issues", std::move(issues)},
                    {"delta", serialize_delta(delta.delta)}};
}
// DeltaOptions has no work key, so the key is placed beside the options to have both screened in
// one value.
core::Json delta_options_to_value(const std::string& work_key, const DeltaOptions& options) {
  return core::Json::array({core::Json(work_key), serialize_delta_options(options)});
}
core::Json handoff_request_to_value(const std::string& selector, const DeltaRequest& request) {
  return core::Json::array({core::Json(selector), serialize_handoff_request(request)});
}

}  // namespace kiv::context::delta

namespace kiv::core::codec {
using context::delta::BranchDelta;
using context::delta::DeltaOptions;
using context::delta::DeltaRequest;
using context::delta::WorkDelta;

KIV_RECORD_LAYOUT(DeltaOptions, .fields = {field<&R::baseline>(), field<&R::session_id, AsUlid>(),
                                           field<&R::event_limit>(), field<&R::entity_limit_per_source>()});

KIV_RECORD_LAYOUT(DeltaRequest, .fields = {field<&R::work_item_key>(), field<&R::agent_id>(),
                                           field<&R::baseline>(), field<&R::session_id, AsUlid>(),
                                           field<&R::event_limit>(), field<&R::entity_limit_per_source>()});

KIV_RECORD_LAYOUT(WorkDelta, .fields = {field<&R::project_id, AsUlid>(), field<&R::work_item_id, AsUlid>(),
                                        field<&R::work_item_key>(), field<&R::branch_id, AsUlid>(),
                                        field<&R::after_revision>(), field<&R::fork_project_revision>(),
                                        field<&R::baseline_origin>(), field<&R::checkpoint_id, AsUlid>(),
                                        field<&R::events>(), field<&R::gaps>(), field<&R::history_scope>()});

// This order is the printed order, so moving a field changes the commands' output.
// serialize_branch_delta lists its fields by hand; a field added here must be added there too, or
// it is printed without being screened.
KIV_RECORD_LAYOUT(BranchDelta, .fields = {field<&R::branch_context>(), field<&R::source_refresh_ok>(),
                                          field<&R::source_issues>(), field<&R::delta>()});

}  // namespace kiv::core::codec
