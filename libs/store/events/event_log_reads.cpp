/*
 * Answers questions about sessions and events by querying the event log and its neighbouring
 * tables. For recovery, the newest matching event supplies a revision or checkpoint id, which is
 * then checked against the session record before it is returned. Stored data that contradicts
 * itself is reported as an error instead of being skipped in favour of an older row. Event
 * summaries take a separate path through their own row layout, which does the cutting and
 * filtering in SQL.
 */
#include "store/events/event_log_reads.hpp"

#include <fmt/format.h>

#include <tuple>

#include "core/codec/record.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::events {
namespace {

core::Error binding_mismatch() {
  return core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::BindingMismatch));
}

// The three values session_workstream_scope compares. They stay optional so that an unset column
// can be told apart from a set one.
struct WorkstreamBinding {
  std::optional<std::string> work_item_id;
  std::optional<std::string> workstream_id;
  std::optional<uint64_t> ownership_revision;
};

// One layout supplies both the select list and the reader, so the order of the columns is kept in
// a single place.
KIV_ROW_LAYOUT(WorkstreamBinding, binding_row, column<&R::work_item_id, AsUlid>(),
               column<&R::workstream_id, AsUlid>(), column<&R::ownership_revision>());

core::Result<WorkstreamBinding> load_binding(sqlite::Connection& connection, const std::string& project_id,
                                             const std::string& session_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM session_workstreams WHERE project_id=?1 AND session_id=?2",
                  binding_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, session_id));
  KIV_TRY_ASSIGN(std::optional<WorkstreamBinding> found, binding_row().read_first(row));
  // A session without a binding row is treated as damaged storage, not as NotFound: callers ask
  // about sessions that are expected to have one.
  if (!found) return core::fail(core::Error::storage("session workstream binding is missing"));
  return std::move(*found);
}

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

// The order here is the order of the selected columns. A reference that is missing or not text
// becomes NULL through the CASE without an ELSE, so {"source_id":7} reads as absent while
// {"checkpoint_id":"c"} is kept, with no test that it is a ULID. SQLite counts characters, not
// bytes, in substr and length on text, so the cut does not split a UTF-8 sequence.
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

// Absent values become an explicit null, so the summary object has the same keys for every event.
core::Json optional_json(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

}  // namespace

core::Status session_workstream_scope(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& session_a, const std::string& session_b) {
  KIV_TRY_ASSIGN(WorkstreamBinding a, load_binding(connection, project_id, session_a));
  KIV_TRY_ASSIGN(WorkstreamBinding b, load_binding(connection, project_id, session_b));
  // Two sessions without a workstream do not match, although their empty optionals would compare
  // equal; hence the separate tests for presence. Work item and ownership revision, in contrast,
  // may be absent on both sides.
  if (!a.workstream_id || !b.workstream_id || a.workstream_id != b.workstream_id ||
      a.work_item_id != b.work_item_id || a.ownership_revision != b.ownership_revision) {
    return core::fail(binding_mismatch());
  }
  return {};
}

core::Result<std::optional<std::string>> resumed_successor_session(sqlite::Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id) {
  // Here the event belongs to the successor, and the payload names the session it resumed from. If
  // several sessions resumed the same one, the highest project revision wins, then the greatest
  // id.
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT session_id FROM events WHERE project_id=?1 AND event_type='session.resumed' "
                       "AND json_extract(payload_json,'$.from_session_id')=?2 "
                       "ORDER BY project_revision DESC,id DESC LIMIT 1",
                       project_id, session_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string successor, row.get_ulid(0));
  return std::optional<std::string>(std::move(successor));
}

core::Result<uint64_t> session_recovery_revision(sqlite::Connection& connection,
                                                 const std::string& project_id,
                                                 const sessions::SessionRecord& session) {
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT json_extract(payload_json,'$.recovery_after_revision') FROM events "
                                  "WHERE project_id=?1 AND session_id=?2 AND event_type='session.resumed' "
                                  "ORDER BY project_revision DESC,id DESC LIMIT 1",
                                  project_id, session.id));
  KIV_TRY_ASSIGN(bool found, row.step());
  // Without a resume event, or when the newest one lacks the key (json_extract gives NULL),
  // recovery starts where the session itself started.
  if (!found || row.is_null(0)) return session.start_project_revision;
  auto value = row.get_int64(0);
  // A resume can move the recovery point back but not past the session's start. With a start of 7,
  // a stored 5 is returned and a stored 9 is an error; a value that cannot be read as an integer
  // is an error too. The sign is tested before the cast, which would turn -1 into a huge number.
  if (!value || *value < 0 || static_cast<uint64_t>(*value) > session.start_project_revision) {
    return core::fail(core::Error::storage("invalid session recovery revision"));
  }
  return static_cast<uint64_t>(*value);
}

// Picks the greatest by project revision, then creation time, then id. Revision 15 created at 100
// therefore beats revision 12 created at 900.
sessions::CheckpointRecord recovery_checkpoint_candidates(sessions::CheckpointRecord best,
                                                          std::optional<sessions::CheckpointRecord> second,
                                                          std::optional<sessions::CheckpointRecord> third) {
  // Canonical ULID texts order as their 128-bit values do.
  auto key = [](const sessions::CheckpointRecord& c) {
    return std::make_tuple(c.project_revision, c.created_at, core::ulid::canonical(c.id));
  };
  for (auto* candidate : {&second, &third}) {
    // With >= a later argument replaces an equal earlier one; changing it to > would reverse the
    // outcome of ties.
    if (*candidate && key(**candidate) >= key(best)) best = std::move(**candidate);
  }
  return best;
}

// Looks in three places: the session's own last checkpoint, the one named by its newest handoff
// event, and, if neither exists, the newest checkpoint of a comparable session that is no longer
// active. The handoff is validated even when an own checkpoint exists, so a broken handoff fails
// the whole call.
core::Result<std::optional<sessions::CheckpointRecord>> find_session_recovery_checkpoint(
    sqlite::Connection& connection, const std::string& project_id, const sessions::SessionRecord& session) {
  std::optional<sessions::CheckpointRecord> own;
  if (session.last_checkpoint_id) {
    KIV_TRY_ASSIGN(sessions::CheckpointRecord c,
                   sessions::get_checkpoint(connection, project_id, *session.last_checkpoint_id));
    if (c.session_id != session.id) return core::fail(core::Error::storage("checkpoint ownership mismatch"));
    own = std::move(c);
  }

  std::optional<sessions::CheckpointRecord> inherited;
  {
    // The unary plus keeps SQLite from using an index on project_revision to satisfy this
    // ordering; the sort result is the same without it.
    KIV_TRY_ASSIGN(
        sqlite::Statement handoff,
        connection.query("SELECT json_extract(payload_json,'$.checkpoint_id') FROM events WHERE "
                         "project_id=?1 AND session_id=?2 AND event_type='session.handoff_received' "
                         "ORDER BY +project_revision DESC,created_at DESC,id DESC LIMIT 1",
                         project_id, session.id));
    KIV_TRY_ASSIGN(bool has_handoff, handoff.step());
    std::optional<std::string> handed;
    if (has_handoff) {
      KIV_TRY_ASSIGN(handed, handoff.get_optional_text(0));
    }
    if (handed) {
      // The id comes from a JSON payload, so its form is checked before it is canonicalised.
      // Malformed text is reported as a Storage error, since it was read from the log and not
      // given by the caller.
      if (auto valid = core::codec::check_ulid_text(*handed); !valid) {
        return core::fail(core::Error::storage(valid.error().text));
      }
      KIV_TRY_ASSIGN(sessions::CheckpointRecord c,
                     sessions::get_checkpoint(connection, project_id, core::ulid::canonical(*handed)));
      KIV_TRY_ASSIGN(sessions::SessionRecord saver,
                     sessions::get_session(connection, project_id, c.session_id));
      // Sharing a workstream is necessary but not sufficient: the next test also demands a
      // different saver with the same work item and branch. A scope mismatch keeps its workstream
      // error, while the others become Storage errors.
      KIV_TRY(session_workstream_scope(connection, project_id, saver.id, session.id));
      if (saver.id == session.id || saver.work_item_id != session.work_item_id ||
          saver.branch_id != session.branch_id) {
        return core::fail(core::Error::storage("inherited checkpoint work/branch mismatch"));
      }
      inherited = std::move(c);
    }
  }

  // The newer of the two wins, so an own checkpoint at revision 12 gives way to an inherited one
  // at 15.
  if (own) return std::optional(recovery_checkpoint_candidates(std::move(*own), std::move(inherited)));
  if (inherited) return inherited;

  // The fallback matches on the work item, so a session without one has nothing to fall back on;
  // that is an empty result, not an error.
  if (!session.work_item_id) return std::optional<sessions::CheckpointRecord>{};
  // `IS ?3` lets a session without a branch match others without one, which `=` would not, as NULL
  // = NULL is not true in SQL. The join to `origin` (this session's own binding) admits only
  // sessions with the same workstream and ownership revision.
  KIV_TRY_ASSIGN(
      std::optional<std::string> fallback,
      connection.query_optional_value<std::string>(
          "SELECT c.id FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
          "JOIN session_workstreams sw ON sw.project_id=s.project_id AND sw.session_id=s.id "
          "JOIN session_workstreams origin ON origin.project_id=s.project_id AND origin.session_id=?4 "
          "AND origin.workstream_id=sw.workstream_id AND origin.ownership_revision=sw.ownership_revision "
          "WHERE s.project_id=?1 AND s.work_item_id=?2 AND s.branch_id IS ?3 AND s.status<>'active' "
          "ORDER BY c.project_revision DESC,c.created_at DESC,c.id DESC LIMIT 1",
          project_id, *session.work_item_id, session.branch_id, session.id));
  if (!fallback) return std::optional<sessions::CheckpointRecord>{};
  KIV_TRY_ASSIGN(sessions::CheckpointRecord c, sessions::get_checkpoint(connection, project_id, *fallback));
  return std::optional<sessions::CheckpointRecord>(std::move(c));
}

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
  // The ellipsis comes on top of the 240 characters, so a shortened summary has 241.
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
