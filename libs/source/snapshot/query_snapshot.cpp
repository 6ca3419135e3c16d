#include "source/snapshot/query_snapshot.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/hash.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/sources/source_warnings.hpp"

namespace kiv::source::snapshot {
namespace {

using core::records::ProjectionSummary;
using store::opening::StoreHandle;
using store::sources::ProjectRecord;

// The summary of the sources as the read records them: every active source
// "recorded", nothing read of the sources themselves.
core::Result<ProjectionSummary> recorded_summary(StoreHandle& read, const ProjectRecord& project) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(read, project.id));
  ProjectionSummary summary{.project_id = project.id,
                            .project_revision = project.project_revision,
                            .change_window = {project.project_revision, project.project_revision},
                            .unchanged = sources.size()};
  KIV_TRY_ASSIGN(auto latest, store::sources::latest_warnings_by_source(read, project.id));
  for (const store::records::Source& s : sources) {
    if (s.freshness != core::SourceFreshness::Fresh) ++summary.pending;
    auto found = latest.find(s.id);
    std::vector<std::string> warnings = found == latest.end() ? std::vector<std::string>{} : found->second;
    summary.sources.push_back({.source_id = s.id,
                               .locator = s.locator,
                               .action = "recorded",
                               .source_revision = s.revision,
                               .freshness = s.freshness,
                               .warnings = std::move(warnings)});
  }
  summary.ok = summary.projection_complete = summary.pending == 0;
  return summary;
}

// The read of `database` in place and what it holds of the project of `root`.
core::Result<QuerySnapshot> read_in_place(const std::filesystem::path& root,
                                          const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(StoreHandle read, store::opening::open_read_in_place(database));
  KIV_TRY_ASSIGN(ProjectRecord project, source::project::find_project_by_root(read, root));
  KIV_TRY_ASSIGN(std::string fingerprint, source_state_fingerprint(read, project.id));
  return QuerySnapshot{{}, std::move(read), std::move(fingerprint), std::move(project)};
}

// Whether a refresh left everything as the read holds it.
bool refresh_changed_nothing(const ProjectionSummary& summary, uint64_t revision) {
  return summary.ok && summary.pending == 0 && summary.indexed == 0 && summary.retired == 0 &&
         summary.project_revision == revision;
}

core::Result<ProjectionSummary> refresh_under_lock(StoreHandle& store, const std::filesystem::path& root,
                                                   const store::sources::SourceLockGuard& lock) {
  KIV_TRY_ASSIGN(manifest::Manifest manifest, manifest::load_manifest(root));
  return indexer::refresh_sources_checked(store, root, manifest, indexer::IndexMode::Refresh, lock);
}

core::Result<QuerySnapshot> open_verified(const std::filesystem::path& root,
                                          const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(QuerySnapshot snapshot, read_in_place(root, database));
  KIV_TRY_ASSIGN(snapshot.projection_summary,
                 verify_snapshot_sources(snapshot.snapshot_store, root, snapshot.project));
  return snapshot;
}

// The read and a private in-memory copy of the very state it holds must
// describe the project alike.
void cross_check_read(QuerySnapshot& snapshot) {
  auto copy = store::opening::snapshot_into_memory_for_cross_check(snapshot.snapshot_store,
                                                                   store::opening::memory_copy_limit());
  if (!copy) {
    if (store::opening::is_too_large_for_memory(copy.error())) return;
    core::cross_check_failed("read in place", "the read could not be copied: " + copy.error().text);
  }
  auto project = store::sources::find_project_by_id(*copy, snapshot.project.id);
  auto fingerprint = source_state_fingerprint(*copy, snapshot.project.id);
  if (!project || !fingerprint) core::cross_check_failed("read in place", "a read of the copy failed");
  auto in_copy = recorded_summary(*copy, *project);
  auto in_place = recorded_summary(snapshot.snapshot_store, snapshot.project);
  if (!in_copy || !in_place) core::cross_check_failed("read in place", "a source listing failed");
  if (project->project_revision != snapshot.project.project_revision)
    core::cross_check_failed("read in place", "project revision differs");
  if (*fingerprint != snapshot.source_state_fingerprint)
    core::cross_check_failed("read in place", "source state fingerprint differs");
  if (core::codec::to_text(*in_copy) != core::codec::to_text(*in_place))
    core::cross_check_failed("read in place", "recorded source state differs");
}

}  // namespace

core::Result<std::string> source_state_fingerprint(StoreHandle& store, const std::string& project_id) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, project_id));
  core::Json states = core::Json::array();
  for (const store::records::Source& s : sources) {
    states.push_back(core::Json{{"id", s.id},
                                {"domain", s.domain},
                                {"role", s.role},
                                {"locator", s.locator},
                                {"adapter", s.adapter},
                                {"config", s.config},
                                {"revision", s.revision},
                                {"fingerprint", s.fingerprint},
                                {"freshness", core::codec::to_json(s.freshness)}});
  }
  core::Json document{{"project_id", project_id}, {"sources", std::move(states)}, {"version", 1}};
  return core::hash::sha256_fingerprint(core::json::compact(document));
}

core::Result<QuerySnapshot> open_project_snapshot(const std::filesystem::path& root,
                                                  const std::filesystem::path& database, SourceBasis basis,
                                                  const BeforeCopy& before_copy) {
  std::optional<QuerySnapshot> opened;
  if (basis == SourceBasis::Recorded) {
    KIV_TRY_ASSIGN(opened, read_in_place(root, database));
    KIV_TRY_ASSIGN(opened->projection_summary, recorded_summary(opened->snapshot_store, opened->project));
  } else if (basis == SourceBasis::Verified) {
    KIV_TRY_ASSIGN(opened, open_verified(root, database));
  } else {
    // A read that finds its sources current needs no write; any other
    // outcome (a change, an older schema, a failure) is left to the refresh,
    // which gives the answer or the error a refreshing read gives. The work
    // before the read is for a store that can be written.
    // A full disk takes the road that needs no write too: a write could not
    // be done there, and sources found current need none.
    const bool writable = store::opening::database_writable(database);
    const bool work_first = before_copy && writable && !store::opening::lacks_free_space(database);
    if (!work_first) {
      auto verified = open_verified(root, database);
      if (verified) {
        opened = std::move(*verified);
      } else if (!writable && verified.error().kind == core::ErrorKind::SourceStale) {
        // No refresh can record the change: say so, rather than that the store cannot be written.
        return core::fail(core::Error::source_stale(fmt::format(kReadOnlySourcesChanged, database.native())));
      }
    }
    if (!opened) {
      core::Result<QuerySnapshot> refreshed = [&]() -> core::Result<QuerySnapshot> {
        KIV_TRY_ASSIGN(StoreHandle live, store::opening::open_for_migration(database));
        return refresh_and_snapshot(live, root, work_first ? before_copy : BeforeCopy());
      }();
      // A refresh the full disk stopped says so, and that a cached read still answers.
      if (!refreshed && refreshed.error().kind == core::ErrorKind::Storage &&
          store::opening::lacks_free_space(database)) {
        return core::fail(core::Error::source_stale(fmt::format(kFullDiskSourcesChanged, database.native())));
      }
      KIV_TRY_ASSIGN(opened, std::move(refreshed));
    }
  }
  if constexpr (core::kCrossCheck) cross_check_read(*opened);
  return std::move(*opened);
}

core::Result<QuerySnapshot> open_snapshot_store(const std::filesystem::path& root) {
  return open_project_snapshot(root, root / kStoreRelativePath, SourceBasis::Recorded);
}

core::Result<ProjectionSummary> verify_snapshot_sources(StoreHandle& snapshot,
                                                        const std::filesystem::path& root,
                                                        const ProjectRecord& at_open) {
  KIV_TRY_ASSIGN(ProjectRecord now, store::sources::find_project_by_id(snapshot, at_open.id));
  if (now.project_revision != at_open.project_revision)
    return core::fail(core::Error::source_stale(std::string(kSnapshotChanged)));
  const uint64_t refused_before = snapshot.connection.refused_writes();
  core::Result<ProjectionSummary> summary = refresh_held_snapshot(snapshot, root);
  // A refresh that tried to write would have changed the projection, however
  // it reported the refusal.
  const bool tried_to_write = snapshot.connection.refused_writes() != refused_before;
  if (!tried_to_write && !summary) return summary;
  if (tried_to_write || !refresh_changed_nothing(*summary, at_open.project_revision))
    return core::fail(core::Error::source_stale(std::string(kProjectionDiffers)));
  return summary;
}

core::Json snapshot_metadata_json(const ProjectRecord& project, const std::string& fingerprint,
                                  const ProjectionSummary& summary, SourceBasis basis) {
  const bool refreshed = basis == SourceBasis::Refreshed;
  const bool current = basis == SourceBasis::Verified || (refreshed && summary.projection_complete);
  return core::Json{
      {"coherent", true},
      {"project_revision", project.project_revision},
      {"source_currentness_verified", current},
      {"source_refresh_revision",
       refreshed ? core::Json(summary.change_window.through_revision) : core::Json(nullptr)},
      {"source_state_fingerprint", fingerprint},
      // The published name of a read that no other process's writes reach.
      {"storage", "private_memory"},
      {"version", 1},
  };
}

core::Result<core::records::ProjectionSummary> refresh_held_snapshot(StoreHandle& snapshot,
                                                                     const std::filesystem::path& root) {
  if (!store::opening::is_read_in_place(snapshot)) KIV_TRY(store::opening::require_in_memory_store(snapshot));
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(snapshot));
  return refresh_under_lock(snapshot, root, lock);
}

core::Result<ReadSnapshot> refresh_and_snapshot(StoreHandle& store, const std::filesystem::path& root,
                                                const BeforeCopy& before_copy) {
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(store));
  KIV_TRY_ASSIGN(ProjectionSummary refresh, refresh_under_lock(store, root, lock));
  if (before_copy) KIV_TRY(before_copy(store, refresh));
  // The read begins while the lock is held: it shows exactly the refreshed
  // sources. A store in memory has no file to read, so it is copied.
  StoreHandle read;
  if (auto file = store::opening::main_database_file(store)) {
    KIV_TRY_ASSIGN(read, store::opening::open_read_in_place(*file));
  } else {
    KIV_TRY(store::opening::require_in_memory_store(store));
    KIV_TRY_ASSIGN(read, store::opening::snapshot_into_memory(store, store::opening::memory_copy_limit()));
  }
  // A writer that does not take the source lock (a claim, say) may have
  // advanced the revision between the refresh and the read; the snapshot
  // reports the revision of what it holds.
  KIV_TRY_ASSIGN(ProjectRecord project, store::sources::find_project_by_id(read, refresh.project_id));
  refresh.project_revision = project.project_revision;
  KIV_TRY_ASSIGN(std::string fingerprint, source_state_fingerprint(read, refresh.project_id));
  return ReadSnapshot{std::move(refresh), std::move(read), std::move(fingerprint), std::move(project)};
}

}  // namespace kiv::source::snapshot
