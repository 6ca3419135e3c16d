/*
 * Appends host reports about external executions to the event log and reads the newest ones back.
 * A write first looks for an earlier event with the same request key, then opens a write
 * transaction that loads the execution, checks its executor and fills in the event; a lost
 * revision race leads back to the key lookup. The readers find events through JSON paths inside
 * the stored payload, so the payload's shape and these queries must change together.
 */
#include "store/executions/external_reports.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "store/events/event_lookup.hpp"
#include "store/events/withheld_nonce.hpp"
#include "store/events/write_transaction.hpp"
#include "store/executions/execution_record.hpp"
#include "store/executions/managed_executions.hpp"

namespace kiv::store::executions {

namespace {

// The replay answer for a report whose key is already recorded, or none when it is not.
core::Result<std::optional<ReportWrite>> replay(sqlite::Connection& connection, const std::string& project_id,
                                                const std::string& request_key, const core::Json& report) {
  // No earlier event means an empty optional, which tells the caller to go on and write; a reused
  // key with other content is an error, not an empty answer.
  KIV_TRY_ASSIGN(auto earlier, find_report_by_request_key(connection, project_id, request_key));
  if (!earlier) return std::optional<ReportWrite>{};
  // A stored payload without a "report" member is compared as null, so it ends in the conflict
  // below instead of an exception from at().
  const core::Json stored = earlier->payload.is_object() && earlier->payload.contains("report")
                                ? earlier->payload.at("report")
                                : core::Json(nullptr);
  // The whole report is compared, so the same key with observed_at 1001 instead of 1000 is already
  // different content.
  if (!core::json::json_equal(stored, report))
    return core::fail(
        core::Error::source_conflict("external report request key was already used for different content"));
  return std::optional<ReportWrite>(ReportWrite{std::move(*earlier), false});
}

}  // namespace

core::Result<ReportWrite> report_external_execution(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const core::execution::ExternalExecutionReport& report) {
  // Runs before the key lookup, so an invalid report is refused even when its key is already
  // recorded.
  KIV_TRY(core::execution::validate_external_report(report));
  const core::Json report_json = core::codec::to_json(report);
  {
    // Done before the expected revision matters: a retry still carrying the revision from before
    // its first attempt gets the recorded event back and writes nothing.
    KIV_TRY_ASSIGN(auto replayed, replay(store.connection, project_id, report.request_key, report_json));
    if (replayed) return std::move(*replayed);
  }
  events::NewEvent event = events::new_event("execution.external_reported", report.summary);
  auto written = events::run_write_transaction(
      store, project_id, expected_revision, std::move(event),
      [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) -> core::Status {
        // Loaded inside the transaction, so the executor check and the ids below come from the
        // state the event is written against. An unknown id ends here as NotFound.
        KIV_TRY_ASSIGN(Execution execution, load_execution(c, project_id, report.execution_id));
        if (execution.intent.executor != ExecutionExecutor::External)
          return core::fail(core::Error::invalid_transition(
              "host reports require an external execution; managed supervisors retain exclusive ownership"));
        // The binding is copied from the journal record; the host's report supplies only the
        // execution id.
        e.work_item_id = execution.work_item_id;
        e.session_id = execution.session_id;
        e.branch_id = execution.branch_id;
        // The execution id sits at the top level of the payload and the request key inside
        // "report"; the lookups below depend on exactly these two paths.
        KIV_TRY_ASSIGN(e.payload,
                       core::event_payload::typed_payload(
                           e.event_type, core::event_payload::ExternalExecutionReported{
                                             .execution_id = execution.id,
                                             .report = report_json.get<core::event_payload::JsonObject>()}));
        return {};
      });
  if (written) return ReportWrite{std::move(written->event), true};
  // A retry racing its own first attempt loses the revision race; answer it as a replay.
  if (written.error().kind == core::ErrorKind::RevisionConflict) {
    // Say two calls with one key both start at revision 7 and both miss the first lookup. One
    // commits, the other gets RevisionConflict and finds the winner's event here. If some
    // unrelated write took the revision, this lookup is empty and the conflict is returned.
    KIV_TRY_ASSIGN(auto replayed, replay(store.connection, project_id, report.request_key, report_json));
    if (replayed) return std::move(*replayed);
  }
  return core::fail(std::move(written).error());
}

core::Result<std::optional<events::EventRecord>> find_report_by_request_key(sqlite::Connection& connection,
                                                                            const std::string& project_id,
                                                                            const std::string& request_key) {
  KIV_TRY_ASSIGN(
      std::optional<std::string> id,
      connection.query_optional_value<std::string>(
          "SELECT id FROM events WHERE project_id=?1 AND event_type='execution.external_reported'\n"
          "AND json_extract(payload_json,'$.report.request_key')=?2\n"
          "ORDER BY project_revision DESC LIMIT 1",
          project_id, request_key));
  return events::load_selected_event(connection, project_id, id, "invalid external report identity");
}

core::Result<std::optional<events::EventRecord>> latest_external_report(sqlite::Connection& connection,
                                                                        const std::string& project_id,
                                                                        const std::string& execution_id) {
  // Loaded only for its error: an unknown execution gives NotFound, while a known one without
  // reports gives an empty optional.
  KIV_TRY(load_execution(connection, project_id, execution_id));
  KIV_TRY_ASSIGN(
      std::optional<std::string> id,
      connection.query_optional_value<std::string>(
          "SELECT id FROM events WHERE project_id=?1 AND event_type='execution.external_reported'\n"
          "AND json_extract(payload_json,'$.execution_id')=?2\n"
          "ORDER BY project_revision DESC LIMIT 1",
          project_id, execution_id));
  return events::load_selected_event(connection, project_id, id, "invalid external report identity");
}

core::Result<std::map<std::string, events::EventRecord>> latest_external_reports(
    sqlite::Connection& connection, const std::string& project_id) {
  // Numbers each execution's reports from the newest down and keeps number 1: reports at revisions
  // 3, 5 and 9 get n = 3, 2 and 1, so the one at 9 is selected.
  static const std::string kSelect = fmt::format(
      "WITH ranked AS (SELECT id,row_number() OVER (PARTITION BY json_extract(payload_json,'$.execution_id') "
      "ORDER BY project_revision DESC) AS n FROM events WHERE project_id=?1 AND "
      "event_type='execution.external_reported') "
      "SELECT json_extract(e.payload_json,'$.execution_id'),{} FROM ranked r JOIN events e ON e.id=r.id "
      "WHERE r.n=1",
      events::event_row().select_list("e"));
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(kSelect, project_id));
  std::map<std::string, events::EventRecord> latest;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return latest;
    KIV_TRY_ASSIGN(std::optional<std::string> execution_id, rows.get<std::optional<std::string>>(0));
    // Events without an execution id form a partition of their own, which has no key in the map
    // and is skipped.
    if (!execution_id) continue;
    // Column 0 is the execution id, so the event's own columns start at 1.
    KIV_TRY_ASSIGN(events::EventRecord event, events::event_row().read(rows, 1));
    // Rows are decoded directly in this loop, so the nonce has to be withheld here before the
    // record reaches the caller.
    events::withhold_execution_nonce(event.event_type, event.payload);
    latest.emplace(std::move(*execution_id), std::move(event));
  }
}

}  // namespace kiv::store::executions
