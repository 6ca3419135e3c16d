#include "store/schema/event_counts.hpp"

namespace kiv::store::schema {
namespace {

// The texts exactly as SQLite keeps them in sqlite_master (no trailing ';').
constexpr std::string_view kEventCountsTable =
    "CREATE TABLE event_counts (\n"
    "  project_id TEXT NOT NULL,\n"
    "  branch_key TEXT NOT NULL,\n"
    "  work_item_key TEXT NOT NULL,\n"
    "  event_type TEXT NOT NULL,\n"
    "  importance TEXT NOT NULL,\n"
    "  event_count INTEGER NOT NULL CHECK(event_count>0),\n"
    "  PRIMARY KEY(project_id,branch_key,work_item_key,event_type,importance)\n"
    ") STRICT, WITHOUT ROWID";

constexpr std::string_view kEventCountsTrigger =
    "CREATE TRIGGER event_counts_append AFTER INSERT ON events\n"
    "BEGIN\n"
    "  INSERT INTO event_counts(project_id,branch_key,work_item_key,event_type,importance,event_count)\n"
    "  VALUES(new.project_id,coalesce(new.branch_id,''),coalesce(new.work_item_id,''),new.event_type,"
    "new.importance,1)\n"
    "  ON CONFLICT DO UPDATE SET event_count=event_count+1;\n"
    "END";

// Ids are 26-character ULIDs, so '' never stands for a real branch or work item.
constexpr std::string_view kFillEventCounts =
    "INSERT INTO event_counts(project_id,branch_key,work_item_key,event_type,importance,event_count) "
    "SELECT project_id,coalesce(branch_id,''),coalesce(work_item_id,''),event_type,importance,count(*) "
    "FROM events GROUP BY 1,2,3,4,5";

// How many of the two names are taken, and how many of those are exactly ours.
struct EventCountObjects {
  int64_t named = 0;
  int64_t exact = 0;
};

core::Result<EventCountObjects> read_event_count_objects(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query(
          "SELECT count(*),"
          "coalesce(sum((type='table' AND name='event_counts' AND tbl_name='event_counts' AND sql=?1)"
          " OR (type='trigger' AND name='event_counts_append' AND tbl_name='events' AND sql=?2)),0) "
          "FROM sqlite_master WHERE name IN ('event_counts','event_counts_append')",
          kEventCountsTable, kEventCountsTrigger));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(core::Error::storage("schema lookup returned no row"));
  EventCountObjects out;
  KIV_TRY_ASSIGN(out.named, row.get_int64(0));
  KIV_TRY_ASSIGN(out.exact, row.get_int64(1));
  return out;
}

}  // namespace

core::Result<bool> event_counts_ready(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(EventCountObjects objects, read_event_count_objects(connection));
  return objects.exact == 2;
}

core::Status ensure_event_counts(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(EventCountObjects objects, read_event_count_objects(connection));
  if (objects.named != 0) return {};
  // One transaction holds the fill and the trigger, so no event falls between them.
  KIV_TRY(connection.exec(kEventCountsTable));
  KIV_TRY(connection.exec(kFillEventCounts));
  KIV_TRY(connection.exec(kEventCountsTrigger));
  return {};
}

core::Result<bool> log_may_hold_events(sqlite::Connection& connection, const std::string& project_id,
                                       std::initializer_list<std::string_view> event_types,
                                       const std::optional<std::string>& work_item_id) {
  KIV_TRY_ASSIGN(bool ready, event_counts_ready(connection));
  if (!ready) return true;
  for (std::string_view type : event_types) {
    // An absent work item is keyed as '', which no 26-character id matches.
    KIV_TRY_ASSIGN(int64_t held,
                   connection.query_value<int64_t>(
                       "SELECT EXISTS(SELECT 1 FROM event_counts WHERE project_id=?1 AND event_type=?2 "
                       "AND (?3 IS NULL OR work_item_key=?3))",
                       project_id, type, work_item_id));
    if (held != 0) return true;
  }
  return false;
}

bool is_exact_event_count_object(std::string_view type, std::string_view name, std::string_view tbl_name,
                                 std::string_view sql) {
  if (type == "table")
    return name == "event_counts" && tbl_name == "event_counts" && sql == kEventCountsTable;
  if (type == "trigger") {
    return name == "event_counts_append" && tbl_name == "events" && sql == kEventCountsTrigger;
  }
  return false;
}

}  // namespace kiv::store::schema
