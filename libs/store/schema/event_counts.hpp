// The running event counts as releases at schema version 7 made them.
//
// Since version 8 `event_counts` (one row per project, branch, work item,
// event type and importance with the number of its events; '' for an absent
// branch or work item) and its `event_counts_append` trigger belong to the
// shipped schema: the migration fills them from the log, and the trigger
// counts each event in the statement that appends it, so the counts commit or
// roll back with the event. Before, a store's first append made them beside
// its shipped schema, with the definitions kept here: a store still at
// version 7 may hold them, and its verification must know them as its own.
#pragma once

#include <string_view>

namespace kiv::store::schema {

// The two definitions as SQLite kept them in sqlite_master (no trailing ';').
inline constexpr std::string_view kVersion7EventCountsTable =
    "CREATE TABLE event_counts (\n"
    "  project_id TEXT NOT NULL,\n"
    "  branch_key TEXT NOT NULL,\n"
    "  work_item_key TEXT NOT NULL,\n"
    "  event_type TEXT NOT NULL,\n"
    "  importance TEXT NOT NULL,\n"
    "  event_count INTEGER NOT NULL CHECK(event_count>0),\n"
    "  PRIMARY KEY(project_id,branch_key,work_item_key,event_type,importance)\n"
    ") STRICT, WITHOUT ROWID";
inline constexpr std::string_view kVersion7EventCountsTrigger =
    "CREATE TRIGGER event_counts_append AFTER INSERT ON events\n"
    "BEGIN\n"
    "  INSERT INTO event_counts(project_id,branch_key,work_item_key,event_type,importance,event_count)\n"
    "  VALUES(new.project_id,coalesce(new.branch_id,''),coalesce(new.work_item_id,''),new.event_type,"
    "new.importance,1)\n"
    "  ON CONFLICT DO UPDATE SET event_count=event_count+1;\n"
    "END";

// True when a schema object, as sqlite_master keeps it, is exactly the table
// or the trigger of the counts as version 7 made them.
bool is_version_7_event_count_object(std::string_view type, std::string_view name, std::string_view tbl_name,
                                     std::string_view sql);

}  // namespace kiv::store::schema
