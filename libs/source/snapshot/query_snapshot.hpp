// One coherent view of a project for a read, opened one way for both
// programs: the store read in place (one read transaction held for the
// read's life, under the runtime lease, query_only), the projection state of
// the project's sources in that state, and a fingerprint of that state that
// two reads compare to learn whether anything about the sources changed.
// The read never writes the store and never sees later writes; nothing is
// copied, so a read has no size limit.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/records/projection_summary.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::source::snapshot {

inline constexpr std::string_view kStoreRelativePath = ".kiv/state.db";

inline constexpr std::string_view kSnapshotChanged =
    "the read snapshot changed; run kiv source reindex and inspect again";
inline constexpr std::string_view kProjectionDiffers =
    "source files or mappings differ from their indexed projection; run kiv source reindex and inspect again";

// A refreshing read of a store it may only read, whose sources changed since
// the store last recorded them; "{}" is the store's path.
inline constexpr std::string_view kReadOnlySourcesChanged =
    "sources changed since the store last recorded them, and the store is read-only: {}; a cached read shows "
    "the last recorded state";

// The same where the store's disk has no room left for the refresh to record them.
inline constexpr std::string_view kFullDiskSourcesChanged =
    "sources changed since the store last recorded them, and its disk has no room left to record them: {}; "
    "a cached read shows the last recorded state, and a refreshing read works again once space is freed";

// How a read knows its sources.
enum class SourceBasis {
  // As last recorded: no source is read; the summary says "recorded".
  Recorded,
  // Proven current: a refresh over the read changes nothing, or the opening
  // fails SourceStale kProjectionDiffers. The store is never written.
  Verified,
  // Brought up to date: proven current as Verified is where it can be (no
  // write, no source lock: a read of an unchanged project works on a store
  // it may only read); otherwise the sources are refreshed into the store
  // under the source lock, and the read begins before the lock is released,
  // so it shows exactly the refreshed state. Sources that changed where the
  // store may only be read are SourceStale kReadOnlySourcesChanged, and
  // those a refresh could not record for want of space kFullDiskSourcesChanged.
  Refreshed,
};

// The result of every opening.
struct QuerySnapshot {
  core::records::ProjectionSummary projection_summary;
  store::opening::StoreHandle snapshot_store;
  std::string source_state_fingerprint;
  store::sources::ProjectRecord project;  // as the read found it
};
using ReadSnapshot = QuerySnapshot;

// Work on the live store between a refresh and the read, still under the
// source lock; it must leave the project revision as it found it.
using BeforeCopy = std::function<core::Status(store::opening::StoreHandle& store,
                                              const core::records::ProjectionSummary& refresh)>;

// The read of `database` (the store of `root`, as the caller located it) on
// `basis`. With `before_copy` a Refreshed read of a store it may write always
// refreshes, so that the work runs; of a store it may only read, it reads as
// without. A Recorded summary has every active source "recorded" and `ok`
// exactly when none is stale or unavailable; the others carry the refresh's.
core::Result<QuerySnapshot> open_project_snapshot(const std::filesystem::path& root,
                                                  const std::filesystem::path& database, SourceBasis basis,
                                                  const BeforeCopy& before_copy = {});

// The Recorded read of `<root>/.kiv/state.db`.
core::Result<QuerySnapshot> open_snapshot_store(const std::filesystem::path& root);

// The proof a Verified read rests on, made again: SourceStale kSnapshotChanged
// unless the read still holds the project at `at_open`'s revision, and
// SourceStale kProjectionDiffers unless a refresh over the read (which writes
// nothing, and on a read in place cannot) leaves every source as it is. Gives
// that refresh's summary.
core::Result<core::records::ProjectionSummary> verify_snapshot_sources(
    store::opening::StoreHandle& snapshot, const std::filesystem::path& root,
    const store::sources::ProjectRecord& at_open);

// The snapshot object a read on `basis` reports: {coherent, project_revision,
// source_currentness_verified, source_refresh_revision,
// source_state_fingerprint, storage "private_memory", version 1}. Only a
// refreshed read names its refresh's revision; a verified read is current, a
// refreshed one when its projection is complete.
core::Json snapshot_metadata_json(const store::sources::ProjectRecord& project,
                                  const std::string& fingerprint,
                                  const core::records::ProjectionSummary& summary, SourceBasis basis);

// Refreshes every source of `store` under the source lock and begins the read
// before releasing it, so the read shows exactly the refreshed state; a store
// in memory is copied instead. The summary's project revision is the read's.
// The lock is free again on every return; `store` stays open and usable.
core::Result<ReadSnapshot> refresh_and_snapshot(store::opening::StoreHandle& store,
                                                const std::filesystem::path& root,
                                                const BeforeCopy& before_copy = {});

// The refresh of refresh_and_snapshot run on a read the caller already
// holds, with no further read: on a private in-memory copy the copy takes
// the refresh; on a read in place it only proves the sources current (a
// source that changed fails as an issue of the summary, since nothing can be
// written). A store opened for writing is refused.
core::Result<core::records::ProjectionSummary> refresh_held_snapshot(store::opening::StoreHandle& snapshot,
                                                                     const std::filesystem::path& root);

// sha256 over the compact JSON of {project_id, sources: [{adapter, config,
// domain, fingerprint, freshness, id, locator, revision, role}...], version: 1}
// for the active sources ordered by domain, locator, id. Blind to the project
// revision, a source's format and the member order of a stored configuration.
core::Result<std::string> source_state_fingerprint(store::opening::StoreHandle& store,
                                                   const std::string& project_id);

}  // namespace kiv::source::snapshot
