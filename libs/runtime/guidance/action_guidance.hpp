// The action view of a work item: its stage view, trimmed of the fields that
// repeat other fields, with exactly one piece of guidance that says what to do
// next, what it rests on and what makes it stale. The session's own state
// (inactive, an execution without an outcome, a user wait) outranks
// everything; then incomplete context, readiness blockers, a compaction that
// suggests a hand-off, an unrecorded management assessment, and finally the
// plain advice to consume the context and go on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::guidance {

// Reshapes the stage view of the project at `project_root` into its action
// view. With a session, the session's guidance and compaction evaluation take
// part and the session's own claims do not count as blockers. Read-only; a
// failed store read or compaction evaluation ends the call with its error.
core::Result<core::Json> build_action_guidance(store::opening::StoreHandle& store,
                                               const std::filesystem::path& project_root,
                                               core::Json stage_view,
                                               const std::optional<std::string>& session_id);

}  // namespace kiv::runtime::guidance
