// What a session asks to save as a checkpoint, its checks, its JSON value (kept
// in the save attempt's event) and the record of who saved it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"

namespace kiv::store::checkpoint {

struct CheckpointDraft {
  std::string context_hash;  // 64 hexadecimal digits, no prefix
  std::string digest;
  std::string next_action;
  std::vector<std::string> open_loops;
  std::vector<std::string> changed_entities;
  bool operator==(const CheckpointDraft&) const = default;
};

// Secret screen, then the hash and the nonblank texts and entries. No length
// limit here: the event payload cap bounds what a save can store.
core::Status validate_checkpoint_draft(const CheckpointDraft& draft);

// An object (other keys skipped) or an array of exactly five elements.
core::Result<CheckpointDraft> checkpoint_draft_from_value(const core::Json& value);

// Who saved: the agent the caller named, never verified.
core::event_payload::CheckpointActor actor_identity(const std::optional<std::string>& agent);
// What readers use when no actor was recorded.
core::event_payload::CheckpointActor unrecorded_actor();

}  // namespace kiv::store::checkpoint

namespace kiv::core::codec {

KIV_RECORD(store::checkpoint::CheckpointDraft);

}  // namespace kiv::core::codec
