// The handlers of `kiv evidence` and `kiv decision`: record evidence from a
// caller's draft file, exactly as supplied (no command is run, no binding
// re-derived), and show one evidence or decision with screened excerpts and
// opt-in bounded content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/record/record_args.hpp"
#include "runtime/operations/decision_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "store/evidence/evidence_records.hpp"

namespace kiv::cli::inline record {

// The largest evidence draft file `evidence add` reads.
inline constexpr uint64_t kMaxEvidenceInputBytes = 1048576;
// At most this many scope entries, affected keys or paths are listed.
inline constexpr size_t kShownListEntries = 20;

// A branch selector (name or id) resolved to its id, or to none for the main line.
using BranchResolver = std::function<core::Result<std::optional<std::string>>(const std::string& selector)>;

// The draft in the file (a regular file, never a link, at most
// kMaxEvidenceInputBytes, without secrets). The branch: a `branch_id` member
// is kept as given, null included (the main line); without one, and for a
// null in the array form, the project's `current_branch`. The `evidence`
// object `work prepare-completion` prints reads as it stands: its `work`
// names the work item as `work_item_key` does, and its `branch` is a
// selector that `resolve_branch` resolves, null meaning the current branch.
// InvalidInput "evidence input must be a regular JSON file", "content has
// <n> bytes; read limit is 1048576", "invalid evidence input JSON", "unknown
// evidence input field", "evidence input does not match its schema",
// "evidence input names its work item twice (work and work_item_key)",
// "evidence input names its branch twice (branch and branch_id)";
// RuleViolation; Io; the resolver's errors. `database` is the project's store.
core::Result<store::evidence::EvidenceDraft> read_evidence_draft(
    const std::filesystem::path& file, const std::filesystem::path& database,
    const std::optional<std::string>& current_branch, const BranchResolver& resolve_branch);

core::Status run_evidence_add(
    Frame& frame, const evidence_args::Add& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EvidenceAdd> handler);
core::Status run_evidence_show(
    Frame& frame, const evidence_args::Show& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EvidenceShow> handler);
core::Status run_decision_show(
    Frame& frame, const DecisionShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::DecisionShow> handler);

// clang-format off
}  // namespace kiv::cli::record
// clang-format on
