/*
 * Writes and reads the execution journal, in which each state change is an event carrying the
 * execution's complete record. Registration creates the first record; the starting, running and
 * finished steps then go through one shared helper that loads the newest record in a write
 * transaction, checks and changes it, and appends it again. Order is enforced by the state found
 * on loading, and the worker nonce stored at starting ties the later steps to the same supervisor.
 * Readers need only the newest event of an execution, never a replay of earlier ones.
 */
#include "store/executions/managed_executions.hpp"

#include <unordered_map>
#include <utility>

#include "core/event_payload/payloads.hpp"
#include "core/secrets/rejection.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/events/write_transaction.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::executions {

namespace {

constexpr std::string_view kObservationSummary = "Recorded managed execution observation";

// The newest state of the journal events matching `?2` at the JSON path the caller's statement names.
core::Result<std::optional<Execution>> latest_matching(sqlite::Connection& connection, std::string_view sql,
                                                       const std::string& project_id,
                                                       const std::string& value) {
  // The caller's statement must bind the project as ?1 and the value as ?2, return the execution
  // JSON in column 0 and put the newest event first, as only one row is read.
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(sql, project_id, value));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<Execution>{};
  KIV_TRY_ASSIGN(std::optional<std::string> text, row.get_optional_text(0));
  // A null column counts as no match, just like no row; JSON that is present but cannot be decoded
  // is an error.
  if (!text) return std::optional<Execution>{};
  KIV_TRY_ASSIGN(Execution execution, decode_execution_record(*text));
  return std::optional<Execution>(std::move(execution));
}

// The execution's whole record as the event's payload.
core::Status execution_payload(events::NewEvent& event, const Execution& execution) {
  // The record is stored whole and not as a difference, which is what lets a reader take the
  // newest event alone. A field left out here would be lost from the current state.
  KIV_TRY_ASSIGN(
      event.payload,
      core::event_payload::typed_payload(
          event.event_type,
          core::event_payload::ExecutionChanged{
              .execution = core::codec::to_json(execution).get<core::event_payload::JsonObject>()}));
  return {};
}

// Observations name their execution only by id, so the event's work item, session and branch are
// taken from the loaded record.
core::Status bind_to_execution(events::NewEvent& event, const Execution& execution) {
  event.work_item_id = execution.work_item_id;
  event.session_id = execution.session_id;
  event.branch_id = execution.branch_id;
  return execution_payload(event, execution);
}

// One supervisor observation: load the execution inside the transaction, let
// `advance` check and change it, then write the whole record again.
template <class Advance>
core::Result<ExecutionWrite> observe(opening::StoreHandle& store, const std::string& project_id,
                                     uint64_t expected_revision, std::string event_type,
                                     const std::string& execution_id, Advance&& advance) {
  events::NewEvent event = events::new_event(std::move(event_type), std::string(kObservationSummary));
  KIV_TRY_ASSIGN(
      auto written,
      events::run_write_transaction(
          store, project_id, expected_revision, std::move(event),
          [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) -> core::Result<Execution> {
            KIV_TRY_ASSIGN(Execution execution, load_execution(c, project_id, execution_id));
            // The step's checks run on the record just loaded, and an error leaves the callback
            // before the event gets its payload.
            KIV_TRY(advance(execution));
            // Must be set before the payload is built, otherwise the stored record would still
            // carry the revision of the previous state.
            execution.revision = revision;
            KIV_TRY(bind_to_execution(e, execution));
            return execution;
          }));
  return ExecutionWrite{std::move(written.value), std::move(written.event)};
}

}  // namespace

bool receipt_acceptable(const Execution& execution, const ExecutionResult& result) {
  // Starting is accepted too, so a command can finish without a recorded "running" step. A
  // finished execution is in neither state, so a second receipt is refused.
  if (execution.state != ExecutionState::Starting && execution.state != ExecutionState::Running) return false;
  // The nonce must match the one stored at starting, so a receipt from another supervisor cannot
  // finish this execution.
  if (!execution.worker || execution.worker->nonce != result.nonce) return false;
  // Without a start time the registration time is the lower bound. Equal times pass: with a start
  // at 1000, a finish at 1000 is accepted and one at 999 is refused.
  if (result.finished_at < execution.started_at.value_or(execution.registered_at)) return false;
  if (result.error && result.error->size() > kMaxExecutionErrorBytes) return false;
  // Only a success is held to consistent fields; a failure may combine exit code, signal and error
  // freely.
  if (result.success && (result.exit_code != 0 || result.signal || result.error)) return false;
  return true;
}

core::Result<ExecutionWrite> register_execution(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t expected_revision, const std::string& session_id,
                                                const ExecutionIntent& intent) {
  // The intent is stored in the event payload, so it is checked for secrets before anything else
  // happens to it.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(intent)));
  KIV_TRY(validate_execution_intent(intent));
  events::NewEvent event = events::new_event("execution.registered", "Registered execution before dispatch");
  event.session_id = session_id;
  KIV_TRY_ASSIGN(
      auto written,
      events::run_write_transaction(
          store, project_id, expected_revision, std::move(event),
          [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) -> core::Result<Execution> {
            // The session is read inside the transaction, so the checks on it and the new record
            // rest on the same state.
            KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(c, project_id, session_id));
            KIV_TRY(scope_membership::work_workstream_scope(c, session));
            // Guards the dereference of the work item below; an execution without one could not be
            // found by work item.
            if (!session.work_item_id)
              return core::fail(core::Error::invalid_input("execution needs a work-bound session"));
            if (session.status != "active")
              return core::fail(core::Error::invalid_transition("new execution needs an active session"));
            // Any earlier execution with this key blocks registration, even a finished one. Unlike
            // a repeated host report, the repeat is not answered with the existing record; the
            // caller has to look it up.
            KIV_TRY_ASSIGN(auto existing,
                           find_execution_by_operation_key(c, project_id, intent.operation_key));
            if (existing)
              return core::fail(core::Error::source_conflict(
                  "operation key already registered; read the existing execution"));
            // One clock reading serves both the generated id and registered_at, so the two agree.
            KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
            Execution execution;
            execution.id = core::ulid::generate(now);
            execution.project_id = project_id;
            execution.work_item_id = *session.work_item_id;
            execution.session_id = session_id;
            execution.branch_id = session.branch_id;
            // The revision given to the callback goes into the record, as it does for every later
            // state.
            execution.revision = revision;
            execution.intent = intent;
            execution.state = ExecutionState::Registered;
            execution.registered_at = now;
            // Only the session is named: the binding check fills in its work item and branch.
            KIV_TRY(execution_payload(e, execution));
            return execution;
          }));
  return ExecutionWrite{std::move(written.value), std::move(written.event)};
}

core::Result<ExecutionWrite> mark_execution_starting(opening::StoreHandle& store,
                                                     const std::string& project_id,
                                                     uint64_t expected_revision,
                                                     const std::string& execution_id,
                                                     const WorkerIdentity& worker) {
  // The child pid must still be empty, because the command is spawned later and reported by the
  // running step. This is checked before a transaction is opened.
  if (worker.pid == 0 || worker.port == 0 || worker.child_pid)
    return core::fail(core::Error::invalid_input("invalid supervisor identity"));
  return observe(store, project_id, expected_revision, "execution.starting", execution_id,
                 [&](Execution& execution) -> core::Status {
                   // Requiring Registered lets one supervisor take the execution: a second one
                   // loads it as Starting and is refused. External executions never pass, so they
                   // stay Registered in this journal.
                   if (execution.intent.executor != ExecutionExecutor::ManagedLocal ||
                       execution.state != ExecutionState::Registered)
                     return core::fail(
                         core::Error::invalid_transition("execution was already dispatched or is external"));
                   KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
                   execution.state = ExecutionState::Starting;
                   // Stores the nonce against which the running step and the completion receipt
                   // are compared.
                   execution.worker = worker;
                   // Also becomes the earliest finish time a receipt may carry.
                   execution.started_at = now;
                   // The three paths follow from the execution id alone and are recorded now, so
                   // they can be read from the journal while the command is still running.
                   execution.stdout = execution_stdout_path(execution.id);
                   execution.stderr = execution_stderr_path(execution.id);
                   execution.receipt = execution_receipt_path(execution.id);
                   return {};
                 });
}

core::Result<ExecutionWrite> mark_execution_running(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const std::string& execution_id, const std::string& nonce,
                                                    uint32_t child_pid) {
  // Only Starting is accepted, so a repeated "running" call fails, as does one arriving after the
  // receipt. The worker is tested for presence before its nonce is read.
  return observe(store, project_id, expected_revision, "execution.running", execution_id,
                 [&](Execution& execution) -> core::Status {
                   // The supervisor's pid and port are not compared: the nonce alone identifies it.
                   if (execution.state != ExecutionState::Starting || !execution.worker ||
                       execution.worker->nonce != nonce || child_pid == 0)
                     return core::fail(core::Error::invalid_transition(
                         "execution does not belong to this starting supervisor"));
                   // Only the child pid is added; the worker identity recorded at starting stays
                   // as it was.
                   execution.worker->child_pid = child_pid;
                   execution.state = ExecutionState::Running;
                   return {};
                 });
}

core::Result<ExecutionWrite> mark_execution_finished(opening::StoreHandle& store,
                                                     const std::string& project_id,
                                                     uint64_t expected_revision,
                                                     const ExecutionResult& result) {
  // The receipt can carry error text that ends up in the journal, so it is checked for secrets
  // before the transaction.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(result)));
  return observe(
      store, project_id, expected_revision, "execution.finished", result.execution_id,
      [&](Execution& execution) -> core::Status {
        // Judged against the record loaded in this transaction, so of two receipts for one
        // execution the later finds it finished and is refused.
        if (!receipt_acceptable(execution, result))
          return core::fail(core::Error::invalid_transition("invalid execution completion receipt"));
        execution.state = result.success ? ExecutionState::Succeeded : ExecutionState::Failed;
        // The time comes from the receipt and not from the clock here, so a receipt recorded late
        // keeps the real finish time.
        execution.finished_at = result.finished_at;
        // A success is written as exit code 0 without a signal; a failure keeps what the receipt
        // says. With success false and exit code 3, the record becomes Failed with exit code 3.
        execution.exit_code = result.success ? std::optional<int32_t>(0) : result.exit_code;
        execution.signal = result.success ? std::nullopt : result.signal;
        execution.error = result.error;
        return {};
      });
}

core::Result<Execution> load_execution(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& execution_id) {
  // The four event types are listed explicitly, which keeps host report events out: they also name
  // an execution but hold no record of its state. A new journal event type has to be added to each
  // of these lists, or its states would go unseen.
  KIV_TRY_ASSIGN(auto found,
                 latest_matching(connection,
                                 "SELECT json_extract(payload_json,'$.execution') FROM events\n"
                                 "WHERE project_id=?1 AND event_type IN ('execution.registered',"
                                 "'execution.starting','execution.running','execution.finished')\n"
                                 "AND json_extract(payload_json,'$.execution.id')=?2\n"
                                 "ORDER BY project_revision DESC LIMIT 1",
                                 project_id, execution_id));
  // Absence is an error here, so callers that change or report on an execution need no empty case
  // of their own.
  if (!found) return core::fail(core::Error::not_found("execution " + execution_id));
  return std::move(*found);
}

// The intent is carried unchanged through every state, so each event of the execution matches its
// key and the newest one gives the current state. No match is an empty optional, which
// registration takes as a free key.
core::Result<std::optional<Execution>> find_execution_by_operation_key(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& operation_key) {
  return latest_matching(connection,
                         "SELECT json_extract(payload_json,'$.execution') FROM events\n"
                         "WHERE project_id=?1 AND event_type IN ('execution.registered',"
                         "'execution.starting','execution.running','execution.finished')\n"
                         "AND json_extract(payload_json,'$.execution.intent.operation_key')=?2\n"
                         "ORDER BY project_revision DESC LIMIT 1",
                         project_id, operation_key);
}

core::Result<std::vector<Execution>> list_registered_executions(
    sqlite::Connection& connection, const std::string& project_id,
    const std::optional<std::string>& work_item_id) {
  // One pass over the journal instead of one newest-first lookup per
  // execution: every journal event carries its execution's work item, so the
  // filter selects whole journals, and the last record seen of an id is its
  // latest state. Registration order is the order of first appearance.
  // The project's journal is read through its own index; one work item's through the index of its
  // events by type, so neither walks the rest of the log. `+project_revision` keeps SQLite from
  // choosing the item's revision index for its order, which reads every event of the item; rowid
  // breaks a tie of revisions as that index did.
  static const std::string kJournal[2] = {
      "SELECT "
      "event_type,json_extract(payload_json,'$.execution.id'),json_extract(payload_json,'$.execution') "
      "FROM events WHERE project_id=?1 AND event_type IN ('execution.registered','execution.starting',"
      "'execution.running','execution.finished') AND ?2 IS NULL ORDER BY project_revision ASC",
      "SELECT "
      "event_type,json_extract(payload_json,'$.execution.id'),json_extract(payload_json,'$.execution') "
      "FROM events WHERE +project_id=?1 AND event_type IN ('execution.registered','execution.starting',"
      "'execution.running','execution.finished') AND work_item_id=?2 ORDER BY +project_revision ASC,rowid"};
  // The flag picks the statement: 0 reads the whole project, 1 a single work item. The first
  // statement mentions ?2 only as a null test, so both accept the same two bindings.
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query(kJournal[work_item_id.has_value()], project_id, work_item_id));
  // Holds undecoded JSON, one slot per listed execution, while the map gives each id its slot.
  // Decoding waits until the pass is over, so records that are later replaced are never parsed.
  std::vector<std::string> latest;
  std::unordered_map<std::string, size_t> position;
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string type, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(std::optional<std::string> id, rows.get_optional_text(1));
    KIV_TRY_ASSIGN(std::optional<std::string> text, rows.get_optional_text(2));
    // A journal event without an id or a record fails the whole listing instead of dropping an
    // execution silently.
    if (!id || !text) return core::fail(core::Error::storage("invalid execution journal record"));
    // The index offered is the slot the push_back below will fill. For a known id try_emplace
    // changes nothing and returns the existing slot.
    auto [at, registered] = position.try_emplace(*id, latest.size());
    if (registered) {
      // A journal without its registration is not listed, as registration defines the list.
      if (type != "execution.registered") {
        // The entry is removed because no slot was pushed for it; left in place, it would point at
        // the next execution's slot. Later events of this id come through here again.
        position.erase(at);
        continue;
      }
      latest.push_back(std::move(*text));
    } else {
      // Replaces the record but keeps its place. For A registered, B registered, A starting, the
      // list is A in Starting, then B in Registered.
      latest[at->second] = std::move(*text);
    }
  }
  std::vector<Execution> executions;
  executions.reserve(latest.size());
  for (const std::string& text : latest) {
    // One record that cannot be decoded fails the call; no partial list is returned.
    KIV_TRY_ASSIGN(Execution execution, decode_execution_record(text));
    executions.push_back(std::move(execution));
  }
  return executions;
}

}  // namespace kiv::store::executions
