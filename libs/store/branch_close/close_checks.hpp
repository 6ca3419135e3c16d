// What must hold before a work branch closes, read inside the closing
// transaction (or a preview's read): the close inventory, listing everything
// the closure must settle and saying in plain sentences what still blocks it;
// the versions of the project's sources, all of which must be fresh; and the
// match between the merge evidence a caller requested and what it observed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch/branch_close.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/time.hpp"
#include "store/branch/branch_records.hpp"
#include "store/records/claim_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::branch_close {

inline constexpr std::string_view kHistoryScope =
    "Open loops from each branch session's latest successful checkpoint; older checkpoints remain historical "
    "and "
    "are not inferred resolved. Every listed loop requires an exact disposition. Closing does not complete "
    "source work items.";

// At most this many sessions, claims, open loops, pending attempts or proposals.
inline constexpr size_t kMaxInventoryRecords = 1000;

struct BranchCloseInventory {
  std::string project_id;
  uint64_t project_revision = 0;
  std::optional<std::string> current_branch_id;
  branch::BranchRecord branch;
  std::vector<sessions::SessionRecord> sessions;  // every status, by id
  std::vector<records::ClaimRecord> unsettled_claims;
  std::vector<branch::BranchOpenLoop> open_loops;
  std::vector<std::string> pending_checkpoint_attempts;  // "checkpoint.started" event ids
  std::vector<std::string> pending_proposals;
  std::vector<std::string> blockers;  // empty when the branch may close
  std::string history_scope{kHistoryScope};
};

// The inventory of the branch at project revision `revision`. Failures:
// NotFound "work branch <id>", InvalidInput for lists over 1000, and
// SourceConflict for a session whose checkpoint pointer is not its latest
// checkpoint or whose latest checkpoint is not its own or lies outside the
// branch's fork..revision range.
core::Result<BranchCloseInventory> close_inventory(sqlite::Connection& connection,
                                                   const std::string& project_id,
                                                   const std::string& branch_id, uint64_t revision);

// "branch is <status>".
std::string describe_branch_status(std::string_view status);

// The project's active sources by id; SourceStale "branch closure requires
// refreshed source projections" when there is none or one is not fresh.
core::Result<std::vector<core::branch::BranchSourceVersion>> source_versions_for_closure(
    sqlite::Connection& connection, const std::string& project_id);

// The observation must be of the kind requested and match it; nothing
// observed when nothing was requested. InvalidInput "merge observation does
// not match the requested closure evidence", or the Git binding check's error.
core::Status check_merge_observation(const std::optional<core::branch::BranchMergeInput>& requested,
                                     const std::optional<branch::BranchMergeObservation>& observed,
                                     const core::Clock& clock = core::system_clock());

}  // namespace kiv::store::branch_close

namespace kiv::core::codec {
// The close plan a caller reads before closing; written in its declared order.
KIV_RECORD(store::branch_close::BranchCloseInventory);
}  // namespace kiv::core::codec
