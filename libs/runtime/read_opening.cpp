/*
 * Opens a project's store in the way a read asks for and, for a recorded or refreshed read, pairs
 * it with the project's row. A recorded read goes through open_read_store and finds the project by
 * its root; a refreshed one goes through open_indexing_store, refreshes the sources and finds the
 * project by the id the refresh reports. The row returned carries the revision at open, which
 * require_revision_unchanged later compares with a new lookup on the same store.
 */
#include "runtime/read_opening.hpp"

#include <utility>

#include "runtime/leftover_sweep.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime {

core::Result<store::opening::StoreHandle> open_read_store(const std::filesystem::path& database,
                                                          ReadHold hold) {
  switch (hold) {
    case ReadHold::Plain:
      return store::opening::open_for_read(database);
    case ReadHold::Held:
      return store::opening::open_read_in_place(database);
    case ReadHold::HeldUpToDate:
      break;
  }
  // The held opening is tried first, so a store that is already current is not opened for writing.
  // When the database cannot be written, this first error is the one returned.
  core::Result<store::opening::StoreHandle> held = store::opening::open_read_in_place(database);
  if (held || !store::opening::database_writable(database)) return held;
  // Called for its effect on the file: the handle it yields is dropped, and the store is then held
  // by a second opening in place.
  KIV_TRY(store::opening::open_for_migration(database));
  return store::opening::open_read_in_place(database);
}

core::Result<store::opening::StoreHandle> open_indexing_store(const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_migration(database));
  sweep_after_write_opening(database, store);
  return store;
}

core::Result<store::opening::StoreHandle> open_project_rows_store(const std::filesystem::path& database) {
  return store::opening::open_for_project_rows(database);
}

core::Result<RecordedRead> open_recorded_read(const std::filesystem::path& root,
                                              const std::filesystem::path& database, ReadHold hold) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_read_store(database, hold));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord found, source::project::find_project_by_root(store, root));
  return RecordedRead{std::move(store), std::move(found)};
}

core::Result<RefreshedRead> open_refreshed_read(const std::filesystem::path& root,
                                                const std::filesystem::path& database) {
  // Loaded before the store is opened, so a manifest that fails to load leaves no new database
  // behind.
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_indexing_store(database));
  KIV_TRY_ASSIGN(
      core::records::ProjectionSummary summary,
      source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh));
  // Looked up after the refresh, so the revision at open includes what it committed.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord found,
                 store::sources::find_project_by_id(store, summary.project_id));
  return RefreshedRead{std::move(store), std::move(found), std::move(summary)};
}

core::Status require_revision_unchanged(store::opening::StoreHandle& store,
                                        const store::sources::ProjectRecord& project) {
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord now,
                 store::sources::find_project_by_id(store, project.id));
  // With revision 7 at open and 8 now, the conflict carries both numbers, the expected one first.
  if (now.project_revision != project.project_revision)
    return core::fail(core::Error::revision_conflict(project.project_revision, now.project_revision));
  return {};
}

}  // namespace kiv::runtime
