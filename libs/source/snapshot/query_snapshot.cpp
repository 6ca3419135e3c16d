#include "source/snapshot/query_snapshot.hpp"

#include "core/hash.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/sources/source_warnings.hpp"

namespace kiv::source::snapshot {

core::Result<std::string> source_state_fingerprint(store::opening::StoreHandle& store,
                                                   const std::string& project_id) {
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

core::Result<QuerySnapshot> open_snapshot_store(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(
      store::opening::StoreHandle copy,
      store::opening::open_read_snapshot(root / kStoreRelativePath, store::opening::kReadSnapshotLimit));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, store::sources::find_project_by_root(copy, root));
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(copy, project.id));
  core::records::ProjectionSummary summary{
      .project_id = project.id,
      .project_revision = project.project_revision,
      .change_window = {project.project_revision, project.project_revision},
      .unchanged = sources.size()};
  KIV_TRY_ASSIGN(auto latest, store::sources::latest_warnings_by_source(copy, project.id));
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
  KIV_TRY_ASSIGN(std::string fingerprint, source_state_fingerprint(copy, project.id));
  return QuerySnapshot{std::move(summary), std::move(copy), std::move(fingerprint)};
}

namespace {

core::Result<core::records::ProjectionSummary> refresh_under_lock(
    store::opening::StoreHandle& store, const std::filesystem::path& root,
    const store::sources::SourceLockGuard& lock) {
  KIV_TRY_ASSIGN(manifest::Manifest manifest, manifest::load_manifest(root));
  return indexer::refresh_sources_checked(store, root, manifest, indexer::IndexMode::Refresh, lock);
}

}  // namespace

core::Result<core::records::ProjectionSummary> refresh_held_snapshot(store::opening::StoreHandle& snapshot,
                                                                     const std::filesystem::path& root) {
  KIV_TRY(store::opening::require_in_memory_store(snapshot));
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(snapshot));
  return refresh_under_lock(snapshot, root, lock);
}

core::Result<ReadSnapshot> refresh_and_snapshot(store::opening::StoreHandle& store,
                                                const std::filesystem::path& root,
                                                const BeforeCopy& before_copy) {
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(store));
  KIV_TRY_ASSIGN(core::records::ProjectionSummary refresh, refresh_under_lock(store, root, lock));
  if (before_copy) KIV_TRY(before_copy(store, refresh));
  KIV_TRY_ASSIGN(store::opening::StoreHandle copy,
                 store::opening::snapshot_into_memory(store, store::opening::kReadSnapshotLimit));
  // A writer that does not take the source lock (a claim, say) may have
  // advanced the revision between the refresh and the copy; the snapshot
  // reports the revision of what it holds.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord copied,
                 store::sources::find_project_by_id(copy, refresh.project_id));
  refresh.project_revision = copied.project_revision;
  KIV_TRY_ASSIGN(std::string fingerprint, source_state_fingerprint(copy, refresh.project_id));
  return ReadSnapshot{std::move(refresh), std::move(copy), std::move(fingerprint)};
}

}  // namespace kiv::source::snapshot
