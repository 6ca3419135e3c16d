/*
 * Registers executions at most once per operation key, records the steps of their life and reads
 * them back. Both register functions build an intent and hand it to prepare_execution, which looks
 * the key up and writes only when nothing is stored under it. Registration and the supervisor's
 * three records run under with_revision_retry, which supplies the revision of each attempt; an
 * external report is written at the revision its caller names. A supervisor first asks
 * execution_to_supervise whether there is anything to start, then records start, running and end.
 * The reads take an OpenedRead and stay within its project.
 */
#include "runtime/execution/execution_operations.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "runtime/execution/revision_retry.hpp"
#include "source/access/exact_read.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(runtime::execution::ExecutionRunArgs,
                  .fields = {field<&R::session>(), field<&R::key>(), field<&R::purpose>(),
                             field<&R::command>().defaulted()});
KIV_RECORD_LAYOUT(runtime::execution::ExecutionRegisterArgs,
                  .fields = {field<&R::session>(), field<&R::key>(), field<&R::purpose>(),
                             field<&R::reference>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::execution {

namespace fs = std::filesystem;
using store::executions::Execution;
using store::executions::ExecutionExecutor;
using store::executions::ExecutionIntent;

namespace {

// The answer when same_operation is false for a key already in use. The causes it lists mirror the
// comparisons made there, and the caller is not told which of them failed.
constexpr std::string_view kKeyConflict =
    "operation key belongs to different work, branch or intent; use a new key for a new operation";

// The same operation: texts byte for byte, executor, argument vectors and
// references, of the session's work item on its branch.
bool same_operation(const Execution& stored, const ExecutionIntent& intent,
                    const store::sessions::SessionRecord& session) {
  // The test for a work item has to stand first, since the later dereference relies on it. A
  // session without a work item therefore matches no stored execution, and using a taken key from
  // it gives the conflict even when the intent is equal.
  return session.work_item_id && stored.intent == intent && stored.work_item_id == *session.work_item_id &&
         stored.branch_id == session.branch_id;
}

// One intent serves both the comparison with a stored execution and the write of a new one, so the
// two cannot disagree on a value. cwd holds the label of the root at registration;
// execution_to_supervise later turns it back into a path and compares it with the root it was
// opened on.
ExecutionIntent intent_of(const fs::path& root, std::string key, std::string purpose,
                          ExecutionExecutor executor, std::vector<std::string> command,
                          std::optional<std::string> reference) {
  return {.operation_key = std::move(key),
          .purpose = std::move(purpose),
          .executor = executor,
          .command = std::move(command),
          .cwd = source::access::path_label(root),
          .external_reference = std::move(reference)};
}

// The session is loaded first because same_operation needs its work item and branch, so a failed
// load ends the call before the key is looked up. Example: the first call with key "build-1" finds
// nothing, registers and returns created = true. The same call again returns the stored execution
// with created = false and writes nothing. The same key with another purpose returns the conflict.
core::Result<PreparedExecution> prepare_execution(store::opening::StoreHandle& store,
                                                  const std::string& project_id,
                                                  const std::string& session_id,
                                                  const ExecutionIntent& intent) {
  KIV_TRY_ASSIGN(const auto session, store::sessions::load_session(store, project_id, session_id));
  KIV_TRY_ASSIGN(std::optional<Execution> existing, store::executions::find_execution_by_operation_key(
                                                        store.connection, project_id, intent.operation_key));
  if (existing) {
    if (!same_operation(*existing, intent, session))
      return core::fail(core::Error::source_conflict(std::string(kKeyConflict)));
    return PreparedExecution{std::move(*existing), false};
  }
  // The lambda may run several times, each time with the revision the retry passes in, so it must
  // use that parameter and no revision remembered from outside. The intent is only referred to,
  // not moved from, so that a later attempt still finds it whole.
  KIV_TRY_ASSIGN(Execution registered,
                 with_revision_retry(store, project_id, [&](uint64_t revision) -> core::Result<Execution> {
                   KIV_TRY_ASSIGN(auto written, store::executions::register_execution(
                                                    store, project_id, revision, session_id, intent));
                   return std::move(written.execution);
                 }));
  return PreparedExecution{std::move(registered), true};
}

}  // namespace

core::Result<PreparedExecution> register_managed_execution(store::opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           const fs::path& root,
                                                           const ExecutionRunArgs& args) {
  // The ManagedLocal executor is what lets execution_to_supervise hand this execution out; there
  // is no external reference to keep.
  return prepare_execution(
      store, project_id, args.session,
      intent_of(root, args.key, args.purpose, ExecutionExecutor::ManagedLocal, args.command, std::nullopt));
}

core::Result<PreparedExecution> register_external_execution(store::opening::StoreHandle& store,
                                                            const std::string& project_id,
                                                            const fs::path& root,
                                                            const ExecutionRegisterArgs& args) {
  // An External execution is turned away by execution_to_supervise, so its empty command is not
  // handed out there to be started.
  return prepare_execution(
      store, project_id, args.session,
      intent_of(root, args.key, args.purpose, ExecutionExecutor::External, {}, args.reference));
}

core::Result<RecordedReport> record_external_report(store::opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const core::execution::ExternalExecutionReport& report) {
  // No revision retry here: the caller chose the revision its report is based on, and a retry
  // would put another one in its place.
  KIV_TRY_ASSIGN(store::executions::ReportWrite written,
                 store::executions::report_external_execution(store, project_id, expected_revision, report));
  // An error from this lookup is returned although the report write before it has already
  // succeeded.
  KIV_TRY_ASSIGN(const auto project, store::sources::find_project_by_id(store, project_id));
  return RecordedReport{std::move(written), project.project_revision};
}

core::Result<std::vector<Execution>> list_executions(const OpenedRead& read,
                                                     const std::optional<std::string>& work) {
  // Stays empty when no work key is given, which lists the whole project. A given key is first
  // resolved to the item's id, because executions are tied to the id and not to the key; an
  // unknown key thus ends in the lookup's error instead of an empty list.
  std::optional<std::string> work_item_id;
  if (work) {
    KIV_TRY_ASSIGN(auto item, store::work::find_work_item_by_key(read.store, read.project.id, *work));
    work_item_id = item.record.meta.id;
  }
  return store::executions::list_registered_executions(read.store.connection, read.project.id, work_item_id);
}

core::Result<std::optional<Execution>> execution_to_supervise(const OpenedRead& read, const std::string& id) {
  KIV_TRY_ASSIGN(Execution execution,
                 store::executions::load_execution(read.store.connection, read.project.id, id));
  // These tests come before the root comparison, so an execution that is external or already taken
  // gives none even when the root differs. Example: a managed execution registered in /a and
  // opened from /b gives the conflict while it is Registered, and none once its state has moved
  // on.
  if (execution.intent.executor != ExecutionExecutor::ManagedLocal ||
      execution.state != store::executions::ExecutionState::Registered)
    return std::nullopt;
  // Compares the paths as written, without asking the file system, so another spelling of the same
  // folder counts as a different root.
  if (fs::path(execution.intent.cwd) != read.root)
    return core::fail(core::Error::source_conflict("execution root changed since registration"));
  return execution;
}

core::Status record_supervisor_start(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& execution_id,
                                     const store::executions::WorkerIdentity& worker) {
  // The value of the store call is dropped. with_revision_retry takes its return type from the
  // lambda, so the explicit core::Status here also makes the whole call return a Status.
  return with_revision_retry(store, project_id, [&](uint64_t revision) -> core::Status {
    KIV_TRY(store::executions::mark_execution_starting(store, project_id, revision, execution_id, worker));
    return {};
  });
}

core::Status record_command_running(store::opening::StoreHandle& store, const std::string& project_id,
                                    const std::string& execution_id, const std::string& nonce,
                                    uint32_t child_pid) {
  return with_revision_retry(store, project_id, [&](uint64_t revision) -> core::Status {
    KIV_TRY(store::executions::mark_execution_running(store, project_id, revision, execution_id, nonce,
                                                      child_pid));
    return {};
  });
}

// The result carries the execution's id itself, so there is no separate id parameter that could
// disagree with it.
core::Status record_execution_end(store::opening::StoreHandle& store, const std::string& project_id,
                                  const store::executions::ExecutionResult& result) {
  return with_revision_retry(store, project_id, [&](uint64_t revision) -> core::Status {
    KIV_TRY(store::executions::mark_execution_finished(store, project_id, revision, result));
    return {};
  });
}

core::Result<ShownExecution> show_execution(const OpenedRead& read, const std::string& id) {
  KIV_TRY_ASSIGN(Execution execution,
                 store::executions::load_execution(read.store.connection, read.project.id, id));
  // The report is looked up through execution.id, so this must happen before the execution is
  // moved into the returned value.
  KIV_TRY_ASSIGN(auto report, store::executions::latest_external_report(read.store.connection,
                                                                        read.project.id, execution.id));
  return ShownExecution{std::move(execution), std::move(report)};
}

core::Result<InspectedExecution> inspect_execution(const OpenedRead& read, const std::string& id) {
  KIV_TRY_ASSIGN(const Execution execution,
                 store::executions::load_execution(read.store.connection, read.project.id, id));
  // The stored record is only the input here: the caller gets the classified observation, where
  // show_execution hands out the record as stored. An error in the classification ends the call,
  // so no report is returned without an observation.
  KIV_TRY_ASSIGN(ExecutionObservation observation, classify_execution_state(read.root, execution));
  KIV_TRY_ASSIGN(auto report, store::executions::latest_external_report(read.store.connection,
                                                                        read.project.id, execution.id));
  return InspectedExecution{std::move(observation), std::move(report)};
}

core::Result<std::optional<store::events::EventRecord>> find_report_status(const OpenedRead& read,
                                                                           const std::string& key) {
  // The key is the request key of a report, not the operation key that prepare_execution looks up.
  return store::executions::find_report_by_request_key(read.store.connection, read.project.id, key);
}

}  // namespace kiv::runtime::execution
