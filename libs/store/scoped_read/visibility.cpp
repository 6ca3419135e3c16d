/*
 * Fills the temporary table of (kind, id) pairs that scoped queries filter on, and answers
 * questions about it. build_visibility creates the table, then either admits a legacy project by
 * project_id or derives one workstream's share in steps. The steps build on each other: owned work
 * and bound sessions come first, the scope tests use the work keys gathered from them, artifacts
 * and recorded evidence follow events, and edges follow the visible keys. Moving a step ahead of
 * one it reads from would leave rows out without any error.
 */
#include "store/scoped_read/visibility.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "core/codec/record.hpp"
#include "store/opening/store_open.hpp"
#include "store/search/search_index.hpp"

namespace kiv::store::scoped_read {

namespace {

// Every kind of a legacy project's objects that carries its own project_id.
constexpr std::array<std::string_view, 12> kProjectTables = {
    "goals",   "plans", "rules",    "work_items", "decisions", "evidence",
    "sources", "edges", "sessions", "events",     "artifacts", "branches"};

// The same word serves as the stored kind and as the table name, so a kind is spelled exactly like
// its table. The inserts are plain, so this must run on a freshly created visibility table: a pair
// already present would break the primary key.
core::Status fill_legacy(sqlite::Connection& c, const std::string& project_id) {
  for (std::string_view table : kProjectTables) {
    // The table names are the fixed list above; only the project id is a value.
    KIV_TRY(c.execute(
        fmt::format("INSERT INTO temp.kiv_read_visibility SELECT '{0}',id FROM {0} WHERE project_id=?1",
                    table),
        project_id));
  }
  // Checkpoints are reached through their session, which supplies the project.
  KIV_TRY(c.execute(
      "INSERT INTO temp.kiv_read_visibility SELECT 'checkpoints',c.id FROM checkpoints c JOIN sessions s ON "
      "s.id=c.session_id WHERE s.project_id=?1",
      project_id));
  return {};
}

// The rows of a two-text-column statement, read whole before anything is inserted.
core::Result<std::vector<std::pair<std::string, std::string>>> text_pairs(sqlite::Connection& c,
                                                                          const std::string& sql,
                                                                          const std::string& project_id) {
  // Any failure while stepping or reading a column ends the whole call with that error; a partial
  // list is never returned.
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(sql, project_id));
  std::vector<std::pair<std::string, std::string>> list;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string value, rows.get<std::string>(1));
    list.emplace_back(std::move(id), std::move(value));
  }
  return list;
}

// Most inserts here are plain and rely on their SELECT giving each id once; OR IGNORE appears
// where an id may come up again.
core::Status fill_workstream(sqlite::Connection& c, const std::string& project_id,
                             const core::workstream::Workstream& workstream) {
  const std::string& ws = workstream.id;
  KIV_TRY(c.execute(
      "INSERT INTO temp.kiv_read_visibility SELECT 'work_items',work_item_id FROM workstream_ownership WHERE "
      "project_id=?1 AND workstream_id=?2",
      project_id, ws));
  KIV_TRY(c.execute(
      "INSERT INTO temp.kiv_read_visibility SELECT 'sessions',session_id FROM session_workstreams WHERE "
      "project_id=?1 AND workstream_id=?2",
      project_id, ws));
  // Takes no parameters: the session rows inserted just above already restrict it to this project
  // and workstream. It must therefore run after them.
  static const std::string kCheckpoints =
      "INSERT INTO temp.kiv_read_visibility SELECT 'checkpoints',c.id FROM checkpoints c WHERE " +
      visibility_clause("sessions", "c.session_id");
  KIV_TRY(c.execute(kCheckpoints));

  // Scope lists name external keys rather than row ids, so the visible work is translated into
  // keys once and kept for the plan, decision and evidence tests below. The inner block ends the
  // reading statement before the table is written to again.
  std::set<std::string> work_keys;
  {
    static const std::string kWorkKeys = "SELECT external_key FROM work_items w WHERE w.project_id=?1 AND " +
                                         visibility_clause("work_items", "w.id");
    KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kWorkKeys, project_id));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, rows.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string key, rows.get<std::string>(0));
      work_keys.insert(std::move(key));
    }
  }
  // The set drops repeated goal keys. A key listed twice would otherwise insert the same goal row
  // twice and fail on the primary key.
  const std::set<std::string> goal_keys(workstream.goal_keys.begin(), workstream.goal_keys.end());
  // A goal key with no matching row inserts nothing and is not an error. It stays in goal_keys,
  // though, and still counts when scopes are tested for coverage.
  for (const std::string& key : goal_keys) {
    KIV_TRY(
        c.execute("INSERT INTO temp.kiv_read_visibility SELECT 'goals',id FROM goals WHERE project_id=?1 AND "
                  "external_key=?2",
                  project_id, key));
  }
  KIV_TRY(c.execute("INSERT INTO temp.kiv_read_visibility SELECT 'rules',id FROM rules WHERE project_id=?1",
                    project_id));

  // The scope list sits inside each row's JSON payload, so it is extracted as text here and
  // decoded below; only the path differs between the two kinds.
  static const std::array<std::pair<const char*, const char*>, 2> kScoped = {
      {{"plans", "SELECT id,json_extract(payload_json,'$.scope') FROM plans WHERE project_id=?1"},
       {"decisions",
        "SELECT id,json_extract(payload_json,'$.affected_keys') FROM decisions WHERE project_id=?1"}}};
  for (const auto& [kind, sql] : kScoped) {
    KIV_TRY_ASSIGN(auto rows, text_pairs(c, sql, project_id));
    for (const auto& [id, scope_text] : rows) {
      // Text that does not decode as a list of strings fails the whole build; the row is not
      // merely skipped.
      KIV_TRY_ASSIGN(std::vector<std::string> scope,
                     core::codec::read_text<std::vector<std::string>>(scope_text));
      if (scope_keys_covered(scope, work_keys, goal_keys)) KIV_TRY(insert_visible(c, kind, id));
    }
  }

  // The key allows one move per work item and revision, and its order suits the lookup of the
  // first move after a given revision.
  KIV_TRY(
      c.exec("CREATE TEMP TABLE kiv_read_moves(work_item_id TEXT NOT NULL,at_revision INTEGER NOT "
             "NULL,from_scope TEXT "
             "NOT NULL,PRIMARY KEY(work_item_id,at_revision)) WITHOUT ROWID;"));
  // One projected event yields a row for each element of its workstream_moves array, and none when
  // the array is absent. This has to be filled before the event insert below looks moves up.
  KIV_TRY(c.execute(
      "INSERT INTO temp.kiv_read_moves SELECT "
      "json_extract(m.value,'$.work_item_id'),e.project_revision,json_extract(m.value,'$.from') FROM events "
      "e,json_each(e.payload_json,'$.workstream_moves') m WHERE e.project_id=?1 AND "
      "e.event_type='source.projected'",
      project_id));
  // Attributes each event to one workstream. A session event goes by its binding for the same work
  // item, where IS also matches NULL with NULL, and does not fall back to ownership when no
  // binding exists. Other work events take the origin of the first later move, or else the present
  // owner. If work moves from A to B at revision 5, an event at 3 finds that move and belongs to
  // A, while events at 5 or 7 find no later move and belong to B. An event with neither session
  // nor work item gives NULL and is left out.
  KIV_TRY(c.execute(
      "INSERT INTO temp.kiv_read_visibility SELECT 'events',e.id FROM events e WHERE e.project_id=?1 AND "
      "e.event_type!='artifact.recorded' AND CASE WHEN e.session_id IS NOT NULL THEN (SELECT b.workstream_id "
      "FROM session_workstreams b WHERE b.project_id=e.project_id AND b.session_id=e.session_id AND "
      "b.work_item_id IS e.work_item_id) WHEN e.work_item_id IS NOT NULL THEN coalesce( (SELECT m.from_scope "
      "FROM temp.kiv_read_moves m WHERE m.work_item_id=e.work_item_id AND m.at_revision>e.project_revision "
      "ORDER BY m.at_revision LIMIT 1), (SELECT o.workstream_id FROM workstream_ownership o WHERE "
      "o.project_id=e.project_id AND o.work_item_id=e.work_item_id)) ELSE NULL END = ?2",
      project_id, ws));

  // An artifact event follows its source event; the order lets a chain of them resolve in one pass.
  {
    std::vector<std::pair<std::string, std::optional<std::string>>> artifact_events;
    {
      KIV_TRY_ASSIGN(sqlite::Statement rows,
                     c.query("SELECT id,json_extract(payload_json,'$.source_event_id') FROM events WHERE "
                             "project_id=?1 AND event_type='artifact.recorded' ORDER BY "
                             "project_revision,created_at,id",
                             project_id));
      for (;;) {
        KIV_TRY_ASSIGN(bool row, rows.step());
        if (!row) break;
        KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
        KIV_TRY_ASSIGN(std::optional<std::string> source, rows.get<std::optional<std::string>>(1));
        artifact_events.emplace_back(std::move(id), std::move(source));
      }
    }
    // The loop reads the same table it fills. If X comes from visible event S, and Y from X, then
    // X is inserted first and Y finds it. A NULL source matches no id, so that event stays out.
    for (const auto& [id, source] : artifact_events) {
      KIV_TRY(c.execute(
          "INSERT OR IGNORE INTO temp.kiv_read_visibility SELECT 'events',?1 WHERE EXISTS(SELECT 1 FROM "
          "temp.kiv_read_visibility WHERE kind='events' AND id=?2)",
          id, source));
    }
  }
  // Needs the finished event set, including the artifact events added by the loop above.
  static const std::string kArtifacts =
      "INSERT INTO temp.kiv_read_visibility SELECT 'artifacts',a.id FROM artifacts a WHERE a.project_id=?1 "
      "AND " +
      visibility_clause("events", "a.source_event_id");
  KIV_TRY(c.execute(kArtifacts, project_id));
  // Evidence without a source is admitted through the event that recorded it. EXISTS keeps it to
  // one row even when several visible events name the same evidence.
  static const std::string kRecordedEvidence =
      "INSERT INTO temp.kiv_read_visibility SELECT 'evidence',d.id FROM evidence d WHERE d.project_id=?1 AND "
      "d.source_id IS NULL AND EXISTS(SELECT 1 FROM events e WHERE e.project_id=d.project_id AND "
      "e.event_type='evidence.recorded' AND json_extract(e.payload_json,'$.evidence_id')=d.id AND " +
      visibility_clause("events", "e.id") + ")";
  KIV_TRY(c.execute(kRecordedEvidence, project_id));

  {
    // One row of source-derived evidence, held in memory so that the query is finished before the
    // visibility table is consulted and written for each row.
    struct SourceEvidence {
      std::string id;
      std::optional<std::string> work_item_id;
      std::string scope_json;
    };
    std::vector<SourceEvidence> rows;
    {
      KIV_TRY_ASSIGN(
          sqlite::Statement stmt,
          c.query("SELECT id,work_item_id,scope_json FROM evidence WHERE project_id=?1 AND source_id "
                  "IS NOT NULL",
                  project_id));
      for (;;) {
        KIV_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        SourceEvidence e;
        KIV_TRY_ASSIGN(e.id, stmt.get<std::string>(0));
        KIV_TRY_ASSIGN(e.work_item_id, stmt.get<std::optional<std::string>>(1));
        KIV_TRY_ASSIGN(e.scope_json, stmt.get<std::string>(2));
        rows.push_back(std::move(e));
      }
    }
    for (const SourceEvidence& e : rows) {
      // Decoded before the work item test, so a malformed scope fails the build even for evidence
      // whose work item is hidden.
      KIV_TRY_ASSIGN(std::vector<std::string> scope,
                     core::codec::read_text<std::vector<std::string>>(e.scope_json));
      // Evidence tied to a work item has to pass two tests: the item must be visible and the scope
      // covered. Without a work item the scope alone decides.
      if (e.work_item_id) {
        KIV_TRY_ASSIGN(bool visible, work_is_visible(c, *e.work_item_id));
        if (!visible) continue;
      }
      if (scope_keys_covered(scope, work_keys, goal_keys)) KIV_TRY(insert_visible(c, "evidence", e.id));
    }
  }

  // Pairs external keys with the singular kind words that edges use for their ends, whereas the
  // visibility table uses plural table names. Only these six kinds appear, so an edge that touches
  // any other kind is not admitted. The view reads the table when queried, so the evidence rows
  // must already be in place for the edge step.
  KIV_TRY(c.exec(
      "CREATE TEMP VIEW kiv_visible_keys AS "
      "SELECT 'work_item' kind,external_key FROM work_items WHERE id IN (SELECT id FROM kiv_read_visibility "
      "WHERE kind='work_items') "
      "UNION ALL SELECT 'goal',external_key FROM goals WHERE id IN (SELECT id FROM kiv_read_visibility WHERE "
      "kind='goals') "
      "UNION ALL SELECT 'plan',external_key FROM plans WHERE id IN (SELECT id FROM kiv_read_visibility WHERE "
      "kind='plans') "
      "UNION ALL SELECT 'rule',external_key FROM rules WHERE id IN (SELECT id FROM kiv_read_visibility WHERE "
      "kind='rules') "
      "UNION ALL SELECT 'decision',external_key FROM decisions WHERE id IN (SELECT id FROM "
      "kiv_read_visibility "
      "WHERE kind='decisions') "
      "UNION ALL SELECT 'evidence',external_key FROM evidence WHERE id IN (SELECT id FROM "
      "kiv_read_visibility "
      "WHERE kind='evidence')"));
  // Both ends must be visible, because an edge with one hidden end would reveal that object's key.
  KIV_TRY(c.execute(
      "INSERT INTO temp.kiv_read_visibility SELECT 'edges',e.id FROM edges e WHERE e.project_id=?1 AND "
      "EXISTS(SELECT 1 FROM temp.kiv_visible_keys v WHERE v.kind=e.from_kind AND v.external_key=e.from_key) "
      "AND EXISTS(SELECT 1 FROM temp.kiv_visible_keys v WHERE v.kind=e.to_kind AND v.external_key=e.to_key)",
      project_id));
  // Several visible sessions can share a branch, hence OR IGNORE; sessions without a branch add
  // nothing.
  static const std::string kBranches =
      "INSERT OR IGNORE INTO temp.kiv_read_visibility SELECT 'branches',s.branch_id FROM sessions s WHERE "
      "s.project_id=?1 AND s.branch_id IS NOT NULL AND " +
      visibility_clause("sessions", "s.id");
  KIV_TRY(c.execute(kBranches, project_id));
  return {};
}

}  // namespace

core::Status build_visibility(opening::StoreHandle& read, const std::string& project_id,
                              const core::workstream::Workstream& workstream) {
  // Opened before the first temporary table is created and kept in scope until the fill returns.
  KIV_TRY_ASSIGN(opening::TemporaryTables writable, opening::TemporaryTables::open(read));
  sqlite::Connection& c = read.connection;
  KIV_TRY(
      c.exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT NOT NULL,id TEXT NOT NULL,PRIMARY "
             "KEY(kind,id)) WITHOUT "
             "ROWID;"));
  // The scoped search builds an index of what the workstream sees, never the store's.
  KIV_TRY(search::make_private_search_index(c));
  KIV_TRY_ASSIGN(
      bool legacy,
      c.query_value<bool>("SELECT mode='legacy' FROM workstream_catalogs WHERE project_id=?1", project_id));
  // In legacy mode the workstream argument plays no part in what becomes visible.
  if (legacy) return fill_legacy(c, project_id);
  return fill_workstream(c, project_id, workstream);
}

// Consults only the visibility table, never the object's own table, so the answer cannot depend on
// whether a hidden id exists.
core::Status is_visible(sqlite::Connection& connection, std::string_view kind, const std::string& id) {
  KIV_TRY_ASSIGN(
      bool visible,
      connection.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM temp.kiv_read_visibility WHERE kind=?1 AND id=?2)", kind, id));
  if (!visible)
    return core::fail(
        core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::AccessDenied)));
  return {};
}

// Gives a plain answer where is_visible gives an error, so a caller looping over rows can skip one
// and go on.
core::Result<bool> work_is_visible(sqlite::Connection& connection, const std::string& work_item_id) {
  return connection.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM temp.kiv_read_visibility WHERE kind='work_items' AND id=?1)",
      work_item_id);
}

// Inserting a pair that is already there succeeds and changes nothing.
core::Status insert_visible(sqlite::Connection& connection, std::string_view kind, const std::string& id) {
  KIV_TRY(
      connection.execute("INSERT OR IGNORE INTO temp.kiv_read_visibility(kind,id) VALUES(?1,?2)", kind, id));
  return {};
}

// With work key "w1" visible, {"w1", "*"} is covered, while {"w1", "w9"} is not, because a single
// unknown key is enough to refuse. {"*"} alone is covered even when both sets are empty. An empty
// list is refused, so an object that declares no scope stays hidden from a workstream.
bool scope_keys_covered(const std::vector<std::string>& keys, const std::set<std::string>& work_keys,
                        const std::set<std::string>& goal_keys) {
  if (keys.empty()) return false;
  for (const std::string& key : keys) {
    if (key != "*" && !work_keys.contains(key) && !goal_keys.contains(key)) return false;
  }
  return true;
}

}  // namespace kiv::store::scoped_read
