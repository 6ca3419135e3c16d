// A session that stops its turn for its user: the wait saves a checkpoint and
// records the pending question, the reply records the answer or a
// cancellation. Both belong to the client the session is bound to; nothing
// here starts a turn.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "store/checkpoint/checkpoint_draft.hpp"
#include "store/mcp/waits.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/checkpoint_record.hpp"

namespace kiv::runtime::session {

// InvalidTransition "session is waiting for user input; record a reply or
// explicit cancellation before continuing" while a wait of the session, or of
// a session it was resumed from, is pending. Reads only.
core::Status ensure_not_waiting(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::string& session_id);

struct WaitRequest {
  std::string client;  // the caller, whose session waits
  std::string session_id;
  uint64_t expected_revision = 0;
  std::string question;  // already checked by the caller
  store::checkpoint::CheckpointDraft checkpoint;
};

struct CreatedWait {
  store::records::CheckpointRecord checkpoint;  // the checkpoint saved for the wait
  store::mcp::WaitWrite waited;                 // "mcp.wait_created"
};

// Checks the session may wait (not waiting already, active and bound to the
// client) before anything is written, then saves the checkpoint and records
// the wait on it, each at the revision the one before left.
core::Result<CreatedWait> wait_for_user(store::opening::StoreHandle& store, const std::string& project_id,
                                        const WaitRequest& request);

struct WaitReply {
  std::string client;  // the caller, who must own the wait
  std::string wait_id;
  uint64_t expected_revision = 0;
  std::string text;  // the reply, or the cancellation reason
  bool cancel = false;
};

// RuleViolation "wait access denied for this client" for a wait of another
// client; otherwise the reply or cancellation as recorded.
core::Result<store::mcp::WaitWrite> reply_to_wait(store::opening::StoreHandle& store,
                                                  const std::string& project_id, const WaitReply& request);

}  // namespace kiv::runtime::session
