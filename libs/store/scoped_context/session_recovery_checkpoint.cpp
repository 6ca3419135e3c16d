/*
 * Finds the checkpoint a resume would use and passes it on only if the session that saved it
 * stands up to the same checks as the session being resumed.
 */
#include "store/scoped_context/session_recovery_checkpoint.hpp"

#include "store/scoped_context/scoped_context.hpp"
#include "store/sessions/session_log_reads.hpp"

namespace kiv::store::scoped_context {

core::Result<std::optional<sessions::CheckpointRecord>> session_recovery_checkpoint(
    scoped_read::ScopedRead& read, const std::string& session_id) {
  KIV_TRY_ASSIGN(sessions::SessionRecord session, resolve_visible_session(read, session_id));
  KIV_TRY_ASSIGN(std::optional<sessions::CheckpointRecord> checkpoint,
                 sessions::find_session_recovery_checkpoint(read.store.connection, read.project_id, session));
  // The session's own checkpoint needs no second check, since that session was resolved above.
  if (!checkpoint || checkpoint->session_id == session.id) return checkpoint;
  KIV_TRY_ASSIGN(sessions::SessionRecord saver, resolve_visible_session(read, checkpoint->session_id));
  // The saver may be visible and agree with its own work, yet that work or branch can still differ
  // from this session's.
  if (saver.work_item_id != session.work_item_id || saver.branch_id != session.branch_id)
    return core::fail(
        core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::BindingMismatch)));
  return checkpoint;
}

}  // namespace kiv::store::scoped_context
