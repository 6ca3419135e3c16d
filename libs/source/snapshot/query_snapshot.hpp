// One coherent, private view of a project for a read: an in-memory copy of
// the store, the projection state of the project's sources in that copy, and
// a fingerprint of that state that two reads compare to learn whether
// anything about the sources changed. Reads on the copy take no lock and
// never see later writes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::source::snapshot {

inline constexpr std::string_view kStoreRelativePath = ".kiv/state.db";

// Built by open_snapshot_store (no refresh) or refresh_and_snapshot (after
// one, under the source lock).
struct QuerySnapshot {
  core::records::ProjectionSummary projection_summary;
  store::opening::StoreHandle snapshot_store;
  std::string source_state_fingerprint;
};
using ReadSnapshot = QuerySnapshot;

// The copy of `<root>/.kiv/state.db` and a summary in which every active
// source is "recorded"; `ok` exactly when none is stale or unavailable.
core::Result<QuerySnapshot> open_snapshot_store(const std::filesystem::path& root);

// sha256 over the compact JSON of {project_id, sources: [{adapter, config,
// domain, fingerprint, freshness, id, locator, revision, role}...], version: 1}
// for the active sources ordered by domain, locator, id. Blind to the project
// revision, a source's format and the member order of a stored configuration.
// Work on the live store between the refresh and the copy, still under the
// source lock; it must leave the project revision as it found it.
using BeforeCopy = std::function<core::Status(store::opening::StoreHandle& store,
                                              const core::records::ProjectionSummary& refresh)>;

// Refreshes every source under the source lock and copies the store before
// releasing it, so the copy shows exactly the refreshed state. The summary's
// project revision is the copy's. The lock is free again on every return.
core::Result<ReadSnapshot> refresh_and_snapshot(store::opening::StoreHandle& store,
                                                const std::filesystem::path& root,
                                                const BeforeCopy& before_copy = {});

// The refresh of refresh_and_snapshot run on a private in-memory snapshot the
// caller already holds, with no further copy: the snapshot itself takes the
// refresh. A store on a file is refused.
core::Result<core::records::ProjectionSummary> refresh_held_snapshot(store::opening::StoreHandle& snapshot,
                                                                     const std::filesystem::path& root);

core::Result<std::string> source_state_fingerprint(store::opening::StoreHandle& store,
                                                   const std::string& project_id);

}  // namespace kiv::source::snapshot
