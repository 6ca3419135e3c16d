// The work context compiler's entries. One pipeline serves the plain entry
// (`kiv context compile`, work prepare, resume), the named-branch entry and a
// caller that reads through a workstream scope: it refreshes the sources,
// copies the store once, settles the branch and the work item, gathers the
// rules, dependencies, decisions, evidence, goals, executions and recent
// delta, assesses completeness, turns everything into whole chunks, budgets
// them and checks the result against the reviewed store content. It never
// writes to the store.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/assessment/dependency_resolution.hpp"
#include "context/bootstrap/bootstrap_reads.hpp"
#include "context/compile/compiled_context.hpp"
#include "context/delta/run_delta.hpp"
#include "context/request/context_request.hpp"
#include "context/selection/work_selection.hpp"
#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "store/opening/store_handle.hpp"
#include "store/scoped_read/scoped_read.hpp"

namespace kiv::context::compile {

// Recent-change limits of a compiled context.
inline constexpr uint64_t kContextEventLimit = 12;
inline constexpr uint64_t kContextEntityLimitPerSource = 24;

inline constexpr std::string_view kNoWorkstreamTask =
    "No current task in the selected workstream; specify a work item";

// ContextIncomplete: the context holds content the store's reviews do not cover.
core::Error unreviewed_content_error();

// Screens the request for secrets (RuleViolation before any read), then
// compiles it. A read in place is refreshed over itself unless `proven`, the
// proof of its sources made as it was opened, is given (delta::store_delta_snapshot).
core::Result<CompiledContext> compile_context(store::opening::StoreHandle& store,
                                              const std::filesystem::path& project_root,
                                              const request::ContextRequest& request,
                                              const core::records::ProjectionSummary* proven = nullptr);

// The context of a named branch (name or id), its delta from the branch fork.
// Refuses a request that also names `branch_id` or asks a checkpoint or revision baseline.
core::Result<CompiledContext> compile_branch_context(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const std::string& branch_selector, const request::ContextRequest& request,
    const core::records::ProjectionSummary* proven = nullptr);

// The pipeline itself, over the store's refresh and copy.
core::Result<CompiledContext> compile_work_context(store::opening::StoreHandle& store,
                                                   const std::filesystem::path& project_root,
                                                   const request::ContextRequest& request,
                                                   const std::optional<std::string>& branch_selector,
                                                   const std::optional<selection::ReaderScope>& reader_scope,
                                                   const core::records::ProjectionSummary* proven = nullptr);

// The pipeline on a private in-memory snapshot the caller holds, refreshed and
// read in place with no copy of the store, answering as the entry above does.
// `scoped`, when given, is the caller's scoped read on that snapshot and
// serves as the boundary `reader_scope` would open.
core::Result<CompiledContext> compile_work_context_on_snapshot(
    store::opening::StoreHandle& snapshot, const std::filesystem::path& project_root,
    const request::ContextRequest& request, const std::optional<selection::ReaderScope>& reader_scope,
    const store::scoped_read::ScopedRead* scoped);

// The reads a compile makes over the copy beyond the snapshot's context and delta reads.
struct CompileSideReads {
  std::unique_ptr<assessment::DependencyReads> dependencies;
  std::unique_ptr<bootstrap::BootstrapReads> more;
};
// Hands the store-backed side reads to the caller, which may wrap them (a benchmark times them).
using WrapSideReads = std::function<CompileSideReads(CompileSideReads)>;

// The same over a snapshot maker of the caller's choosing (one snapshot per call).
core::Result<CompiledContext> compile_work_context(const std::filesystem::path& project_root,
                                                   const request::ContextRequest& request,
                                                   const std::optional<std::string>& branch_selector,
                                                   const std::optional<selection::ReaderScope>& reader_scope,
                                                   const delta::OpenDeltaSnapshot& open_snapshot,
                                                   const WrapSideReads& wrap_side_reads = {});

}  // namespace kiv::context::compile
