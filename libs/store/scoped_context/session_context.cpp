/*
 * Collects the executions of one work item on one branch in two passes: the event journal supplies
 * their ids and order, then each is loaded for its present state. A failure in either pass fails
 * the whole call, so a caller never gets a partial list.
 */
#include "store/scoped_context/session_context.hpp"

#include <fmt/format.h>

#include "store/executions/managed_executions.hpp"
#include "store/scoped_context/scoped_context.hpp"
#include "store/scoped_read/visibility.hpp"

namespace kiv::store::scoped_context {

core::Result<SessionContext> resolve_session_context(scoped_read::ScopedRead& read,
                                                     const std::string& work_key,
                                                     const std::optional<std::string>& branch_id) {
  // Events store the item's id, so the key is resolved first; this also refuses hidden work before
  // the journal is read.
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  // IS instead of = lets an absent branch, bound as NULL, match events recorded without one.
  static const std::string kRegistered = fmt::format(
      "SELECT json_extract(e.payload_json,'$.execution.id') FROM events e WHERE e.project_id=?1 AND "
      "e.event_type='execution.registered' AND e.work_item_id=?2 AND e.branch_id IS ?3 AND {} "
      "ORDER BY e.project_revision ASC",
      scoped_read::visibility_clause("events", "e.id"));
  sqlite::Connection& connection = read.store.connection;
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query(kRegistered, read.project_id, work.record.meta.id, branch_id));
  std::vector<std::string> ids;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::optional<std::string> id, rows.get_optional_text(0));
    // A registration event without an execution id is an error, because skipping it would silently
    // shorten the list.
    if (!id) return core::fail(core::Error::storage("invalid execution journal record"));
    ids.push_back(std::move(*id));
  }
  SessionContext out;
  for (const std::string& id : ids) {
    KIV_TRY_ASSIGN(executions::Execution execution,
                   executions::load_execution(connection, read.project_id, id));
    out.executions.push_back(std::move(execution));
  }
  return out;
}

}  // namespace kiv::store::scoped_context
