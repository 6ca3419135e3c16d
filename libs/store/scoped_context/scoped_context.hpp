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
#include "store/projection/projected_query.hpp"
#include "store/records/source_record.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::store::scoped_context {

using scoped_read::ScopedRead;

// The id of the one visible row of `table` whose id or external key is `key`;
// InvalidInput "ambiguous visible object reference" when two rows match.
core::Result<std::string> find_visible_object(ScopedRead& read, std::string_view table,
                                              const std::string& key);

// The active projected work item a visible id or key names; NotFound "active work item <id>" without one.
core::Result<projection::ProjectedWorkItem> resolve_visible_work(ScopedRead& read, const std::string& key);

core::Result<std::vector<projection::ProjectedWorkItem>> list_visible_work_items(ScopedRead& read);
core::Result<std::vector<projection::ProjectedRow<core::Goal>>> list_visible_goals(ScopedRead& read);

// Whether the session's recorded membership still matches it and its work's ownership.
core::Result<bool> session_binding_agrees(ScopedRead& read, const sessions::SessionRecord& session);

// A visible session whose membership still agrees (WorkstreamBindingMismatch otherwise).
core::Result<sessions::SessionRecord> resolve_visible_session(ScopedRead& read,
                                                              const std::string& session_id);

// A visible checkpoint of a visible, agreeing session on that work item and branch.
core::Result<sessions::CheckpointRecord> resolve_visible_checkpoint(
    ScopedRead& read, const std::string& checkpoint_id, const std::string& work_key,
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

// The ledger that declares the catalog; none for a legacy catalog.
core::Result<std::optional<records::Source>> catalog_source(ScopedRead& read);
core::Result<bool> catalog_is_not_legacy(ScopedRead& read);

}  // namespace kiv::store::scoped_context
