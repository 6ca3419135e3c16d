// Handing unfinished work on: the sending session closes as "incomplete" with
// its claims, and a named receiving session takes over its live claim and is
// told which checkpoint to continue from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/claim_record.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::sessions {

struct ClaimTransfer {
  SessionRecord from_session;               // as re-read after the hand-off
  std::optional<SessionRecord> to_session;  // as read before it
  CheckpointRecord checkpoint;
  std::vector<std::string> closed_claim_ids;
  std::optional<records::ClaimRecord> transferred_claim;
};

struct HandoffResult {
  ClaimTransfer transfer;
  events::EventRecord event;  // the last event appended
};

core::Result<HandoffResult> hand_off_work(opening::StoreHandle& store, const std::string& project_id,
                                          uint64_t expected_revision, const std::string& from_session_id,
                                          const std::optional<std::string>& to_session_id,
                                          std::optional<uint64_t> ttl_ms);

// The checkpoint of the latest hand-off the session received, if any.
core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(opening::StoreHandle& store,
                                                                          const std::string& project_id,
                                                                          const std::string& session_id);

}  // namespace kiv::store::sessions
