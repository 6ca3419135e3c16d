// What the branch commands that read or compile answer: a page of branches,
// one branch with its receipts (or what a closure of it would face), its
// context and its delta since the fork. The reads take the project as the
// caller opened it; the compilations refresh the sources, so they take the
// store opened for writing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "context/compile/compiled_context.hpp"
#include "context/delta/work_delta.hpp"
#include "core/errors.hpp"
#include "runtime/branch/branch_inputs.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/working_context/context_inputs.hpp"
#include "store/branch/branch_records.hpp"
#include "store/branch/branches.hpp"
#include "store/branch_close/branch_closing.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::branch {

// One page of the project's branches; InvalidInput for a status, offset or
// limit the store refuses.
core::Result<store::branch::BranchListPage> list_work_branches(const OpenedRead& read,
                                                               const BranchListArgs& args);

// The branch a show read selected: none for main. Without `close_plan`, a work
// branch verified against its receipts; with it, what its closure would face.
struct ShownBranch {
  std::optional<std::string> branch_id;
  std::optional<store::branch::VerifiedBranch> branch;
  std::optional<store::branch_close::BranchCloseInventory> close_plan;
};

// The selector resolved (none: the current branch), then the branch or its
// close plan read; InvalidInput "main cannot close; select a work branch" for
// a close plan of main.
core::Result<ShownBranch> show_work_branch(const OpenedRead& read, const BranchShowArgs& args);

// The named branch's context over the current sources.
core::Result<context::compile::CompiledContext> compile_branch_work_context(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const working_context::BranchContextCommandInput& args);

// The named branch's delta since its fork, over a snapshot of the store.
core::Result<context::delta::BranchDelta> compile_work_branch_delta(store::opening::StoreHandle& store,
                                                                    const std::filesystem::path& project_root,
                                                                    const BranchDeltaArgs& args);

}  // namespace kiv::runtime::branch
