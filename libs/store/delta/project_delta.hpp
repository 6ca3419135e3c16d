// What changed in a project since a baseline revision, seen from one work
// item (and branch): the sources that changed and the catalog entities those
// changes touched, counts of events before and after the baseline, and the
// high and critical events after it. Bounded by the caller's limits, and
// saying how much it left out. Reads only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/important_event.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::delta {

using records::EventReference;
using records::ImportantEvent;
using records::SourceState;

// One projected object or edge as a source event records its change.
struct EntityChange {
  std::string kind;
  std::string id;
  std::string external_key;
  std::string action;
  std::optional<uint64_t> before_revision;
  std::optional<uint64_t> after_revision;
};

struct DeltaEntityChange {
  std::string kind;
  std::string id;
  std::string external_key;  // of the first change
  std::string latest_action;
  std::optional<uint64_t> before_revision;  // of the first change
  std::optional<uint64_t> after_revision;   // of the last change
  uint64_t occurrences = 0;
  EventReference first_event;
  EventReference last_event;
};

struct DeltaSourceChange {
  std::string source_id;
  uint64_t event_count = 0;
  EventReference first_event;
  EventReference last_event;
  std::string latest_operation;
  bool before_known = false;
  std::optional<SourceState> before;
  std::optional<SourceState> after;
  uint64_t legacy_events = 0;
  std::vector<DeltaEntityChange> changed_entities;
  uint64_t changed_entity_count = 0;
  uint64_t omitted_entities = 0;
};

struct DeltaEventCount {
  std::string event_type;
  std::string importance;
  uint64_t before_or_at_baseline = 0;
  uint64_t after_baseline = 0;
};

struct ProjectDelta {
  uint64_t project_revision = 0;
  std::vector<DeltaSourceChange> source_changes;  // by source id
  std::vector<ImportantEvent> important_events;   // critical first, then newest first
  uint64_t important_event_count = 0;
  uint64_t omitted_important_events = 0;
  std::vector<DeltaEventCount> process_history;
  std::vector<std::string> scope_gaps;  // sorted, distinct
};

// The restriction of a workstream's scoped read. The connection must carry
// that read's visibility tables (temp.kiv_read_visibility, temp.kiv_read_moves).
struct DeltaScope {
  // Whether the change is visible at the revision of its event; may adjust the change it admits.
  std::function<core::Result<bool>(EntityChange& change, uint64_t event_revision)> admits;
};

struct DeltaRequest {
  uint64_t expected_revision = 0;
  std::string work_item_id;
  std::optional<std::string> branch_id;
  uint64_t baseline_revision = 0;
  uint64_t events_limit = 100;               // 1..100
  uint64_t entities_per_source_limit = 200;  // 1..200
};

// One read transaction over the project at exactly `expected_revision`.
core::Result<ProjectDelta> delta_since_revision(sqlite::Connection& connection, const std::string& project_id,
                                                const DeltaRequest& request,
                                                const std::optional<DeltaScope>& scope);

// The unscoped delta.
core::Result<ProjectDelta> delta_entry(opening::StoreHandle& store, const std::string& project_id,
                                       const DeltaRequest& request);

core::Result<bool> work_item_exists(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& work_item_id);

}  // namespace kiv::store::delta

namespace kiv::core::codec {

KIV_RECORD(store::delta::EntityChange);
KIV_RECORD(store::delta::DeltaEntityChange);
KIV_RECORD(store::delta::DeltaSourceChange);
KIV_RECORD(store::delta::DeltaEventCount);
KIV_RECORD(store::delta::ProjectDelta);

}  // namespace kiv::core::codec
