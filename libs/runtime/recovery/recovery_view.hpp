// What `kiv recovery inspect` shows of a session bound to work: its last
// checkpoint, the executions of its work with their states, the executions'
// reports and what the runtime audit finds in the project. Everything is read
// from the store as it stands: no source is refreshed and nothing is written.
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

struct RecoveryView {
  store::sessions::SessionRecord session;
  std::optional<store::sessions::CheckpointRecord> checkpoint;  // the session's recovery checkpoint
  // The executions registered for the session's work on its branch, with their verified states.
  std::vector<execution::ExecutionObservation> executions;
  // The latest external report of each execution of the project that has one, by execution id.
  std::map<std::string, store::events::EventRecord> external_reports;
  store::runtime_state::RuntimeAudit audit;
};

// The view of the session `session_id`. A session without a work item is
// refused with InvalidInput; otherwise the errors are the store's and the
// clock's.
core::Result<RecoveryView> read_recovery_view(const OpenedRead& read, const std::string& session_id);

}  // namespace kiv::runtime::recovery
