// `recovery inspect`: what a work-bound session left behind and the runtime
// findings of the project, read without refreshing a source, probing into a
// new state or writing anything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "runtime/opened_read.hpp"
#include "store/events/events.hpp"
#include "store/runtime_state/runtime_audit.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::runtime::recovery {

struct RecoveryInspection {
  store::sessions::SessionRecord session;
  std::optional<store::sessions::CheckpointRecord> checkpoint;  // the session's recovery checkpoint
  // The executions registered for the session's work on its branch, with their verified states.
  std::vector<execution::ExecutionObservation> executions;
  // The latest external report of each execution of the project that has one, by execution id.
  std::map<std::string, store::events::EventRecord> external_reports;
  store::runtime_state::RuntimeAudit audit;
};

// The session `session_id` names, which must be bound to a work item.
// InvalidInput "recovery inspection requires a work-bound session"; the
// store's and the clock's errors.
core::Result<RecoveryInspection> inspect_recovery(const OpenedRead& read, const std::string& session_id);

}  // namespace kiv::runtime::recovery
