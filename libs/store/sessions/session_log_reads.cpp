/*
 * Reconstructs a session's recovery state from the event log, the checkpoints and the workstream
 * bindings, using only SELECTs on the caller's connection. The longest path,
 * find_session_recovery_checkpoint, tries the session's own checkpoint and the one handed to it,
 * and turns to a search of other sessions' checkpoints only when both are absent. A handed
 * checkpoint has to pass session_workstream_scope first. Stored data that contradicts itself ends
 * the read with an error and does not fall through to the next source.
 */
#include "store/sessions/session_log_reads.hpp"

#include <fmt/format.h>

#include <tuple>

#include "core/ulid.hpp"
#include "store/sessions/session_payload_values.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::sessions {
namespace {

core::Error binding_mismatch() {
  return core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::BindingMismatch));
}

// All three values can be absent, so a binding row may exist without naming a workstream;
// session_workstream_scope has to test for that itself.
struct WorkstreamBinding {
  std::optional<std::string> work_item_id;
  std::optional<std::string> workstream_id;
  std::optional<uint64_t> ownership_revision;
};

KIV_ROW_LAYOUT(WorkstreamBinding, binding_row, column<&R::work_item_id, AsUlid>(),
               column<&R::workstream_id, AsUlid>(), column<&R::ownership_revision>());

// A session without a binding row is a storage error here, which keeps it apart from a row whose
// workstream is null.
core::Result<WorkstreamBinding> load_binding(sqlite::Connection& connection, const std::string& project_id,
                                             const std::string& session_id) {
  // Built once, on the first call; the column list comes from the same layout that reads the row,
  // so the two stay in step.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM session_workstreams WHERE project_id=?1 AND session_id=?2",
                  binding_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, session_id));
  KIV_TRY_ASSIGN(std::optional<WorkstreamBinding> found, binding_row().read_first(row));
  if (!found) return core::fail(core::Error::storage("session workstream binding is missing"));
  return std::move(*found);
}

}  // namespace

core::Status session_workstream_scope(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& session_a, const std::string& session_b) {
  KIV_TRY_ASSIGN(WorkstreamBinding a, load_binding(connection, project_id, session_a));
  KIV_TRY_ASSIGN(WorkstreamBinding b, load_binding(connection, project_id, session_b));
  // The presence tests come first because two empty optionals compare equal: without them, two
  // sessions with no workstream would count as sharing one. Absent work items or revisions on both
  // sides do match. The same workstream at ownership revisions 3 and 4 is a mismatch.
  if (!a.workstream_id || !b.workstream_id || a.workstream_id != b.workstream_id ||
      a.work_item_id != b.work_item_id || a.ownership_revision != b.ownership_revision) {
    return core::fail(binding_mismatch());
  }
  return {};
}

// The resumption event is stored under the successor's session id and names its predecessor in the
// payload, so the search goes by payload and returns the row's own session. If a session was
// resumed at project revisions 8 and 12, the successor from 12 is returned. No resumption gives an
// empty optional, not an error.
core::Result<std::optional<std::string>> resumed_successor_session(sqlite::Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id) {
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

// Here the session is the one doing the resuming, so its own latest session.resumed event is read.
core::Result<uint64_t> session_recovery_revision(sqlite::Connection& connection,
                                                 const std::string& project_id,
                                                 const SessionRecord& session) {
  // The unary plus on project_id keeps SQLite from using that term with an index, leaving the
  // choice to the other conditions.
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT json_extract(payload_json,'$.recovery_after_revision') FROM events "
                                  "WHERE +project_id=?1 AND session_id=?2 AND event_type='session.resumed' "
                                  "ORDER BY project_revision DESC,id DESC LIMIT 1",
                                  project_id, session.id));
  KIV_TRY_ASSIGN(bool found, row.step());
  // A missing event, a missing payload member and a JSON null all end here, since json_extract
  // yields SQL NULL for the last two.
  if (!found || row.is_null(0)) return session.start_project_revision;
  auto value = row.get_int64(0);
  // The accepted range is 0 up to and including the start revision: with a start of 7, 7 passes
  // and 8 fails. The sign is tested before the cast because a negative number would turn into a
  // huge unsigned one.
  if (!value || *value < 0 || static_cast<uint64_t>(*value) > session.start_project_revision) {
    return core::fail(core::Error::storage("invalid session recovery revision"));
  }
  return static_cast<uint64_t>(*value);
}

// Takes its arguments by value and moves the winner out, so no record is copied while choosing.
CheckpointRecord recovery_checkpoint_candidates(CheckpointRecord best, std::optional<CheckpointRecord> second,
                                                std::optional<CheckpointRecord> third) {
  // Canonical ULID texts order as their 128-bit values do.
  auto key = [](const CheckpointRecord& c) {
    // Tuples compare left to right, so creation time matters only within one project revision and
    // the id only when both are equal.
    return std::make_tuple(c.project_revision, c.created_at, core::ulid::canonical(c.id));
  };
  for (auto* candidate : {&second, &third}) {
    // The key of best is computed anew each round, so third meets the winner of the first
    // comparison. From (7, 100), a second at (7, 120) takes over and a third at (6, 900) then
    // loses on revision.
    if (*candidate && key(**candidate) >= key(best)) best = std::move(**candidate);
  }
  return best;
}

// Returns an empty optional when no source has a checkpoint; a failed lookup or check on the way
// is returned as an error.
core::Result<std::optional<CheckpointRecord>> find_session_recovery_checkpoint(sqlite::Connection& connection,
                                                                               const std::string& project_id,
                                                                               const SessionRecord& session) {
  std::optional<CheckpointRecord> own;
  if (session.last_checkpoint_id) {
    KIV_TRY_ASSIGN(CheckpointRecord c, get_checkpoint(connection, project_id, *session.last_checkpoint_id));
    // The lookup goes by project and id alone, so the checkpoint's owner still has to be compared
    // with this session.
    if (c.session_id != session.id) return core::fail(core::Error::storage("checkpoint ownership mismatch"));
    own = std::move(c);
  }

  std::optional<CheckpointRecord> inherited;
  {
    // Only the latest handoff counts. The plus signs keep project_id and project_revision from
    // steering SQLite's index choice.
    KIV_TRY_ASSIGN(
        sqlite::Statement handoff,
        connection.query("SELECT json_extract(payload_json,'$.checkpoint_id') FROM events WHERE "
                         "+project_id=?1 AND session_id=?2 AND event_type='session.handoff_received' "
                         "ORDER BY +project_revision DESC,created_at DESC,id DESC LIMIT 1",
                         project_id, session.id));
    KIV_TRY_ASSIGN(bool has_handoff, handoff.step());
    std::optional<std::string> handed;
    // A handoff whose checkpoint_id is null leaves handed empty and is treated like no handoff at
    // all.
    if (has_handoff) {
      KIV_TRY_ASSIGN(handed, handoff.get_optional_text(0));
    }
    if (handed) {
      // The id comes out of a JSON payload, so its form is checked before it is made canonical for
      // the lookup.
      if (auto valid = core::ulid::check_ulid_text(*handed); !valid) {
        return core::fail(core::Error::storage(valid.error().text));
      }
      KIV_TRY_ASSIGN(CheckpointRecord c,
                     get_checkpoint(connection, project_id, core::ulid::canonical(*handed)));
      KIV_TRY_ASSIGN(SessionRecord saver, get_session(connection, project_id, c.session_id));
      // Runs before the comparison below, so differing workstreams surface as BindingMismatch and
      // only a work item, branch or same-session conflict becomes the storage error.
      KIV_TRY(session_workstream_scope(connection, project_id, saver.id, session.id));
      // The saver must be a different session on the same work item and branch; two absent
      // branches count as the same.
      if (saver.id == session.id || saver.work_item_id != session.work_item_id ||
          saver.branch_id != session.branch_id) {
        return core::fail(core::Error::storage("inherited checkpoint work/branch mismatch"));
      }
      inherited = std::move(c);
    }
  }

  // The inherited checkpoint goes in second, so it wins over the own one on an equal key.
  if (own) return std::optional(recovery_checkpoint_candidates(std::move(*own), std::move(inherited)));
  if (inherited) return inherited;

  // The fallback search matches on the work item, so a session without one has nothing to search
  // by.
  if (!session.work_item_id) return std::optional<CheckpointRecord>{};
  // Here sw is the saver's binding and origin is this session's. Plain equality on workstream and
  // revision drops rows where either is null, while IS lets a null branch match a null branch.
  // Sessions that are still active are left out, and the newest remaining checkpoint wins.
  static const std::string kFallback = fmt::format(
      "SELECT c.id FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
      "JOIN session_workstreams sw ON sw.project_id=s.project_id AND sw.session_id=s.id "
      "JOIN session_workstreams origin ON origin.project_id=s.project_id AND origin.session_id=?4 "
      "AND origin.workstream_id=sw.workstream_id AND origin.ownership_revision=sw.ownership_revision "
      "WHERE s.project_id=?1 AND s.work_item_id=?2 AND s.branch_id IS ?3 AND s.status<>'{}' "
      "ORDER BY c.project_revision DESC,c.created_at DESC,c.id DESC LIMIT 1",
      session_word(SessionStatus::Active));
  KIV_TRY_ASSIGN(std::optional<std::string> fallback,
                 connection.query_optional_value<std::string>(kFallback, project_id, *session.work_item_id,
                                                              session.branch_id, session.id));
  if (!fallback) return std::optional<CheckpointRecord>{};
  KIV_TRY_ASSIGN(CheckpointRecord c, get_checkpoint(connection, project_id, *fallback));
  return std::optional<CheckpointRecord>(std::move(c));
}

}  // namespace kiv::store::sessions
