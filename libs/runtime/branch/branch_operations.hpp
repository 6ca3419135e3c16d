// Creating, switching and closing agent work branches: the project-level
// guards (canonical root, expected revision, selectors, the close plan's
// blockers, fresh sources, Git or report evidence) run in a fixed order
// before the one store transaction of each operation. A branch is runtime
// state only: nothing here creates, switches or merges anything in Git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/branch/branch_close.hpp"
#include "core/errors.hpp"
#include "runtime/branch/branch_inputs.hpp"
#include "runtime/branch/git_observation.hpp"
#include "store/branch/branch_records.hpp"
#include "store/branch/branches.hpp"
#include "store/branch_close/branch_closing.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::branch {

struct CreateBranchRequest {
  std::string name;
  std::string actor;
  std::string reason;
  std::optional<std::string> parent;   // selector; none: the project's current branch
  std::optional<std::string> git_ref;  // bound to the branch when given
  uint64_t expected_revision = 0;
};

struct CloseBranchRequest {
  core::branch::CloseBranchInput input;
  std::string reference;      // the branch to close
  std::string into = "main";  // the target branch
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
};

core::Result<store::events::WriteResult<store::branch::BranchRecord>> create_branch(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const CreateBranchRequest& request, const GitRunner& git = {});

// What `branch create` recorded: the new branch verified against its creation
// receipt (its Git binding with it), the project's current branch, which
// creation leaves as it was, and the creation event.
struct CreatedBranch {
  store::branch::VerifiedBranch verified;
  std::optional<std::string> current_branch_id;
  store::events::EventRecord event;
};

// Creates the branch the record names, then reads it back through its receipt.
core::Result<CreatedBranch> create_work_branch(store::opening::StoreHandle& store,
                                               const std::filesystem::path& project_root,
                                               const BranchCreateArgs& args);

core::Result<store::events::WriteResult<store::branch::BranchSwitch>> switch_branch(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const std::string& selector, uint64_t expected_revision, const std::string& actor,
    const std::string& reason);

// The merge evidence is verified twice, around two source refreshes that must
// both be clean and leave the revision where the caller saw it.
core::Result<store::branch_close::ClosedBranch> close_branch(store::opening::StoreHandle& store,
                                                             const std::filesystem::path& project_root,
                                                             const CloseBranchRequest& request,
                                                             const GitRunner& git = {});

}  // namespace kiv::runtime::branch
