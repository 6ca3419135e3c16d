// The project of a folder, found in its store by the folder's root: the one
// lookup every command and tool makes. A store that records no project for
// this root may still record this folder's project (the key its manifest
// names) for another root, when the folder was moved, renamed or copied with
// its store; the lookup then says which and names the way on, instead of
// "not found".
#pragma once

#include <filesystem>
#include <optional>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/root_rebinding.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::source::project {

// The project of this store recorded for another root under the key of the
// manifest at `canonical_root`, with the standing of the root it is recorded
// for; none when the manifest cannot be read or the store holds no such project.
struct RecordedElsewhere {
  store::sources::ProjectRecord project;
  store::sources::RecordedRootStanding standing = store::sources::RecordedRootStanding::Live;
};
std::optional<RecordedElsewhere> find_recorded_elsewhere(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& canonical_root);

// The project whose root is `root` (canonicalised first, so the folder must
// exist). No row for it: Storage with the refusal of
// store::sources::recorded_elsewhere_text when this folder's project is
// recorded for another root (moved: the rebind it needs; a copy of a live
// folder: where to work instead), else NotFound "project root <canonical>".
core::Result<store::sources::ProjectRecord> find_project_by_root(store::opening::StoreHandle& store,
                                                                 const std::filesystem::path& root);

}  // namespace kiv::source::project
