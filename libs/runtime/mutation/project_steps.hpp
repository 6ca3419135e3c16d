// Steps every writer of the mutation protocol takes against the store: find
// the project of a root, hold the caller to the revision it reviewed, refresh
// the registered sources, and mark an outcome view as waiting for recovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/records/projection_summary.hpp"
#include "source/projection/projection_meta.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation {

struct LocatedProject {
  std::string root;  // canonical
  store::sources::ProjectRecord project;
};
// The canonical root and the project registered for it.
core::Result<LocatedProject> locate_project(store::opening::StoreHandle& store,
                                            const std::filesystem::path& root);

// RevisionConflict unless the project's revision is `expected`.
core::Status check_project_revision(store::opening::StoreHandle& store, const std::string& project_id,
                                    uint64_t expected);

// Whether the store was written between two reads of the project. Every
// write advances the project revision, so a preview whose refresh of the
// sources changed nothing reports that it wrote nothing.
bool store_written_since(const store::sources::ProjectRecord& before,
                         const store::sources::ProjectRecord& after);

// Loads the manifest and refreshes every registered source, through the command's YAML reads when
// given.
core::Result<core::records::ProjectionSummary> refresh_registered_sources(
    store::opening::StoreHandle& store, const std::filesystem::path& root,
    source::yaml::DocumentReads* reads = nullptr);

// The same under the store's source-transition lock `held`, which the caller took.
core::Result<core::records::ProjectionSummary> refresh_sources_under(
    store::opening::StoreHandle& store, const std::filesystem::path& root,
    const store::sources::SourceLockGuard& held, source::yaml::DocumentReads* reads = nullptr);

// The ids the store holds for the objects `source` projected, by kind and external key: what a
// preparation of the source's next text keeps.
core::Result<std::map<source::projection::ObjectKey, std::string>> known_object_ids(
    store::opening::StoreHandle& store, const store::records::Source& source);

// `ok` false, "pending_recovery" as status and write outcome, and the error's report.
void mark_pending_recovery(core::Json& view, const core::Error& error);

}  // namespace kiv::runtime::mutation
