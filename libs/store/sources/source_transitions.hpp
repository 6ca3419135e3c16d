// The changes of a registered source besides projection: a new parsing
// configuration, relocation to another file, retirement from the project's
// authority mapping, and lowering its freshness; and three reads about what a
// source has projected.
//
// Callers hold a copy of the source row; every transition reloads the active
// row and refuses when it no longer matches the copy, then runs one write
// transaction whose single event carries the source change record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/projected_kind.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sources {

// The stored active row of `copy`. NotFound "source <id>" when there is none;
// SourceConflict "source <id> changed during indexing" when its revision,
// locator, fingerprint, configuration, adapter, role or format differ.
core::Result<Source> load_active_source_row(sqlite::Connection& connection, const Source& copy);

// Stores a new configuration (an object) and marks the source stale; the
// source revision stays. An equal configuration writes nothing.
core::Result<Source> configure_source(opening::StoreHandle& store, const Source& source,
                                      const core::Json& config);

// Moves the source to another "file://" locator with a new configuration,
// keeping its id, projected rows and history. The caller must hold the source lock.
core::Result<Source> relocate_source(opening::StoreHandle& store, const Source& source,
                                     const std::string& locator, const core::Json& config,
                                     const SourceLockGuard& guard);

// Retires the source and deactivates every row it projected.
core::Status retire_source(opening::StoreHandle& store, const Source& source);

// Lowers the freshness (stale or unavailable); only a projection marks a source fresh.
core::Result<Source> set_source_freshness(opening::StoreHandle& store, const Source& source,
                                          SourceFreshness freshness);

// (kind, external key) to row id of every row the source projected, inactive
// ones included, so that a key that returns keeps its id.
using SourceObjectKeys = std::map<std::pair<ProjectedKind, std::string>, std::string>;
core::Result<SourceObjectKeys> list_source_object_keys(opening::StoreHandle& store, const Source& source);

// The warnings of the source's latest projection; empty when never projected.
core::Result<std::vector<std::string>> latest_source_warnings(opening::StoreHandle& store,
                                                              const Source& source);

// Whether a projection after project revision `revision` recorded some source of the project
// holding the bytes of `fingerprint`. Sources are matched by their bytes alone, so a projection
// before a move of the project folder (which rekeys its sources) counts as well.
core::Result<bool> fingerprint_projected_since(opening::StoreHandle& store, const std::string& project_id,
                                               const std::string& fingerprint, uint64_t revision);

// When the given source revision was projected (milliseconds), if it was.
core::Result<std::optional<int64_t>> projection_time(opening::StoreHandle& store,
                                                     const std::string& project_id,
                                                     const std::string& source_id, uint64_t source_revision);

// projection_time of every projected (source id, source revision) of the
// project, in one read.
using ProjectionTimes = std::map<std::pair<std::string, uint64_t>, int64_t>;
core::Result<ProjectionTimes> projection_times(opening::StoreHandle& store, const std::string& project_id);

}  // namespace kiv::store::sources
