// Guidance that the state of an agent session imposes before anything else:
// a session that is no longer active, a started execution of its work with no
// outcome yet, or a user wait still open in its resume lineage. Whoever gives
// an agent advice (the compaction evaluation, the action view) asks here
// first; when this answers, its advice wins.
#pragma once

#include <optional>
#include <string>

#include "core/action_guidance.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::session {

// The first of: the session is not active; an execution of its work item on
// its branch was started (or, for an external one, last reported neither
// failed nor succeeded) and is not finished; a wait of its lineage is
// waiting for the user. None when nothing holds. Read-only; the first store
// read that fails ends the call with its error (NotFound "session <id>").
core::Result<std::optional<core::ActionGuidance>> build_session_guidance(store::opening::StoreHandle& store,
                                                                         const std::string& project_id,
                                                                         const std::string& session_id);

}  // namespace kiv::runtime::session
