/*
 * Fills session_workstreams from the claims, sessions, ownership and catalog tables, all through
 * one connection. A check over the claims runs first, then the sessions are read into memory, and
 * each is resolved to a scope and inserted in turn. Active workstreams are loaded per project and
 * serve both to pick a default and to confirm an owner. The first failure ends the run and is
 * returned; rows already inserted are left for the caller's transaction to undo.
 */
#include "store/schema/session_backfill.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::schema {

using core::workstream::Workstream;
using core::workstream::WorkstreamCatalog;
using core::workstream::WorkstreamState;

namespace {

// The active workstreams of a project's catalog, in external-key order.
core::Result<std::vector<Workstream>> load_active_workstreams(sqlite::Connection& connection,
                                                              const std::string& project_id) {
  // The version only proves that the project has a catalog. Without this test a missing catalog
  // would look like one with no active workstreams, which is a valid, empty result.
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
    KIV_TRY_ASSIGN(Workstream w, core::codec::read_text<Workstream>(stmt.column_text_view(0)));
    list.push_back(std::move(w));
  }
  return list;
}

// Both fields stay empty for a session with no workstream. The revision is set only when the
// workstream came from an ownership row, so a defaulted workstream has an id and no revision.
struct Scope {
  std::optional<std::string> workstream_id;
  std::optional<int64_t> ownership_revision;
};

struct SessionRow {
  std::string id;
  std::string project_id;
  std::optional<std::string> work_item_id;
};

KIV_ROW_LAYOUT(SessionRow, session_row, column<&R::id>(), column<&R::project_id>(),
               column<&R::work_item_id>());

// The workstream that owns a work item, and the revision of that ownership.
struct OwnershipRow {
  std::string workstream_id;
  int64_t revision = 0;
};

KIV_ROW_LAYOUT(OwnershipRow, ownership_row, column<&R::workstream_id>(), column<&R::revision>());

}  // namespace

core::Status backfill_session_workstreams(sqlite::Connection& connection) {
  // One clock reading judges every claim. A claim whose expires_at equals it counts as expired,
  // and one with a null expires_at never expires.
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(
      bool simultaneous,
      connection.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM claims WHERE status='active' AND released_at IS NULL\n"
          "AND (expires_at IS NULL OR expires_at>?1) GROUP BY project_id,work_item_id HAVING count(*)>1)",
          now));
  if (simultaneous) {
    return core::fail(core::Error::claim_conflict(
        "resolve simultaneous claims for one work across branches before upgrading"));
  }

  // Read in full inside the block below, so that the statement is gone before the first insert.
  std::vector<SessionRow> sessions;
  {
    static const std::string kSelect =
        fmt::format("SELECT {} FROM sessions ORDER BY project_id,id", session_row().select_list());
    KIV_TRY_ASSIGN(sqlite::Statement stmt, connection.prepare(kSelect));
    KIV_TRY_ASSIGN(sessions, session_row().read_all(stmt));
  }

  // Filled on a project's first session and reused for its later ones. A project without a catalog
  // fails the run even if its session has no work item.
  std::map<std::string, std::vector<Workstream>> catalogs;
  for (const SessionRow& session : sessions) {
    auto cached = catalogs.find(session.project_id);
    if (cached == catalogs.end()) {
      KIV_TRY_ASSIGN(std::vector<Workstream> list, load_active_workstreams(connection, session.project_id));
      cached = catalogs.emplace(session.project_id, std::move(list)).first;
    }
    const std::vector<Workstream>& catalog = cached->second;

    Scope scope;
    if (session.work_item_id) {
      static const std::string kSelect =
          fmt::format("SELECT {} FROM workstream_ownership WHERE project_id=?1 AND work_item_id=?2",
                      ownership_row().select_list());
      KIV_TRY_ASSIGN(sqlite::Statement stmt,
                     connection.query(kSelect, session.project_id, *session.work_item_id));
      KIV_TRY_ASSIGN(std::optional<OwnershipRow> owner, ownership_row().read_first(stmt));
      // A work item without an owner is an error even when the catalog has a single workstream:
      // the default is for sessions without work.
      if (!owner)
        return core::fail(core::Error::source_conflict("work has no authoritative workstream binding"));
      scope.workstream_id = std::move(owner->workstream_id);
      scope.ownership_revision = owner->revision;
    } else if (catalog.size() == 1) {
      scope.workstream_id = catalog.front().id;
    }

    std::optional<uint64_t> authority_version;
    if (scope.workstream_id) {
      const Workstream* found = nullptr;
      for (const Workstream& w : catalog) {
        if (w.id == *scope.workstream_id) found = &w;
      }
      // The catalog holds active workstreams only, so an owner that is no longer active ends here.
      if (found == nullptr)
        return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::Unavailable));
      authority_version = found->authority_version;
    }
    // SQLite integers are signed 64-bit: 9223372036854775807 passes, one more is refused.
    if (authority_version && *authority_version > static_cast<uint64_t>(INT64_MAX)) {
      return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
    }
    // A session without a workstream still gets its row, with the last three columns null.
    KIV_TRY(connection.execute(
        "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
        "authority_version) VALUES(?1,?2,?3,?4,?5,?6)",
        session.project_id, session.id, session.work_item_id, scope.workstream_id, scope.ownership_revision,
        authority_version));
  }
  return {};
}

}  // namespace kiv::store::schema
