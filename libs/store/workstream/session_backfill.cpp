/*
 * Writes one session_workstreams row for each stored session, recording the workstream it belongs
 * to, the ownership revision and the workstream's authority version. It first refuses to start
 * while one work item has several live claims, then loads the sessions and resolves them one by
 * one against the ownership table and the project's active workstreams. Catalogs and ownership
 * rows must therefore be in place before it runs. The first failure ends the run and leaves
 * earlier inserts to the caller's transaction.
 */
#include "store/workstream/session_backfill.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "store/workstream/workstream.hpp"

namespace kiv::store::workstream {

namespace {

core::Error workstream_error(core::WorkstreamErrorKind kind) {
  return core::Error::from_workstream(core::WorkstreamError::of(kind));
}

// The active workstreams of a project's catalog, in external-key order.
core::Result<std::vector<Workstream>> load_active_workstreams(sqlite::Connection& connection,
                                                              const std::string& project_id) {
  // The version is read only to tell a project without a catalog, which is NotFound, from a
  // catalog without active workstreams, which gives an empty list.
  KIV_TRY_ASSIGN(std::optional<int64_t> version,
                 connection.query_optional_value<int64_t>(
                     "SELECT version FROM workstream_catalogs WHERE project_id=?1", project_id));
  if (!version) return core::fail(core::Error::not_found("workstream catalog"));
  KIV_TRY_ASSIGN(
      sqlite::Statement stmt,
      connection.query(
          "SELECT payload_json FROM workstreams WHERE project_id=?1 AND active=1 ORDER BY external_key",
          project_id));
  std::vector<Workstream> list;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    KIV_TRY_ASSIGN(Workstream w, core::codec::workstream_from_text(stmt.column_text_view(0)));
    list.push_back(std::move(w));
  }
  return list;
}

// Both fields stay empty when no workstream can be determined. The revision is set only when an
// ownership row named the workstream, not when it was the project's single active one.
struct Scope {
  std::optional<std::string> workstream_id;
  std::optional<int64_t> ownership_revision;
};

}  // namespace

core::Status backfill_session_workstreams(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // A claim counts as live while it is active, unreleased and not expired; one without an expiry
  // does not run out, and one that expires exactly at `now` no longer counts. Two live claims on
  // the same work of the same project stop the backfill before anything is written.
  KIV_TRY_ASSIGN(bool simultaneous,
                 connection.query_value<bool>(
                     "SELECT EXISTS(SELECT 1 FROM claims WHERE status='active' AND released_at IS NULL\n"
                     "AND (expires_at IS NULL OR expires_at>?1) GROUP BY project_id,work_item_id HAVING count(*)>1)",
                     now));
  if (simultaneous) {
    return core::fail(
        core::Error::claim_conflict("resolve simultaneous claims for one work across branches before upgrading"));
  }

  struct SessionRow {
    std::string id;
    std::string project_id;
    std::optional<std::string> work_item_id;
  };
  // The sessions are read to the end inside their own block, so the read statement is gone before
  // the loop below queries and inserts on the same connection.
  std::vector<SessionRow> sessions;
  {
    KIV_TRY_ASSIGN(
        sqlite::Statement stmt,
        connection.prepare("SELECT id,project_id,work_item_id FROM sessions ORDER BY project_id,id"));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      SessionRow s;
      KIV_TRY_ASSIGN(s.id, stmt.get_text(0));
      KIV_TRY_ASSIGN(s.project_id, stmt.get_text(1));
      KIV_TRY_ASSIGN(s.work_item_id, stmt.get_optional_text(2));
      sessions.push_back(std::move(s));
    }
  }

  // Active workstreams by project, loaded when the first session of a project comes up. A project
  // with sessions but no catalog fails the whole backfill here.
  std::map<std::string, std::vector<Workstream>> catalogs;
  for (const SessionRow& session : sessions) {
    auto cached = catalogs.find(session.project_id);
    if (cached == catalogs.end()) {
      KIV_TRY_ASSIGN(std::vector<Workstream> list, load_active_workstreams(connection, session.project_id));
      cached = catalogs.emplace(session.project_id, std::move(list)).first;
    }
    const std::vector<Workstream>& catalog = cached->second;

    Scope scope;
    // A session with work takes the owner of that work, and a missing ownership row is an error
    // even if the project has a single workstream.
    if (session.work_item_id) {
      KIV_TRY_ASSIGN(
          sqlite::Statement stmt,
          connection.query("SELECT workstream_id,revision FROM workstream_ownership WHERE project_id=?1 AND "
                           "work_item_id=?2",
                           session.project_id, *session.work_item_id));
      KIV_TRY_ASSIGN(bool row, stmt.step());
      if (!row) return core::fail(core::Error::source_conflict("work has no authoritative workstream binding"));
      KIV_TRY_ASSIGN(scope.workstream_id, stmt.get_text(0));
      KIV_TRY_ASSIGN(scope.ownership_revision, stmt.get_int64(1));
    } else if (catalog.size() == 1) {
      // Without work the choice is clear only when exactly one workstream is active. With none, or
      // with two, the scope stays empty and the session is still recorded.
      scope.workstream_id = catalog.front().id;
    }

    std::optional<uint64_t> authority_version;
    if (scope.workstream_id) {
      // The list holds active workstreams only, so work owned by an archived one ends as
      // Unavailable.
      const Workstream* found = nullptr;
      for (const Workstream& w : catalog) {
        if (w.id == *scope.workstream_id) found = &w;
      }
      if (found == nullptr) return core::fail(workstream_error(core::WorkstreamErrorKind::Unavailable));
      authority_version = found->authority_version;
    }
    // SQLite integers are signed 64-bit, so an unsigned version above 9223372036854775807 has no
    // stored form.
    if (authority_version && *authority_version > static_cast<uint64_t>(INT64_MAX)) {
      return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
    }
    KIV_TRY(connection.execute(
        "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
        "authority_version) VALUES(?1,?2,?3,?4,?5,?6)",
        session.project_id, session.id, session.work_item_id, scope.workstream_id, scope.ownership_revision,
        authority_version));
  }
  return {};
}

}  // namespace kiv::store::workstream
