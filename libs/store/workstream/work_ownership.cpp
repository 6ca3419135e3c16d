/*
 * Answers which workstream owns a work item and whether that owner may change. Ownership is a
 * single row lookup; the check for a move first runs one query over sessions, claims and
 * checkpoint events, then looks up the newest journal state of each execution registered for the
 * work. Nothing is written or locked here, so the answer holds only until the next write: a caller
 * that moves work should check and move in one write transaction.
 */
#include "store/workstream/work_ownership.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/time.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/session_status.hpp"
#include "store/sqlite/enum_words.hpp"

namespace kiv::store::workstream {
namespace {

// The newest state an execution's journal records; NotFound "execution <id>" without one.
core::Result<std::string> execution_state(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& execution_id) {
  // The outer optional is empty when the execution has no events, the inner one when the newest
  // event carries no state. Newest goes by project revision, then time, then id: with a
  // registration at revision 4 and a finish at revision 9, the finish decides.
  KIV_TRY_ASSIGN(
      std::optional<std::optional<std::string>> state,
      connection.query_optional_value<std::optional<std::string>>(
          "SELECT json_extract(payload_json,'$.execution.state') FROM events\n"
          "WHERE project_id=?1 AND event_type IN "
          "('execution.registered','execution.starting','execution.running','execution.finished')\n"
          "AND json_extract(payload_json,'$.execution.id')=?2\n"
          "ORDER BY project_revision DESC,created_at DESC,id DESC LIMIT 1",
          project_id, execution_id));
  if (!state) return core::fail(core::Error::not_found("execution " + execution_id));
  // An event without a state is damaged data, so it is reported and not passed over for an older
  // event.
  if (!*state) return core::fail(core::Error::storage("invalid execution journal record"));
  return std::move(**state);
}

}  // namespace

core::Result<WorkOwnership> work_ownership(sqlite::Connection& connection, const std::string& project_id,
                                           const std::string& work_item_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT workstream_id,revision FROM workstream_ownership WHERE project_id=?1 AND "
                       "work_item_id=?2",
                       project_id, work_item_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  // A missing row is an error and not an empty owner, so a caller that gets a value has a real row
  // behind it.
  if (!found) return core::fail(core::Error::source_conflict("work has no authoritative workstream binding"));
  WorkOwnership ownership;
  KIV_TRY_ASSIGN(ownership.workstream_id, row.get<std::string>(0));
  KIV_TRY_ASSIGN(ownership.revision, row.get<int64_t>(1));
  return ownership;
}

core::Status check_work_movable(sqlite::Connection& connection, const std::string& project_id,
                                const std::string& work_item_id) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  using records::SessionStatus;
  // Built once from the shared status words, with ?1 the project, ?2 the work and ?3 the current
  // time. An active session blocks in any case; an incomplete or interrupted one blocks unless a
  // resume event names it or it made a handoff that names a receiving session. A checkpoint blocks
  // until a created or abandoned event carries the id of its started event as attempt_id. The
  // unary plus leaves a value as it is but keeps SQLite from using an index for that term.
  static const std::string kUnfinished = fmt::format(
      "SELECT EXISTS(SELECT 1 FROM sessions s WHERE s.project_id=?1 AND s.work_item_id=?2 AND\n"
      "(s.status='{0}' OR (s.status IN ({1})\n"
      "AND NOT EXISTS(SELECT 1 FROM events r WHERE r.project_id=?1 AND r.event_type='session.resumed'\n"
      "AND json_extract(r.payload_json,'$.from_session_id')=+s.id)\n"
      "AND NOT EXISTS(SELECT 1 FROM events h WHERE +h.project_id=?1 AND h.event_type='work.handoff'\n"
      "AND h.session_id=s.id AND json_extract(h.payload_json,'$.to_session_id') IS NOT NULL))))\n"
      "OR EXISTS(SELECT 1 FROM claims c WHERE c.project_id=?1 AND c.work_item_id=?2 AND {2})\n"
      // The work's sessions first, each seeking its own attempts.
      "OR EXISTS(SELECT 1 FROM sessions s CROSS JOIN events e ON s.id=e.session_id AND "
      "s.project_id=e.project_id\n"
      "WHERE s.project_id=?1 AND s.work_item_id=?2 AND e.event_type='checkpoint.started'\n"
      "AND NOT EXISTS(SELECT 1 FROM events d WHERE d.project_id=?1\n"
      "AND (d.event_type='checkpoint.created' OR d.event_type='checkpoint.abandoned')\n"
      "AND json_extract(d.payload_json,'$.attempt_id')=+e.id))",
      records::session_word(SessionStatus::Active),
      sqlite::quoted_words({SessionStatus::Incomplete, SessionStatus::Interrupted}),
      records::live_claim_condition("?3", "c"));
  KIV_TRY_ASSIGN(bool unfinished, connection.query_value<bool>(kUnfinished, project_id, work_item_id, now));
  if (unfinished) {
    return core::fail(core::Error::invalid_transition(
        "resolve unfinished sessions, claims and pending checkpoint saves before moving work"));
  }
  // The ids are collected first so that this statement is finished before execution_state() runs
  // its own query for each of them.
  std::vector<std::string> executions;
  {
    // The equality narrows the wider list to registration events, so an execution is tied to the
    // work by the work item id in its registration.
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query("SELECT json_extract(payload_json,'$.execution.id') FROM events\n"
                                    "WHERE project_id=?1 AND event_type IN ('execution.registered',"
                                    "'execution.starting','execution.running','execution.finished') AND "
                                    "event_type='execution.registered' AND "
                                    "json_extract(payload_json,'$.execution.work_item_id')=?2",
                                    project_id, work_item_id));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, rows.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
      executions.push_back(std::move(id));
    }
  }
  for (const std::string& id : executions) {
    KIV_TRY_ASSIGN(std::string state, execution_state(connection, project_id, id));
    // Only these two words count as finished. A state this code does not know blocks the move, as
    // does an execution whose state cannot be read.
    if (state != "succeeded" && state != "failed") {
      return core::fail(core::Error::invalid_transition(
          "resolve registered, running or unknown executions before moving work"));
    }
  }
  return {};
}

}  // namespace kiv::store::workstream
