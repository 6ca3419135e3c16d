// The executions of a project: registering an operation at most once per key
// (a local command for its supervisor to start, or a reference to an external
// executor), recording a host's report of an external one, and the reads of
// the recorded executions: the list (of the project or of one work item), one
// execution with its latest external report, the inspection of one managed
// execution from its evidence, and the report receipt a host looks up by its
// request key. None of them starts, stops or retries a command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/execution/external_report.hpp"
#include "runtime/execution/execution_observation.hpp"
#include "runtime/opened_read.hpp"
#include "store/events/events.hpp"
#include "store/executions/execution_record.hpp"
#include "store/executions/external_reports.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::execution {

// What `execution run` is asked: a local command, started at most once per key.
struct ExecutionRunArgs {
  std::string session;  // ULID
  std::string key;
  std::string purpose;
  std::vector<std::string> command;  // program first, every word unchanged
};

// What `execution register` is asked: a reference to an execution another executor runs.
struct ExecutionRegisterArgs {
  std::string session;  // ULID
  std::string key;
  std::string purpose;
  std::string reference;
};

struct PreparedExecution {
  store::executions::Execution execution;
  bool created = false;  // false: the key already belonged to this very operation
};

struct RecordedReport {
  store::executions::ReportWrite written;
  uint64_t project_revision = 0;  // read after the write
};

// The key's execution when it is the session's work, branch and intent (the
// command run in the project at the canonical `root`), or a new one
// registered under the revision retry. SourceConflict when the key belongs to
// another operation. The caller holds the key's lock across the call, so the
// lookup and the write are one step for every other registration of the key.
core::Result<PreparedExecution> register_managed_execution(store::opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           const std::filesystem::path& root,
                                                           const ExecutionRunArgs& args);

// The same for a reference to an external executor; its outcome stays unverified.
core::Result<PreparedExecution> register_external_execution(store::opening::StoreHandle& store,
                                                            const std::string& project_id,
                                                            const std::filesystem::path& root,
                                                            const ExecutionRegisterArgs& args);

// The host's report recorded at `expected_revision` (or the identical one
// recorded before it), and the project's revision after.
core::Result<RecordedReport> record_external_report(store::opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const core::execution::ExternalExecutionReport& report);

struct ShownExecution {
  store::executions::Execution execution;
  std::optional<store::events::EventRecord> external_report;  // the newest one, when there is one
};

struct InspectedExecution {
  ExecutionObservation observation;
  std::optional<store::events::EventRecord> external_report;  // the newest one, when there is one
};

// Every execution of the project, or of the work item the key `work` names
// (NotFound when none does), in registration order.
core::Result<std::vector<store::executions::Execution>> list_executions(
    const OpenedRead& read, const std::optional<std::string>& work);

// The managed execution `id` names while it waits for its supervisor; none
// when it is external or a supervisor already took it, so that every later
// supervisor of it does nothing. SourceConflict "execution root changed since
// registration" when it was registered in another root than `read.root`.
core::Result<std::optional<store::executions::Execution>> execution_to_supervise(const OpenedRead& read,
                                                                                 const std::string& id);

// The supervisor's three records, each under the revision retry: it took the
// execution, the command it started runs, and the command's end (or why it
// could not start).
core::Status record_supervisor_start(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& execution_id,
                                     const store::executions::WorkerIdentity& worker);
core::Status record_command_running(store::opening::StoreHandle& store, const std::string& project_id,
                                    const std::string& execution_id, const std::string& nonce,
                                    uint32_t child_pid);
core::Status record_execution_end(store::opening::StoreHandle& store, const std::string& project_id,
                                  const store::executions::ExecutionResult& result);

// The execution `id` names (NotFound "execution <id>") and its newest report.
core::Result<ShownExecution> show_execution(const OpenedRead& read, const std::string& id);

// The execution `id` names classified now from its evidence, probing its
// worker when it may still run, and its newest report.
core::Result<InspectedExecution> inspect_execution(const OpenedRead& read, const std::string& id);

// The newest report event carrying the request key `key`, if any.
core::Result<std::optional<store::events::EventRecord>> find_report_status(const OpenedRead& read,
                                                                           const std::string& key);

}  // namespace kiv::runtime::execution

namespace kiv::core::codec {
KIV_RECORD(runtime::execution::ExecutionRunArgs);
KIV_RECORD(runtime::execution::ExecutionRegisterArgs);
}  // namespace kiv::core::codec
