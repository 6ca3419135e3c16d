// The session-scoped records of one visible work item inside a scoped read:
// the executions registered for it on a branch, each in its latest state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/executions/execution_record.hpp"
#include "store/scoped_read/scoped_read.hpp"

namespace kiv::store::scoped_context {

struct SessionContext {
  std::vector<executions::Execution> executions;  // in registration order
};

// The work key names a visible work item (WorkstreamAccessDenied otherwise); an execution counts when
// its registration event is visible and was recorded on the branch (an absent branch is the main line).
core::Result<SessionContext> resolve_session_context(scoped_read::ScopedRead& read,
                                                     const std::string& work_key,
                                                     const std::optional<std::string>& branch_id);

}  // namespace kiv::store::scoped_context
