// The project row and the rows of its registered sources, as the store holds
// them, and the lookups every other layer uses to find them.
//
// A project is identified by the canonical path of its root; a source within
// its project by (domain, locator). A source's `active` flag says whether it
// is registered or retired; it is not part of the record, and only
// find_source_any_state reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::sources {

using core::SourceFreshness;
using records::Source;
using records::source_row;

struct ProjectRecord {
  std::string id;  // ULID
  std::string external_key;
  std::string name;
  std::string root;  // canonical path text
  std::optional<std::string> current_branch_id;
  uint64_t project_revision = 0;
  bool operator==(const ProjectRecord&) const = default;
};

// A source row with its active flag.
struct SourceWithState {
  Source source;
  bool active = false;
};

// The input of register_source.
struct SourceRegistration {
  std::string domain;
  std::string role;
  std::string locator;
  std::string format;
  std::string adapter;
};

// The `projects` columns the record is read from, in order.
const sqlite::RowLayout<ProjectRecord>& project_row();

// The canonical text of an existing directory's path: absolute, links and
// dot components resolved. Io with the system's message when it cannot be
// resolved; InvalidInput "project root must be UTF-8" for a non-UTF-8 result.
core::Result<std::string> canonical_root(const std::filesystem::path& root);

core::Result<ProjectRecord> find_project_by_root(opening::StoreHandle& store,
                                                 const std::filesystem::path& root);
core::Result<ProjectRecord> find_project_by_id(sqlite::Connection& connection, const std::string& project_id);
core::Result<ProjectRecord> find_project_by_id(opening::StoreHandle& store, const std::string& project_id);

core::Result<SourceWithState> find_source_any_state(opening::StoreHandle& store,
                                                    const std::string& project_id,
                                                    const std::string& source_id);
core::Result<Source> find_active_source(opening::StoreHandle& store, const std::string& project_id,
                                        const std::string& source_id);
// An active source's revision and fingerprint with its configuration as the
// stored text, unparsed: what a caller holding the row compares to learn
// whether anything changed since it was read. Nullopt when no active row has the id.
struct StoredSourceVersion {
  uint64_t revision = 0;
  std::string fingerprint;
  std::string config_json;
};
core::Result<std::optional<StoredSourceVersion>> read_stored_source_version(opening::StoreHandle& store,
                                                                            const std::string& project_id,
                                                                            const std::string& source_id);
// The same for every active source of the project in one query: (source id,
// version) pairs in the order of list_active_sources.
core::Result<std::vector<std::pair<std::string, StoredSourceVersion>>> read_stored_source_versions(
    opening::StoreHandle& store, const std::string& project_id);
// Active sources of the project ordered by domain, locator, id. Rows of one
// mapping share one configuration text, which is parsed once per listing.
core::Result<std::vector<Source>> list_active_sources(opening::StoreHandle& store,
                                                      const std::string& project_id);

}  // namespace kiv::store::sources
