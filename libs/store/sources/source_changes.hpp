// The source change record every source transition writes into the payload
// of its one event: the source's state before and after, and the projected
// objects and edges that appeared, disappeared or changed revision.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sources {

// One source row at one moment; the configuration is not part of it.
using records::SourceState;

enum class ChangeAction { Added, Removed, Updated };

// One projected object or edge whose state differs between two collections.
struct ProjectionChange {
  std::string kind;  // the table name
  std::string id;
  std::string external_key;  // for an edge, the JSON array text of its identity
  ChangeAction action = ChangeAction::Added;
  std::optional<uint64_t> before_revision;
  std::optional<uint64_t> after_revision;
};

struct ProjectedRowState {
  std::string external_key;
  uint64_t revision = 0;
};
// (table name, row id) to the row's key and revision, in that order.
using ProjectionCollection = std::map<std::pair<std::string, std::string>, ProjectedRowState>;

// Tables of projected rows, in the order transitions visit them.
inline constexpr std::array<std::string_view, 7> kProjectedTables = {
    "goals", "plans", "rules", "work_items", "decisions", "evidence", "edges"};

core::Json serialize_projection_change(const ProjectionChange& change);

// The source's active projected rows of every table.
core::Result<ProjectionCollection> collect_projection_changes(sqlite::Connection& connection,
                                                              const Source& source);

// Removed and updated rows of `before`, then added rows of `after`, sorted by
// kind, key and id.
std::vector<ProjectionChange> diff_projection_changes(const ProjectionCollection& before,
                                                      const ProjectionCollection& after);

// Sets source_id, change_schema 1, before (absent for a new source), after and changes in `payload`.
void fill_source_change(core::event_payload::SourceChanged& payload, const std::optional<SourceState>& before,
                        const SourceState& after, const std::vector<ProjectionChange>& changes);

}  // namespace kiv::store::sources
