// Looking things up inside a scoped read: a work item, session, checkpoint or
// the catalog's ledger as one workstream sees them. An object outside the
// scope is refused exactly like a missing one (WorkstreamAccessDenied), so a
// workstream cannot learn what lies outside it. In a legacy project
// everything is visible and these behave as plain lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "store/delta/project_delta.hpp"
#include "store/evidence/decision_applicability.hpp"
#include "store/evidence/evidence_records.hpp"
#include "store/executions/execution_record.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/source_record.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/scoped_read/visible_reads.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::store::scoped_context {

using scoped_read::find_visible_object;
using scoped_read::ScopedRead;

// The branch a selector names as the workstream sees it: "main" is the main
// line (none) and needs no check; a branch it cannot see, an unknown one and a
// missing project all read as WorkstreamAccessDenied. Other failures of the
// selector (empty, ambiguous) are returned as they are.
core::Result<std::optional<std::string>> resolve_visible_branch(ScopedRead& read,
                                                                const std::string& selector);

// The active projected work item a visible id or key names; NotFound "active work item <id>" without one.
core::Result<projection::ProjectedWorkItem> resolve_visible_work(ScopedRead& read, const std::string& key);

core::Result<std::vector<projection::ProjectedWorkItem>> list_visible_work_items(ScopedRead& read);
// The visible work items whose status is claimed or in progress, sought by status.
core::Result<std::vector<projection::ProjectedWorkItem>> list_visible_current_work_items(ScopedRead& read);
core::Result<std::vector<projection::ProjectedRow<core::Goal>>> list_visible_goals(ScopedRead& read);

// Whether the session's recorded membership still matches it and its work's ownership.
core::Result<bool> session_binding_agrees(ScopedRead& read, const sessions::SessionRecord& session);

// A visible session whose membership still agrees (WorkstreamBindingMismatch otherwise).
core::Result<sessions::SessionRecord> resolve_visible_session(ScopedRead& read,
                                                              const std::string& session_id);

// The checkpoint a resume of the visible session would recover from, which must be visible too.
core::Result<std::optional<sessions::CheckpointRecord>> session_with_visible_checkpoint(
    ScopedRead& read, const std::string& session_id);

// As session_with_visible_checkpoint, for a visible agreeing session whose
// checkpoint's own session is visible, agrees and is on the same work and branch.
core::Result<std::optional<sessions::CheckpointRecord>> session_with_consistent_checkpoint(
    ScopedRead& read, const std::string& session_id);

// The recovery anchor of a visible agreeing session.
core::Result<uint64_t> resolve_session_recovery(ScopedRead& read, const std::string& session_id);

// The one visible active session of that identity; a given work item and
// branch must be visible. An absent branch selects sessions on the main line.
core::Result<sessions::SessionRecord> find_visible_active_session(
    ScopedRead& read, const std::optional<std::string>& work_item_id,
    const std::optional<std::string>& agent_id, const std::optional<std::string>& branch_id);

// A visible checkpoint of a visible, agreeing session on that work item and branch.
core::Result<sessions::CheckpointRecord> resolve_visible_checkpoint(
    ScopedRead& read, const std::string& checkpoint_id, const std::string& work_key,
    const std::optional<std::string>& branch_id);

// The latest checkpoint of the work item on the branch, which must resolve as a visible checkpoint.
core::Result<std::optional<sessions::CheckpointRecord>> resolve_work_checkpoint(
    ScopedRead& read, const std::string& work_key, const std::optional<std::string>& branch_id);

// The work item's executions on the branch (none: the main line) in registration
// order. An execution of a session outside the scope refuses the whole list; one
// whose session no longer agrees with its work is left out.
core::Result<std::vector<executions::Execution>> list_work_executions(
    ScopedRead& read, const std::string& work_key, const std::optional<std::string>& branch_id);

// The visible decisions that apply to the work item (at `paths`, else at its own paths).
core::Result<std::vector<evidence::DecisionApplicability>> work_decision_status(
    ScopedRead& read, const std::string& work_key, const std::optional<std::vector<std::string>>& paths);

// The visible evidence of the work item judged for currency. In a workstream
// catalog, evidence recorded before the item's latest move no longer counts.
core::Result<std::vector<evidence::EvidenceCurrencyAssessment>> work_evidence_status(
    ScopedRead& read, const std::string& work_key, const std::optional<std::string>& source_revision,
    const std::optional<std::string>& branch_id);

// The owner of a visible work item and the revision of that ownership.
core::Result<scoped_read::WorkOwnershipCheck> resolve_owned_work(ScopedRead& read,
                                                                 const std::string& work_key);

struct HiddenDependency {
  std::string edge_id;
  std::string from_key;
  bool operator==(const HiddenDependency&) const = default;
};

struct ScopedDependencies {
  work::DependencyGraph graph;
  // Dependencies whose target this workstream cannot see (or nobody holds), by from key then edge id.
  std::vector<HiddenDependency> hidden;
};

core::Result<ScopedDependencies> resolve_work_dependencies(ScopedRead& read, const std::string& work_key,
                                                           bool required_only);

// An object a delta caller names: kind is a plural table name.
struct ObjectReference {
  std::string kind;
  std::string id;
};

// The limits and baseline of a work delta; the work item and revision come from the read.
struct WorkDeltaOptions {
  uint64_t baseline_revision = 0;
  uint64_t events_limit = 100;
  uint64_t entities_per_source_limit = 200;
};

// The delta since the baseline seen from the work item. In a workstream
// catalog it covers only the named objects, the item and its required
// dependencies with their edges, and leaves out a work item's changes from
// before its latest move between workstreams.
core::Result<delta::ProjectDelta> work_delta_since(ScopedRead& read, const std::string& work_key,
                                                   const std::optional<std::string>& branch_id,
                                                   const WorkDeltaOptions& options,
                                                   const std::vector<ObjectReference>& references);

// The ledger that declares the catalog; none for a legacy catalog.
core::Result<std::optional<records::Source>> catalog_source(ScopedRead& read);
core::Result<bool> catalog_is_not_legacy(ScopedRead& read);

}  // namespace kiv::store::scoped_context
