// Closing a work branch: merged into another line (an active branch or the
// main line) with evidence of the merge, or abandoned. Closing settles the
// branch rather than cleaning it up: nothing may be live on it, every open
// loop of its sessions' latest checkpoints gets an exact disposition (carried
// forward to current work, or resolved), the sources must be as the caller
// saw them, and the outcome is written as an immutable closure receipt.
// Sessions, claims, checkpoints and events of the branch stay where they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/branch/branch_close.hpp"
#include "core/errors.hpp"
#include "core/time.hpp"
#include "store/branch/branch_records.hpp"
#include "store/branch_close/close_checks.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::branch_close {

struct CloseBranchRequest {
  std::optional<std::string> target_branch_id;  // none: the main line
  core::branch::CloseBranchInput input;
  std::string actor;
  std::string reason;
  std::vector<core::branch::BranchSourceVersion> source_versions;  // as the caller saw them, any order
  std::optional<branch::BranchMergeObservation> merge_observation;
};

struct ClosedBranch {
  branch::BranchRecord branch;  // with its new status and revision
  branch::BranchCloseReceipt receipt;
  events::EventRecord event;  // the "branch.closed" event
};

// One write at `expected_revision`: "branch.loop_carried" for each carried
// loop, then the summary event ("branch.merged" or "branch.abandoned"), then
// "branch.closed", all at the new revision. When the closed branch was the
// current branch, the target becomes current.
core::Result<ClosedBranch> close_branch(opening::StoreHandle& store, const std::string& project_id,
                                        const std::string& branch_id, uint64_t expected_revision,
                                        const CloseBranchRequest& request,
                                        const core::Clock& clock = core::system_clock());

// The domain statements of the closure, inside the write transaction.
core::Result<std::pair<branch::BranchRecord, branch::BranchCloseReceipt>> close_branch_inner(
    sqlite::Connection& connection, const std::string& project_id, const std::string& branch_id,
    uint64_t expected_revision, const CloseBranchRequest& request, events::NewEvent& event);

// What stands on a branch of any status, read in one transaction; for a
// closed branch it also proves the closure receipt intact.
core::Result<BranchCloseInventory> preview_branch_close(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        const std::string& branch_id);

}  // namespace kiv::store::branch_close
