/*
 * Carries an event from its SQLite row to the struct that readers get, and from there to JSON and
 * back. The row layout has SQLite cut the summary and report whether it was longer;
 * important_event then nests the identity in an EventReference and marks a cut summary. The record
 * layouts fix the members' order in JSON and skip unknown keys on reading.
 */
#include "store/records/important_event.hpp"

#include "core/codec/record_layout.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::records::EventReference, .unknown = Unknown::Skip,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::created_at>()});

KIV_RECORD_LAYOUT(store::records::ImportantEvent, .unknown = Unknown::Skip,
                  .fields = {field<&R::event>(), field<&R::event_type>(), field<&R::importance>(),
                             field<&R::summary>(), field<&R::work_item_id, AsUlid>(),
                             field<&R::session_id, AsUlid>(), field<&R::branch_id, AsUlid>()});

}  // namespace kiv::core::codec

namespace kiv::store::records {

// The limit of 240 stands in two expressions that must change together, or the mark no longer
// matches the cut.
KIV_ROW_LAYOUT(ImportantEventRow, important_event_row, column<&R::id, AsUlid>(),
               column<&R::project_revision>(), column<&R::created_at>(), column<&R::event_type>(),
               column<&R::importance>(), column<&R::summary>("substr(summary,1,240)"),
               column<&R::work_item_id, AsUlid>(), column<&R::session_id, AsUlid>(),
               column<&R::branch_id, AsUlid>(), column<&R::summary_cut, AsFlag>("length(summary)>240"));

ImportantEvent important_event(ImportantEventRow row) {
  // Must run before the summary is moved out below. A stored summary of 300 characters ends as 240
  // and the ellipsis.
  if (row.summary_cut) row.summary += "\u2026";
  return ImportantEvent{.event = {.id = std::move(row.id),
                                  .project_revision = row.project_revision,
                                  .created_at = row.created_at},
                        .event_type = std::move(row.event_type),
                        .importance = std::move(row.importance),
                        .summary = std::move(row.summary),
                        .work_item_id = std::move(row.work_item_id),
                        .session_id = std::move(row.session_id),
                        .branch_id = std::move(row.branch_id)};
}

}  // namespace kiv::store::records
