/*
 * Proves that a folder belongs to the recorded project before handing the move to the store layer.
 * The checks run from identity to integrity: canonical root, project row, manifest key, then the
 * tables to be changed. Only after all of them pass are the old and new URL prefixes built and the
 * single write requested.
 */
#include "runtime/doctor/root_rebind.hpp"

#include <fmt/format.h>

#include "source/locator/file_url.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/sources/root_rebinding.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::doctor {
namespace {

// The file URL of `root` with one trailing "/", the prefix of every file below it.
core::Result<std::string> url_prefix(const std::string& root) {
  // No URL comes back for a path that is not absolute, which is reported as invalid input.
  std::optional<std::string> url = source::locator::file_url_for_path(root);
  if (!url)
    return core::fail(core::Error::invalid_input(fmt::format("project root {} is not absolute", root)));
  if (!url->ends_with('/')) *url += '/';
  return std::move(*url);
}

}  // namespace

core::Result<store::sources::RootRebinding> rebind_root(store::opening::StoreHandle& store,
                                                        const std::filesystem::path& root,
                                                        const RepairInput& input) {
  KIV_TRY_ASSIGN(const std::string canonical, store::sources::canonical_root(root));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, input.id));
  auto manifest = source::manifest::load_manifest(canonical);
  // An unreadable manifest stops the repair, because the project key inside it is the evidence
  // that this folder is the right one.
  if (!manifest)
    return core::fail(core::Error::invalid_input(
        fmt::format("this folder's manifest cannot be read, so it cannot be shown to be project {}'s: {}",
                    project.external_key, manifest.error().display())));
  if (source::manifest::project_key(manifest->project) != project.external_key)
    return core::fail(core::Error::invalid_input(fmt::format(
        "this folder's manifest names project key {}, but project {} of this store has key {}; only a "
        "folder of the same project is rebound",
        source::manifest::project_key(manifest->project), project.id, project.external_key)));
  KIV_TRY_ASSIGN(const std::vector<std::string> problems,
                 store::opening::check_tables(store.connection, store::sources::kReboundTables));
  // Any problem found in these tables refuses the repair before anything is written.
  if (!problems.empty()) return core::fail(core::Error::storage(std::string(kRepairNeedsIntactStore)));
  KIV_TRY_ASSIGN(std::string from_prefix, url_prefix(project.root));
  KIV_TRY_ASSIGN(std::string to_prefix, url_prefix(canonical));
  // The write is bound to the caller's expected revision, not to one read here, so the caller has
  // to know the project's current state.
  return store::sources::rebind_project_root(store, project.id, input.expected_revision,
                                             {.to_root = canonical,
                                              .from_url_prefix = std::move(from_prefix),
                                              .to_url_prefix = std::move(to_prefix)},
                                             input.reason);
}

}  // namespace kiv::runtime::doctor
