// The two command entries of a work delta (the context delta and the branch
// delta commands): screen the request, refresh the sources and copy the store
// once, choose the branch and the work, and return the delta with the branch
// context and what the refresh reported. Writes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/assessment/dependency_resolution.hpp"
#include "context/assessment/source_refresh_report.hpp"
#include "context/branch/branch_context.hpp"
#include "context/delta/work_delta.hpp"
#include "context/reads/context_reads.hpp"
#include "context/request/context_request.hpp"
#include "context/selection/work_selection.hpp"
#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::context::delta {

inline constexpr std::string_view kBranchDeltaBaseline =
    "named branch context/delta uses the fork baseline; use context compile/delta for a checkpoint or "
    "revision "
    "baseline";

// The reads of one scoped read, for a delta inside a workstream boundary.
struct ScopedDeltaSide {
  std::unique_ptr<ScopedDeltaReads> delta;
  std::unique_ptr<assessment::ScopedDependencyReads> dependencies;
};
using OpenScopedDeltaSide = std::function<core::Result<ScopedDeltaSide>(reads::ScopedRead& scoped)>;

// Everything a delta reads after the refresh, all over the same read of the store.
struct DeltaSnapshot {
  std::unique_ptr<source::snapshot::QuerySnapshot> snapshot;  // owns the read; none for held reads
  store::opening::StoreHandle* held = nullptr;  // the caller's snapshot, read instead of a read of its own
  std::unique_ptr<reads::ContextReads> context;
  std::unique_ptr<DeltaReads> delta;
  OpenScopedDeltaSide open_scoped;  // unset: a workstream boundary cannot be read
  assessment::SourceRefreshReport refresh;
};

// How the context reads are made over a snapshot's store.
using ContextReadsFactory = std::function<core::Result<std::unique_ptr<reads::ContextReads>>(
    store::opening::StoreHandle& snapshot_store)>;

// Refreshes the sources of the project at `canonical_root` and copies the store;
// the report carries the revision of the copy.
core::Result<DeltaSnapshot> refresh_delta_snapshot(store::opening::StoreHandle& store,
                                                   const std::filesystem::path& canonical_root,
                                                   const ContextReadsFactory& context_reads,
                                                   OpenScopedDeltaSide open_scoped);

// The same over a private in-memory snapshot the caller holds, refreshed in
// place and read without a copy; it must outlive the call. With `proven`, the
// proof (or the refresh) of the sources the caller's read in place was opened
// on, nothing is refreshed again: the read answers from its one state, so a
// source saved since it began is no gap of it, as it is none of any read.
core::Result<DeltaSnapshot> refresh_held_delta_snapshot(
    store::opening::StoreHandle& snapshot, const std::filesystem::path& canonical_root,
    const ContextReadsFactory& context_reads, OpenScopedDeltaSide open_scoped,
    const core::records::ProjectionSummary* proven = nullptr);

// Makes the snapshot of one call for the canonical root.
using OpenDeltaSnapshot =
    std::function<core::Result<DeltaSnapshot>(const std::filesystem::path& canonical_root)>;

// The snapshot maker of the programs: a refresh of `store`, its copy read
// through `context_reads`; a read in place is itself the snapshot, proven as
// refresh_held_delta_snapshot says.
OpenDeltaSnapshot store_delta_snapshot(store::opening::StoreHandle& store, ContextReadsFactory context_reads,
                                       OpenScopedDeltaSide open_scoped,
                                       const core::records::ProjectionSummary* proven = nullptr);

// Where a context starts, settled over one snapshot: the project as the copy
// holds it, the workstream boundary (none outside one) with its scoped reads,
// and the branch the context runs on. Declared so that what reads through the
// boundary goes before the boundary, and the boundary before the copy.
struct ContextStart {
  DeltaSnapshot snap;
  reads::ProjectRecord project;
  std::unique_ptr<reads::ScopedRead> boundary;
  ScopedDeltaSide side;  // empty outside a boundary
  std::optional<std::string> branch_id;
  branch::BranchContext branch;
};

// How the branch of a context is chosen inside a boundary from the request's
// session: a session the workstream cannot see fails (Strict) or leaves the
// main line (Lenient).
enum class SessionBranch : uint8_t { Strict, Lenient };

// Refreshes and copies the store for `canonical_root`, reads the project,
// opens the workstream boundary (the caller's reader scope, else the
// catalog's), proves it current, and settles the branch: `branch_selector`,
// else the request's `branch_id`, else outside a boundary the project's
// current branch and inside one the branch of the request's session.
core::Result<ContextStart> open_context_start(const std::string& canonical_root,
                                              const std::optional<std::string>& branch_selector,
                                              const request::ContextRequest& request,
                                              const std::optional<selection::ReaderScope>& reader_scope,
                                              SessionBranch session_branch,
                                              const OpenDeltaSnapshot& open_snapshot);

// The decisions and evidence of a resolution, as the context's entity list names them.
selection::ResolvedIds resolved_ids(const assessment::DependencyResolution& resolution);

core::Result<BranchDelta> compile_delta(const std::filesystem::path& root, const DeltaRequest& request,
                                        const OpenDeltaSnapshot& open_snapshot);
core::Result<BranchDelta> compile_branch_delta(const std::filesystem::path& root,
                                               const std::string& branch_selector,
                                               const DeltaRequest& request,
                                               const OpenDeltaSnapshot& open_snapshot);

// The shared body, after the request was screened.
core::Result<BranchDelta> run_delta(const std::filesystem::path& root,
                                    const std::optional<std::string>& branch_selector,
                                    const DeltaRequest& request, const OpenDeltaSnapshot& open_snapshot);

}  // namespace kiv::context::delta
