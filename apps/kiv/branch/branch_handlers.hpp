// The renderers of `kiv branch`: `list` and `show` read; `create`, `switch`
// and `close` open the project's store for writing; `context` and `delta`
// compile over refreshed sources. Each hands its record to the runtime
// handler of its operation and prints what that returns. None touches Git or
// a source file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/branch/branch_close.hpp"
#include "core/errors.hpp"
#include "kiv/branch/branch_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/branch/branch_inputs.hpp"
#include "runtime/operations/branch_handlers.hpp"

namespace kiv::cli::inline branch {

// The largest close input file `branch close` reads.
inline constexpr uint64_t kMaxCloseInputBytes = 1048576;

// The close request in the file `branch close --input` names: a regular file
// of at most kMaxCloseInputBytes whose text and value hold no secret, read
// into the record. InvalidInput "branch close input must be a JSON file",
// "branch close input exceeds 1 MiB", "invalid branch close input JSON",
// "branch close input does not match its schema"; RuleViolation from the
// secret screen; Io when the file cannot be read. `database` is the project's
// store.
core::Result<core::branch::CloseBranchInput> read_close_input(const std::filesystem::path& file,
                                                              const std::filesystem::path& database);

// The renderers of the tree's operations: each opens the project as the
// command line does, calls the runtime handler it is handed and prints what
// that returns.
core::Status run_branch_create(
    Frame& frame, const runtime::branch::BranchCreateArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchCreate> handler);
core::Status run_branch_list(
    Frame& frame, const runtime::branch::BranchListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchList> handler);
core::Status run_branch_switch(
    Frame& frame, const runtime::branch::BranchSwitchArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchSwitch> handler);
// The close input is read and screened before the store is opened.
core::Status run_branch_close(
    Frame& frame, const runtime::branch::BranchCloseArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchClose> handler);

// Reads: the baseline or a branch verified against its receipts, at one
// revision (RevisionConflict, nothing printed, when the project moved), or
// with `close_plan` what a closure of the branch would face.
core::Status run_branch_show(
    Frame& frame, const BranchShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchShow> handler);
// The branch's context compiled over the current sources; printed, then
// ContextIncomplete when it has required gaps.
core::Status run_branch_context(
    Frame& frame, const BranchContextCommandArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchContext> handler);
// The delta since the branch's fork, printed as JSON in its declared order
// with or without --json; then SourceStale when the refresh had issues.
core::Status run_branch_delta(
    Frame& frame, const BranchDeltaArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BranchDelta> handler);

// clang-format off
}  // namespace kiv::cli::branch
// clang-format on
