// One event of the log as session summaries and project deltas show it: its
// identity, type, importance, summary cut to 240 characters, and the work
// item, session and branch it concerns; and the row that selects it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

// Which event row: its id, the revision it was appended at and its creation time.
struct EventReference {
  std::string id;  // ULID
  uint64_t project_revision = 0;
  int64_t created_at = 0;  // Unix milliseconds
  bool operator==(const EventReference&) const = default;
};

struct ImportantEvent {
  EventReference event;
  std::string event_type;
  std::string importance;  // the stored word, not checked
  std::string summary;     // at most 240 characters, then U+2026 when the stored one was longer
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  std::optional<std::string> branch_id;
  bool operator==(const ImportantEvent&) const = default;
};

// An event row as the important-event selections give it: the summary already
// cut by SQLite, and whether the stored one was longer.
struct ImportantEventRow {
  std::string id;
  uint64_t project_revision = 0;
  int64_t created_at = 0;
  std::string event_type;
  std::string importance;
  std::string summary;
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  std::optional<std::string> branch_id;
  bool summary_cut = false;
};

// id, project_revision, created_at, event_type, importance,
// substr(summary,1,240), work_item_id, session_id, branch_id, length(summary)>240.
const sqlite::RowLayout<ImportantEventRow>& important_event_row();

ImportantEvent important_event(ImportantEventRow row);

}  // namespace kiv::store::records

namespace kiv::core::codec {

KIV_RECORD(store::records::EventReference);
KIV_RECORD(store::records::ImportantEvent);

}  // namespace kiv::core::codec
