/*
 * Carries out the store's write transaction around a caller's inner step. The event is passed
 * along and may change on the way: the inner step may complete it, the binding check may fill it
 * in, and the operation tag goes in last, before it becomes a record. That is why the cheap shape
 * check runs before BEGIN, while the full validation waits for append_event.
 */
#include "store/events/write_transaction.hpp"

#include <fmt/format.h>

#include "core/event_payload/validation.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/events/event_binding.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::events {

// The summary is not checked here; append_event does that once the inner step is done with the
// event.
core::Status check_new_event_shape(const NewEvent& event) {
  const bool importance_ok = core::event_payload::is_event_importance(event.importance);
  if (core::text::is_blank(event.event_type) || !event.payload.is_object() || !importance_ok) {
    return core::fail(core::Error::invalid_input(std::string(kEventFormRule)));
  }
  return {};
}

void take_mcp_operation(const opening::StoreHandle& store, const std::string& project_id, NewEvent& event) {
  // An operation the event already names wins over the handle's.
  if (!event.mcp_operation_id && store.mcp_operation && store.mcp_operation->project_id == project_id)
    event.mcp_operation_id = store.mcp_operation->operation_id;
}

namespace detail {

core::Result<EventRecord> write_event_transaction_impl(sqlite::Connection& connection,
                                                       const std::string& project_id,
                                                       uint64_t expected_revision, NewEvent event,
                                                       InnerRef inner) {
  KIV_TRY(check_new_event_shape(event));
  // Only the check matters here; the cast in the UPDATE below relies on it.
  KIV_TRY(revision_to_sql(expected_revision));

  // The guard rolls back on every early return below; a failed rollback is ignored.
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate));
  const std::string project_text = project_id;

  // Read under the write lock, so no other connection can move the revision between this
  // comparison and COMMIT.
  KIV_TRY_ASSIGN(std::optional<uint64_t> current,
                 connection.query_optional_value<uint64_t>(
                     "SELECT project_revision FROM projects WHERE id=?1", project_text));
  if (!current) return core::fail(core::Error::not_found(fmt::format("project {}", project_text)));
  if (*current != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, *current));

  // Cannot wrap, since the expected revision fits in a signed 64-bit integer. At that type's
  // maximum the next check refuses the sum.
  const uint64_t new_revision = expected_revision + 1;
  KIV_TRY_ASSIGN(int64_t new_revision_sql, revision_to_sql(new_revision));

  KIV_TRY(inner(connection, new_revision, event));
  // Runs after the inner step, which may have set the ids, and before the record copies them,
  // because a named session supplies its work item and branch here.
  KIV_TRY(check_event_binding(connection, project_id, event, false));

  KIV_TRY_ASSIGN(
      int64_t changed,
      connection.execute("UPDATE projects SET project_revision=?1 WHERE id=?2 AND project_revision=?3",
                         new_revision_sql, project_text, static_cast<int64_t>(expected_revision)));
  // With 5 expected, an inner step that already set 6 leaves no row matching project_revision=5,
  // so nothing is changed and the write is refused.
  if (changed != 1) {
    return core::fail(
        core::Error::mutation_conflict("transaction changed project revision outside the domain contract"));
  }

  // Done after the inner step, so an id it put in the payload is replaced.
  tag_mcp_operation(event.mcp_operation_id, event.payload);
  EventRecord record;
  record.id = core::ulid::generate_now();
  KIV_TRY_ASSIGN(record.created_at, core::now_unix_millis());
  record.project_id = project_id;
  record.work_item_id = event.work_item_id;
  record.session_id = event.session_id;
  record.branch_id = event.branch_id;
  record.event_type = std::move(event.event_type);
  record.importance = std::move(event.importance);
  record.summary = std::move(event.summary);
  record.payload = std::move(event.payload);
  record.project_revision = new_revision;
  KIV_TRY_ASSIGN(EventRecord appended, append_event(connection, std::move(record)));

  KIV_TRY(transaction.commit());
  return appended;
}

}  // namespace detail
}  // namespace kiv::store::events
