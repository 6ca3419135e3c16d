/*
 * Checks an event's references against the project's tables before the event is stored.
 * check_event_binding first merges the session's work item and branch into the event, then
 * verifies the merged ids, so callers must use the event as it stands afterwards.
 * check_event_object_refs covers ids inside the payload and changes nothing. Both rely on
 * object_exists, which picks a fixed SQL text by table name.
 */
#include "store/events/event_binding.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/event_payload/validation.hpp"
#include "core/text.hpp"
#include "store/records/session_record.hpp"

namespace kiv::store::events {
namespace {

// Statement texts per table, so that table names are program constants.
std::string_view exists_statement(std::string_view table) {
  if (table == "work_items") return "SELECT EXISTS(SELECT 1 FROM work_items WHERE project_id=?1 AND id=?2)";
  if (table == "branches") return "SELECT EXISTS(SELECT 1 FROM branches WHERE project_id=?1 AND id=?2)";
  if (table == "sources") return "SELECT EXISTS(SELECT 1 FROM sources WHERE project_id=?1 AND id=?2)";
  if (table == "artifacts") return "SELECT EXISTS(SELECT 1 FROM artifacts WHERE project_id=?1 AND id=?2)";
  if (table == "evidence") return "SELECT EXISTS(SELECT 1 FROM evidence WHERE project_id=?1 AND id=?2)";
  if (table == "sessions") return "SELECT EXISTS(SELECT 1 FROM sessions WHERE project_id=?1 AND id=?2)";
  if (table == "claims") return "SELECT EXISTS(SELECT 1 FROM claims WHERE project_id=?1 AND id=?2)";
  if (table == "events") return "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND id=?2)";
  // Checkpoints carry no project column; they belong to the project of their session.
  if (table == "checkpoints") {
    // Keeps the project as ?1 and the object as ?2 like the other texts, so object_exists can bind
    // the same pair whichever table is asked for.
    return "SELECT EXISTS(SELECT 1 FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
           "WHERE s.project_id=?1 AND c.id=?2)";
  }
  // An empty text marks an unknown table; object_exists turns it into a Storage error instead of
  // running it.
  return {};
}

}  // namespace

// Separates two failures: an unlisted table is a Storage error, whereas an absent object, or one
// of another project, is NotFound. A new table needs its own line in exists_statement before it
// can be tested here.
core::Status object_exists(sqlite::Connection& connection, std::string_view table,
                           const std::string& project_id, const std::string& object_id) {
  const std::string_view sql = exists_statement(table);
  if (sql.empty())
    return core::fail(core::Error::storage(fmt::format("no existence test for table {}", table)));
  KIV_TRY_ASSIGN(bool exists, connection.query_value<bool>(sql, project_id, object_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("{} {}", table, object_id)));
  return {};
}

core::Status check_event_binding(sqlite::Connection& connection, const std::string& project_id,
                                 NewEvent& event, bool strict) {
  if (event.session_id) {
    KIV_TRY_ASSIGN(records::SessionRecord session,
                   records::get_session(connection, project_id, *event.session_id));
    if (strict) KIV_TRY(records::require_session_active(session));
    // A session without a work item imposes none: the event keeps the one it names, which is then
    // tested for existence below.
    if (session.work_item_id) {
      if (event.work_item_id && *event.work_item_id != *session.work_item_id) {
        return core::fail(core::Error::invalid_input("event work conflicts with its session binding"));
      }
      event.work_item_id = session.work_item_id;
    }
    if (event.branch_id) {
      // Stricter than the work item rule: if the session has no branch, an event that names one is
      // refused, because an empty optional differs from a set one.
      if (session.branch_id != event.branch_id) {
        return core::fail(core::Error::invalid_input("event branch conflicts with its session binding"));
      }
    } else {
      event.branch_id = session.branch_id;
    }
  }
  // These tests follow the merge, so ids inherited from the session are verified as well as those
  // the caller gave.
  if (event.work_item_id) KIV_TRY(object_exists(connection, "work_items", project_id, *event.work_item_id));
  if (event.branch_id) {
    KIV_TRY(object_exists(connection, "branches", project_id, *event.branch_id));
    if (strict) KIV_TRY(records::require_active_branch(connection, project_id, event.branch_id));
  }
  // Applies in both modes, strict or lenient.
  if (core::text::is_blank(event.event_type) || !event.payload.is_object() ||
      !core::event_payload::is_event_importance(event.importance)) {
    return core::fail(core::Error::invalid_input("event requires type, object payload and valid importance"));
  }
  return {};
}

core::Status check_event_object_refs(sqlite::Connection& connection, const std::string& project_id,
                                     const NewEvent& event) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRefs = {{
      {"source_id", "sources"},
      {"artifact_id", "artifacts"},
      {"checkpoint_id", "checkpoints"},
      {"evidence_id", "evidence"},
  }};
  // A payload that is not an object has no keys to look up and passes here; check_event_binding is
  // the one that refuses it.
  if (!event.payload.is_object()) return {};
  for (const auto& [key, table] : kRefs) {
    auto it = event.payload.find(std::string(key));
    // Just an absent key is skipped. A key that is present with null, a number or malformed text
    // leaves `id` empty and fails below.
    if (it == event.payload.end()) continue;
    std::optional<std::string> id;
    if (it->is_string() && core::ulid::is_valid(it->get_ref<const std::string&>())) {
      // The lookup uses the canonical form, so a lower-case ULID finds its object; the payload
      // keeps the caller's spelling.
      id = core::ulid::canonical(it->get_ref<const std::string&>());
    }
    if (!id) return core::fail(core::Error::invalid_input("generic event reference must be an object ID"));
    KIV_TRY(object_exists(connection, table, project_id, *id));
  }
  return {};
}

}  // namespace kiv::store::events
