/*
 * Compares a schema object's type, name, owning table and SQL text byte for byte with the version
 * 7 definitions, so a same-named object defined differently is not recognised.
 */
#include "store/schema/event_counts.hpp"

namespace kiv::store::schema {

bool is_version_7_event_count_object(std::string_view type, std::string_view name, std::string_view tbl_name,
                                     std::string_view sql) {
  if (type == "table")
    return name == "event_counts" && tbl_name == "event_counts" && sql == kVersion7EventCountsTable;
  if (type == "trigger")
    return name == "event_counts_append" && tbl_name == "events" && sql == kVersion7EventCountsTrigger;
  return false;
}

}  // namespace kiv::store::schema
