// Reading work branches back with proof: a branch row, the project's current
// branch, and the row checked against its immutable creation receipt
// ("branch.created") and, once closed, its closure receipt ("branch.closed"
// with its summary event). Also the check that a branch may serve as a fork
// point (or a switch or merge target) at a project revision. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/branch/branch_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::branch {

// The project's current branch; none is the main line. A missing project row is Storage.
core::Result<std::optional<std::string>> current_branch_id(sqlite::Connection& connection,
                                                           const std::string& project_id);

// NotFound "work branch <id>".
core::Result<BranchRecord> get_branch(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& branch_id);

// A creation receipt's "git_binding": null gives none; anything else must read as a binding (Json).
core::Result<std::optional<core::GitRefBinding>> git_binding_field(const core::Json& value);

// The row with its receipts verified. A branch without a creation receipt
// loads with no creation event id and no binding. Failures: NotFound (no row),
// SourceConflict (receipts twice, or disagreeing with the row), Json (payloads
// that do not read), InvalidInput (a stored binding that fails the Git check).
core::Result<VerifiedBranch> verify_branch_receipt(sqlite::Connection& connection,
                                                   const std::string& project_id,
                                                   const std::string& branch_id);
core::Result<VerifiedBranch> load_branch_checked(opening::StoreHandle& store, const std::string& project_id,
                                                 const std::string& branch_id);

// The closure of a branch row, verified against the row and its summary
// event. None only for an active branch without a closure; a merged or
// abandoned branch without its "branch.closed" event disagrees with it.
core::Result<std::optional<BranchClosure>> verify_closure_receipt(sqlite::Connection& connection,
                                                                  const std::string& project_id,
                                                                  const BranchRecord& branch);

// A summary event as the closure check reads it.
struct ClosureSummaryEvent {
  std::string event_type;
  uint64_t project_revision = 0;
  std::string payload_json;
};
core::Result<std::optional<ClosureSummaryEvent>> closure_summary_event(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& event_id);
// Same type for the outcome, same revision and a payload equal as JSON (key order aside).
bool summary_matches_closure(const ClosureSummaryEvent& summary, std::string_view expected_type,
                             const core::Json& closed_payload, uint64_t closed_project_revision);

// No branch: nothing to check. Otherwise the branch must be active (NotFound
// "active branch <id>"), agree with its receipts, have forked at or before
// `revision` and not be its own parent (SourceConflict "work branch has an
// invalid fork revision or parent").
core::Status check_branch_fork(sqlite::Connection& connection, const std::string& project_id,
                               const std::optional<std::string>& branch_id, uint64_t revision);

}  // namespace kiv::store::branch
