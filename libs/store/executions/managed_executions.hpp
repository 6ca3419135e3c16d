// The execution journal: registering an execution before it is dispatched,
// the supervisor's three observations (starting, running, finished), and the
// reads that return an execution's latest state. The journal has no table:
// every state is the payload of one event, and the newest event of an
// execution holds its current state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/events/events.hpp"
#include "store/executions/execution_record.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::executions {

struct ExecutionWrite {
  Execution execution;
  events::EventRecord event;
};

// A new execution in state "registered" for the session's work item.
core::Result<ExecutionWrite> register_execution(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t expected_revision, const std::string& session_id,
                                                const ExecutionIntent& intent);

// The supervisor takes a registered managed execution.
core::Result<ExecutionWrite> mark_execution_starting(opening::StoreHandle& store,
                                                     const std::string& project_id,
                                                     uint64_t expected_revision,
                                                     const std::string& execution_id,
                                                     const WorkerIdentity& worker);

// The supervisor that recorded "starting" (known by its nonce) reports the spawned command.
core::Result<ExecutionWrite> mark_execution_running(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const std::string& execution_id, const std::string& nonce,
                                                    uint32_t child_pid);

// The supervisor records its completion receipt.
core::Result<ExecutionWrite> mark_execution_finished(opening::StoreHandle& store,
                                                     const std::string& project_id,
                                                     uint64_t expected_revision,
                                                     const ExecutionResult& result);

// Whether a completion receipt may finish the execution: it is still starting
// or running under the worker whose nonce the receipt carries, finished no
// earlier than it started, and a success has exit code 0, no signal and no error.
bool receipt_acceptable(const Execution& execution, const ExecutionResult& result);

// The latest state; NotFound "execution <id>".
core::Result<Execution> load_execution(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& execution_id);

core::Result<std::optional<Execution>> find_execution_by_operation_key(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& operation_key);

// The latest state of every execution of the project (or of one work item), in registration order.
core::Result<std::vector<Execution>> list_registered_executions(
    sqlite::Connection& connection, const std::string& project_id,
    const std::optional<std::string>& work_item_id);

}  // namespace kiv::store::executions
