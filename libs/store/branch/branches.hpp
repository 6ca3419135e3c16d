// Work branches: named lines of agent work inside a project, beside its
// implicit main line ("main", no row, NULL as the current branch). Creating
// a branch, switching the project's current branch, resolving a selector (a
// name, an id or "main") and listing branches. A branch only records a Git
// observation taken at its creation; nothing here writes to Git or copies
// sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/time.hpp"
#include "store/branch/branch_records.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::branch {

struct CreateBranchRequest {
  std::optional<std::string> parent_branch_id;
  std::optional<core::GitRefBinding> git_binding;
  std::string name;
  std::string actor;
  std::string reason;
};

struct BranchListPage {
  std::string project_id;
  uint64_t project_revision = 0;
  std::optional<std::string> current_branch_id;
  std::vector<BranchRecord> branches;
  uint64_t total = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;
  bool has_more = false;
};

// InvalidInput "branch mutation requires actor (1..256 bytes) and reason (1..4096 bytes)".
core::Status check_actor_and_reason(std::string_view actor, std::string_view reason);

// Creates an active branch forked at `expected_revision` and appends
// "branch.created". The project's current branch does not change.
core::Result<events::WriteResult<BranchRecord>> create_branch(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const CreateBranchRequest& request, const core::Clock& clock = core::system_clock());
// The domain statements of creation, inside the write transaction.
core::Result<BranchRecord> create_branch_inner(sqlite::Connection& connection, const std::string& project_id,
                                               const CreateBranchRequest& request, uint64_t fork_revision,
                                               events::NewEvent& event);

// Makes `target` (none: the main line) the project's current branch and
// appends "branch.switched". Sessions and claims of the line left keep running
// on it and are counted as retained.
core::Result<events::WriteResult<BranchSwitch>> switch_branch(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::optional<std::string>& target, const std::string& actor, const std::string& reason);
core::Result<BranchSwitch> switch_branch_inner(sqlite::Connection& connection, const std::string& project_id,
                                               const std::optional<std::string>& target,
                                               uint64_t expected_revision, const std::string& actor,
                                               const std::string& reason, events::NewEvent& event);

// "main" is the main line (none); otherwise the id of the branch, of any
// status, whose name or id is the selector exactly as given.
core::Result<std::optional<std::string>> resolve_branch(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        const std::string& selector);

// Branches ordered by name, then id; `status` none or "active", "merged", "abandoned".
core::Result<BranchListPage> list_branches(opening::StoreHandle& store, const std::string& project_id,
                                           const std::optional<std::string>& status, int64_t offset,
                                           int64_t limit);

}  // namespace kiv::store::branch

namespace kiv::core::codec {
KIV_RECORD(store::branch::BranchListPage);
}  // namespace kiv::core::codec
