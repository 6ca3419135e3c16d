// What one workstream may see of a project: on the read of a scoped read (a
// read in place or a private in-memory copy), a temporary table of visible
// objects (kind = plural table name, id), the moves of work between
// workstreams, and a view of the visible external keys, beside an empty
// private search index. Scoped queries filter through visibility_clause.
//
// A legacy project sees everything. A workstream sees its owned work, the
// sessions bound to it and their checkpoints, the goals it names, all rules,
// plans and decisions whose scope it covers, the history attributed to it
// (an event of moved work belongs to the workstream the work was in at the
// time), artifacts and evidence of visible events, evidence whose scope it
// covers, edges between visible objects and the branches of its sessions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::scoped_read {

using projection::visibility_clause;

// Fills the visibility of `workstream` on a read in place or an in-memory
// store, once per read, in temporary tables only. RuleViolation "semantic
// preview requires an in-memory store" on a store file opened for writing.
core::Status build_visibility(opening::StoreHandle& read, const std::string& project_id,
                              const core::workstream::Workstream& workstream);

// Succeeds when (kind, id) is visible; WorkstreamAccessDenied otherwise, whether it exists or not.
core::Status is_visible(sqlite::Connection& connection, std::string_view kind, const std::string& id);

// A missing object and one outside the scope are reported alike.
template <class T>
core::Result<T> deny_not_found(core::Result<T> result) {
  if (!result && (result.error().kind == core::ErrorKind::NotFound ||
                  result.error().kind == core::ErrorKind::EvidenceMissing)) {
    return core::fail(
        core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::AccessDenied)));
  }
  return result;
}

core::Result<bool> work_is_visible(sqlite::Connection& connection, const std::string& work_item_id);
core::Status insert_visible(sqlite::Connection& connection, std::string_view kind, const std::string& id);

// A nonempty list whose every key is "*", a visible work key or a goal key of the workstream.
bool scope_keys_covered(const std::vector<std::string>& keys, const std::set<std::string>& work_keys,
                        const std::set<std::string>& goal_keys);

}  // namespace kiv::store::scoped_read
