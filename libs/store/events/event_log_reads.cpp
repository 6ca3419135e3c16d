#include "store/events/event_log_reads.hpp"

#include <fmt/format.h>

#include <tuple>

#include "core/codec/record.hpp"
#include "store/events/events.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::events {
namespace {

// One event as its summary shows it: the summary cut to 240 characters (and
// whether there was more), and the payload's references kept only when they are text.
struct EventSummaryRow {
  std::string id;
  std::string project_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  std::optional<std::string> branch_id;
  std::string event_type;
  std::string importance;
  std::string summary;
  uint64_t project_revision = 0;
  int64_t created_at = 0;
  std::optional<std::string> source_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> artifact_id;
  bool longer = false;
};

KIV_ROW_LAYOUT(EventSummaryRow, event_summary_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::session_id, AsUlid>(),
               column<&R::branch_id, AsUlid>(), column<&R::event_type>(), column<&R::importance>(),
               column<&R::summary>("substr(summary,1,240)"), column<&R::project_revision>(),
               column<&R::created_at>(),
               column<&R::source_id>("CASE WHEN json_type(payload_json,'$.source_id')='text' THEN "
                                     "json_extract(payload_json,'$.source_id') END"),
               column<&R::checkpoint_id>("CASE WHEN json_type(payload_json,'$.checkpoint_id')='text' "
                                         "THEN json_extract(payload_json,'$.checkpoint_id') END"),
               column<&R::artifact_id>("CASE WHEN json_type(payload_json,'$.artifact_id')='text' "
                                       "THEN json_extract(payload_json,'$.artifact_id') END"),
               column<&R::longer>("length(summary)>240"));

core::Json optional_json(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

}  // namespace

core::Result<core::Json> event_summary(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& event_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM events WHERE project_id=?1 AND id=?2", event_summary_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, event_id));
  KIV_TRY_ASSIGN(std::optional<EventSummaryRow> found, event_summary_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("event {}", event_id)));
  const EventSummaryRow& e = *found;
  core::Json out = core::Json::object();
  out["id"] = e.id;
  out["project_id"] = e.project_id;
  out["work_item_id"] = optional_json(e.work_item_id);
  out["session_id"] = optional_json(e.session_id);
  out["branch_id"] = optional_json(e.branch_id);
  out["type"] = e.event_type;
  out["importance"] = e.importance;
  out["summary"] = e.longer ? e.summary + "\u2026" : e.summary;
  out["project_revision"] = e.project_revision;
  out["created_at"] = e.created_at;
  out["source_id"] = optional_json(e.source_id);
  out["checkpoint_id"] = optional_json(e.checkpoint_id);
  out["artifact_id"] = optional_json(e.artifact_id);
  return out;
}

core::Json encode_actor_identity() {
  return core::Json{{"agent_id", nullptr}, {"origin", "not_recorded"}, {"identity_verified", false}};
}

}  // namespace kiv::store::events
