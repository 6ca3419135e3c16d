// The reads of the recorded executions: the list (of the project or of one
// work item), one execution with its latest external report, the inspection
// of one managed execution from its evidence, and the report receipt a host
// looks up by its request key. None of them starts, stops or retries a command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "runtime/execution/execution_observation.hpp"
#include "runtime/opened_read.hpp"
#include "store/events/events.hpp"
#include "store/executions/execution_record.hpp"

namespace kiv::runtime::execution {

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

// The execution `id` names (NotFound "execution <id>") and its newest report.
core::Result<ShownExecution> show_execution(const OpenedRead& read, const std::string& id);

// The execution `id` names classified now from its evidence, probing its
// worker when it may still run, and its newest report.
core::Result<InspectedExecution> inspect_execution(const OpenedRead& read, const std::string& id);

// The newest report event carrying the request key `key`, if any.
core::Result<std::optional<store::events::EventRecord>> find_report_status(const OpenedRead& read,
                                                                           const std::string& key);

}  // namespace kiv::runtime::execution
