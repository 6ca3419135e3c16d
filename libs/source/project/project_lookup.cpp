/*
 * Looks a project up by root and, only when that finds no row, searches again by the manifest's
 * key so that a plain miss can become a more telling refusal.
 */
#include "source/project/project_lookup.hpp"

#include <string>
#include <utility>

#include "source/manifest/manifest.hpp"

namespace kiv::source::project {

std::optional<RecordedElsewhere> find_recorded_elsewhere(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& canonical_root) {
  auto manifest = source::manifest::load_manifest(canonical_root);
  if (!manifest) return std::nullopt;
  auto found = store::sources::find_project_of_key_elsewhere(
      store, source::manifest::project_key(manifest->project), canonical_root.native());
  // A failed search and an empty one both give nullopt, so the caller falls back to its own
  // NotFound.
  if (!found || !*found) return std::nullopt;
  // The standing is taken before the record is moved from.
  const store::sources::RecordedRootStanding standing = store::sources::recorded_root_standing(**found);
  return RecordedElsewhere{std::move(**found), standing};
}

core::Result<store::sources::ProjectRecord> find_project_by_root(store::opening::StoreHandle& store,
                                                                 const std::filesystem::path& root) {
  core::Result<store::sources::ProjectRecord> found = store::sources::find_project_by_root(store, root);
  // Errors other than NotFound pass through unchanged.
  if (found || found.error().kind != core::ErrorKind::NotFound) return found;
  // The second search compares roots in canonical form.
  KIV_TRY_ASSIGN(const std::string canonical, store::sources::canonical_root(root));
  std::optional<RecordedElsewhere> elsewhere = find_recorded_elsewhere(store, canonical);
  if (!elsewhere) return found;
  return core::fail(core::Error::storage(
      store::sources::recorded_elsewhere_text(elsewhere->project, elsewhere->standing, canonical)));
}

}  // namespace kiv::source::project
