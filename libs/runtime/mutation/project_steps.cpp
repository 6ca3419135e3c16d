/*
 * Works on the store handle the caller passes, keeps no state between calls and hands the first
 * failure straight back. The project record that `locate_project` finds carries the revision that
 * the later checks compare, and both refreshes load the manifest anew before they index.
 */
#include "runtime/mutation/project_steps.hpp"

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::mutation {

// The lookup uses the canonical spelling, and the same string is returned, so later steps name the
// root as the lookup did.
core::Result<LocatedProject> locate_project(store::opening::StoreHandle& store,
                                            const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, canonical));
  return LocatedProject{std::move(canonical), std::move(project)};
}

// Reads the record anew instead of relying on one the caller holds: if 7 was reviewed and the
// store is now at 8, the conflict carries both numbers.
core::Status check_project_revision(store::opening::StoreHandle& store, const std::string& project_id,
                                    uint64_t expected) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  if (project.project_revision != expected)
    return core::fail(core::Error::revision_conflict(expected, project.project_revision));
  return {};
}

// Both records must be of the same project, since only their revisions are compared.
bool store_written_since(const store::sources::ProjectRecord& before,
                         const store::sources::ProjectRecord& after) {
  return before.project_revision != after.project_revision;
}

core::Result<core::records::ProjectionSummary> refresh_registered_sources(
    store::opening::StoreHandle& store, const std::filesystem::path& root,
    source::yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  return source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh,
                                                  reads);
}

// The guard is only borrowed: the caller keeps the lock and must hold it until this returns.
core::Result<core::records::ProjectionSummary> refresh_sources_under(
    store::opening::StoreHandle& store, const std::filesystem::path& root,
    const store::sources::SourceLockGuard& held, source::yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  return source::indexer::refresh_sources_checked(store, root, manifest, source::indexer::IndexMode::Refresh,
                                                  held, std::nullopt, reads);
}

core::Result<std::map<source::projection::ObjectKey, std::string>> known_object_ids(
    store::opening::StoreHandle& store, const store::records::Source& source) {
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(store, source));
  std::map<source::projection::ObjectKey, std::string> known;
  // The store gives the kind as a plain value, cast here to match the projection's keys. If a key
  // came twice, `emplace` would keep the first id.
  for (auto& [key, id] : keys)
    known.emplace(source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second}, id);
  return known;
}

// Overwrites these four fields and leaves the rest of the view, so it has to run after whatever
// else sets them.
void mark_pending_recovery(core::Json& view, const core::Error& error) {
  view["ok"] = false;
  view["status"] = kPendingRecovery;
  view["write_outcome"] = kPendingRecovery;
  view["error"] = core::codec::to_json(core::render_report(error));
}

}  // namespace kiv::runtime::mutation
