// Saving a checkpoint in two writes: the attempt (checkpoint.started, carrying
// the draft, the caller and the revision the checkpoint describes) and its
// completion (the checkpoint row and the checkpoint.created receipt with the
// session delta). Also the reads of attempts, recorded deltas and receipts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/checkpoint/checkpoint_draft.hpp"
#include "store/checkpoint_save/session_delta.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::store::checkpoint_save {

// Neither the draft nor the session delta may exceed this many bytes of
// compact JSON: both go into the append-only log.
inline constexpr size_t kMaxRecordedBytes = 1048576;
inline constexpr std::string_view kCheckpointAgentRule =
    "checkpoint agent must be nonblank and at most 256 bytes without control characters";

// The attempt; its event id is the attempt id. `expected_revision` is the
// revision the checkpoint describes; the attempt is committed one above it.
core::Result<events::EventRecord> start_checkpoint(opening::StoreHandle& store, const std::string& project_id,
                                                   uint64_t expected_revision, const std::string& session_id,
                                                   const std::optional<std::string>& agent,
                                                   const checkpoint::CheckpointDraft& draft);

// Completes the attempt, which must still be the project's last write.
core::Result<events::WriteResult<sessions::CheckpointRecord>> create_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& attempt_id);

enum class AttemptStatus : uint8_t { Completed, Abandoned, PendingOrInterrupted };
std::string_view attempt_status_name(AttemptStatus status);

struct CheckpointAttempt {
  std::string id;
  uint64_t base_project_revision = 0;
  uint64_t started_project_revision = 0;
  int64_t created_at = 0;
  std::optional<std::string> checkpoint_id;
  AttemptStatus status = AttemptStatus::PendingOrInterrupted;
};

struct CheckpointAttemptWindow {
  std::vector<CheckpointAttempt> attempts;  // newest first
  uint64_t incomplete_count = 0;            // every pending attempt of the session
  uint64_t limit = 0;
  bool may_have_more = false;
};

// Where one attempt stands, by its id (a checkpoint.started event of the project's); completed when a
// checkpoint.created event names it, even beside an abandonment. NotFound "checkpoint save attempt <id>".
core::Result<AttemptStatus> attempt_status(sqlite::Connection& connection, const std::string& project_id,
                                           const std::string& attempt_id);

// InvalidInput "checkpoint attempt limit must be 1..100".
core::Result<CheckpointAttemptWindow> list_checkpoint_attempts(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& session_id, uint64_t limit);

// The delta recorded with the checkpoint; none for a receipt written without one.
core::Result<std::optional<SessionDeltaSnapshot>> checkpoint_session_delta(opening::StoreHandle& store,
                                                                           const std::string& project_id,
                                                                           const std::string& checkpoint_id);

// A summary of the creation receipt (counts and sizes, the actor, the fixed
// statement of what a checkpoint proves); Storage when it has none.
core::Result<core::Json> load_checkpoint_receipt(opening::StoreHandle& store, const std::string& project_id,
                                                 const std::string& checkpoint_id);

// The `actor` of each given checkpoint's creation receipt, as
// load_checkpoint_receipt gives it, by checkpoint id, in one read; a
// checkpoint without a receipt is left out.
core::Result<std::map<std::string, core::Json>> checkpoint_receipt_actors(
    opening::StoreHandle& store, const std::string& project_id,
    const std::vector<std::string>& checkpoint_ids);

}  // namespace kiv::store::checkpoint_save
