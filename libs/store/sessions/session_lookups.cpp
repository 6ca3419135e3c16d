/*
 * Resolves sessions and work items from the partial identities a caller has. Active-session
 * selection runs one query with optional filters and turns zero or several matches into errors, so
 * a success means exactly one match. Selection and listing look the project up first, so an
 * unknown project is reported as such and not as an empty result. Work items are resolved between
 * id and external key, and the projected form is fetched by key.
 */
#include "store/sessions/session_lookups.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::sessions {

core::Result<SessionRecord> load_session(opening::StoreHandle& store, const std::string& project_id,
                                         const std::string& session_id) {
  return get_session(store.connection, project_id, session_id);
}

namespace {

// Both variants take the same five parameters, so find_active_session can bind them without
// knowing which text it runs.
std::string active_session_query(bool visible_only) {
  // A constant true condition, so the WHERE clause keeps its shape when visibility is not asked
  // for.
  std::string visibility = "1";
  if (visible_only) {
    // Sessions without a work item pass the second half. A work-bound one needs its binding to
    // equal the current ownership row: bound at revision 3, it drops out once ownership moves to
    // 4.
    visibility = fmt::format(
        "{} AND (work_item_id IS NULL OR EXISTS(SELECT 1 FROM session_workstreams b JOIN "
        "workstream_ownership o ON o.project_id=b.project_id AND o.work_item_id=b.work_item_id AND "
        "o.workstream_id=b.workstream_id AND o.revision=b.ownership_revision WHERE "
        "b.session_id=sessions.id))",
        projection::visibility_clause("sessions", "sessions.id"));
  }
  // A null parameter switches its own filter off. The branch differs: it is ignored when a session
  // id is given and otherwise compared with IS, so null finds only sessions without a branch. Two
  // rows are enough to tell one match from several and to name both in the error.
  return fmt::format(
      "SELECT {} FROM sessions WHERE ({}) AND project_id=?1 AND status='{}' AND (?2 IS NULL OR id=?2) "
      "AND (?3 IS NULL OR work_item_id=?3) AND (?4 IS NULL OR agent_id=?4) AND (?2 IS NOT NULL OR "
      "branch_id IS ?5) ORDER BY id LIMIT 2",
      session_row().select_list(), visibility, session_word(SessionStatus::Active));
}

}  // namespace

core::Result<SessionRecord> find_active_session(sqlite::Connection& connection, const std::string& project_id,
                                                const SessionSelector& selector, bool visible_only) {
  KIV_TRY(sources::find_project_by_id(connection, project_id));
  // Both texts are built on the first call, whichever one that call needs, and reused afterwards.
  static const std::string kAll = active_session_query(false);
  static const std::string kVisible = active_session_query(true);
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query(visible_only ? kVisible : kAll, project_id, selector.session_id,
                                  selector.work_item_id, selector.agent_id, selector.branch_id));
  KIV_TRY_ASSIGN(std::vector<SessionRecord> found, session_row().read_all(rows));
  if (found.empty()) {
    return core::fail(core::Error::not_found("active session matching the supplied identity"));
  }
  // The query stops at two rows, so the message names two ids even when more sessions match.
  if (found.size() > 1) {
    return core::fail(core::Error::invalid_input(
        fmt::format("multiple active sessions match; specify --session: {}, {}", found[0].id, found[1].id)));
  }
  return std::move(found.front());
}

// Passes false for visible_only, so sessions that the scoped read would leave out can be selected
// too.
core::Result<SessionRecord> select_active_session(opening::StoreHandle& store, const std::string& project_id,
                                                  const SessionSelector& selector) {
  return find_active_session(store.connection, project_id, selector, false);
}

core::Result<std::vector<SessionRecord>> list_sessions(opening::StoreHandle& store,
                                                       const std::string& project_id, bool active_only,
                                                       uint32_t limit) {
  // Checked before any query, so a bad limit is reported even for an unknown project.
  if (limit < 1 || limit > 1000)
    return core::fail(core::Error::invalid_input("session limit must be 1..1000"));
  KIV_TRY(sources::find_project_by_id(store.connection, project_id));
  // With ?2 bound to 0 the status test is skipped and sessions of every status are listed; with 1
  // only active ones remain.
  static const std::string kList = fmt::format(
      "SELECT {} FROM sessions WHERE project_id=?1 AND (?2=0 OR status='{}') "
      "ORDER BY started_at DESC,id DESC LIMIT ?3",
      session_row().select_list(), session_word(SessionStatus::Active));
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query(kList, project_id, int64_t{active_only ? 1 : 0}, int64_t{limit}));
  return session_row().read_all(rows);
}

// Works in two steps because the projection is looked up by external key: the id is first turned
// into a key, and only for an active row.
core::Result<projection::ProjectedWorkItem> work_external_key(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              const std::string& work_item_id) {
  KIV_TRY_ASSIGN(std::optional<std::string> key,
                 store.connection.query_optional_value<std::string>(
                     "SELECT external_key FROM work_items WHERE project_id=?1 AND id=?2 AND active=1",
                     project_id, work_item_id));
  if (!key) return core::fail(core::Error::not_found(fmt::format("active work item {}", work_item_id)));
  return projection::find_projected_work_item(store.connection, project_id, *key);
}

// There is no active test here, so a key can yield an id that work_external_key then refuses.
core::Result<std::string> find_work_id_by_key(opening::StoreHandle& store, const std::string& project_id,
                                              const std::string& key) {
  KIV_TRY_ASSIGN(std::optional<std::string> id,
                 store.connection.query_optional_value<std::string>(
                     "SELECT id FROM work_items WHERE project_id=?1 AND external_key=?2", project_id, key));
  if (!id) return core::fail(core::Error::not_found(fmt::format("work item {}", key)));
  return std::move(*id);
}

}  // namespace kiv::store::sessions
