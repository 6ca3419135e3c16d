#include "store/checkpoint/checkpoint_draft.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::checkpoint::CheckpointDraft, .unknown = Unknown::Skip, .min_elements = 5,
                  .fields = {field<&R::context_hash>(), field<&R::digest>(), field<&R::next_action>(),
                             field<&R::open_loops>(), field<&R::changed_entities>()});

}  // namespace kiv::core::codec

namespace kiv::store::checkpoint {

core::Status validate_checkpoint_draft(const CheckpointDraft& draft) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(draft)));
  auto blank = [](const std::string& s) { return core::text::is_blank(s); };
  // Each field to write again, after the fixed text.
  std::vector<std::string> faults;
  if (!core::hash::is_sha256_hex(draft.context_hash))
    faults.emplace_back(
        "context_hash is not the 64 hex digits of a context hash: pass the work_context.context_hash of the "
        "context you last used (kiv --json context compile prints it); never invent one");
  if (blank(draft.digest)) faults.emplace_back("digest is blank");
  if (blank(draft.next_action)) faults.emplace_back("next_action is blank");
  for (const auto* list : {&draft.open_loops, &draft.changed_entities}) {
    const auto found = std::ranges::find_if(*list, blank);
    if (found != list->end())
      faults.push_back(fmt::format("{} entry {} is blank",
                                   list == &draft.open_loops ? "open_loops" : "changed_entities",
                                   found - list->begin() + 1));
  }
  if (!faults.empty())
    return core::fail(core::Error::invalid_input(fmt::format(
        "checkpoint requires a SHA256 context hash, digest, next action and nonblank list entries; {}",
        fmt::join(faults, "; "))));
  return {};
}

core::Result<CheckpointDraft> checkpoint_draft_from_value(const core::Json& value) {
  if (!value.is_object() && !value.is_array())
    return core::fail(core::Error::json("checkpoint draft must be an object or an array"));
  if (value.is_array() && value.size() != 5)
    return core::fail(core::Error::json("checkpoint draft array must have exactly 5 elements"));
  return core::codec::read<CheckpointDraft>(value);
}

core::event_payload::CheckpointActor actor_identity(const std::optional<std::string>& agent) {
  using core::event_payload::ActorOrigin;
  return {.agent_id = agent,
          .identity_verified = false,
          .origin = agent ? ActorOrigin::CallerSuppliedAgent : ActorOrigin::Undeclared};
}

core::event_payload::CheckpointActor unrecorded_actor() {
  return {.agent_id = std::nullopt,
          .identity_verified = false,
          .origin = core::event_payload::ActorOrigin::NotRecorded};
}

}  // namespace kiv::store::checkpoint
