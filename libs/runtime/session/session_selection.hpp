// Choosing the one active session a session or claim command acts for, from
// the caller's selection, an optional work item key and the project's current
// branch.
#pragma once

#include <optional>
#include <string>

#include "core/errors.hpp"
#include "runtime/session/session_args.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::session {

// Every given part must match: the session id, the work item the key names
// (NotFound "work item <key>" for an unknown key) and the agent. Without a
// session id the session must also be on the project's current branch.
// NotFound "active session matching the supplied identity" when no active
// session matches, followed, for a named session that exists, by why it does
// not (ended, bound to another work item, another agent's); InvalidInput
// naming both when two match.
core::Result<store::sessions::SessionRecord> select_active_session(
    store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
    const Selection& selection, const std::optional<std::string>& work_key);

}  // namespace kiv::runtime::session
