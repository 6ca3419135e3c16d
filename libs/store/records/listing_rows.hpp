// Readers of the small row shapes that many listings share: rows of one
// identifier, rows of one key (collected as a set), and artifacts with the
// event that recorded them. Each steps the caller's bound statement to its
// end and gives every row or the first failure, never part of a list.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/statement.hpp"

namespace kiv::store::records {

// Column 0 of every row, a ULID.
core::Result<std::vector<std::string>> read_id_rows(sqlite::Statement& rows);

// Column 0 of every row, a text; each key once, in byte order.
core::Result<std::set<std::string>> read_key_rows(sqlite::Statement& rows);

// Column 0 of every row, a text, in row order.
core::Result<std::vector<std::string>> read_text_rows(sqlite::Statement& rows);

struct ArtifactSourceEvent {
  std::string artifact_id;
  std::optional<std::string> source_event_id;
  bool operator==(const ArtifactSourceEvent&) const = default;
};

// Columns 0 (the artifact's id) and 1 (its source event's id, or NULL).
core::Result<std::vector<ArtifactSourceEvent>> read_artifact_source_event_rows(sqlite::Statement& rows);

// A dependency edge whose target is missing: its id and the key it leaves.
struct EdgeFromKey {
  std::string edge_id;
  std::string from_key;
  bool operator==(const EdgeFromKey&) const = default;
};

// Columns 0 (the edge's id) and 1 (its from_key).
core::Result<std::vector<EdgeFromKey>> read_edge_from_key_rows(sqlite::Statement& rows);

// One object of the object catalog: its source when column 0 is not NULL (the
// source row's columns, not read at all otherwise), then the object (its
// payload, or an object the query built) and the query's activity flag.
struct ObjectCatalogRow {
  core::Json object;
  std::optional<Source> source;
  bool active = false;
};

core::Result<std::vector<ObjectCatalogRow>> read_object_catalog_rows(sqlite::Statement& rows);

}  // namespace kiv::store::records
