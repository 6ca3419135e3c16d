// The checkpoint a resume of a session would recover from, read through a
// workstream's scoped read: the session's own latest checkpoint or the one it
// inherited, whichever a resume takes.
#pragma once

#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::store::scoped_context {

// The session and the checkpoint's session must be visible and agree with
// their work (WorkstreamAccessDenied or WorkstreamBindingMismatch otherwise);
// a checkpoint saved for another work item or branch than the session's is
// WorkstreamBindingMismatch. None when a resume would recover from nothing.
core::Result<std::optional<sessions::CheckpointRecord>> session_recovery_checkpoint(
    scoped_read::ScopedRead& read, const std::string& session_id);

}  // namespace kiv::store::scoped_context
