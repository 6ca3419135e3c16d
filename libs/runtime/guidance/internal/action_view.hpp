// The store-free half of the action view: given what was read about the
// session, choose the guidance and reshape the stage view around it.
#pragma once

#include <optional>
#include <string>

#include "core/action_guidance.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::runtime::guidance::internal {

// What the action view reads about the session the caller named.
struct SessionReadings {
  std::string session_id;
  std::optional<core::ActionGuidance> guidance;  // the session's own guidance, if any
  core::Json compaction;                         // the session's compaction evaluation
};

// The action view of `stage_view`. Fails with a JSON error when a hand-off
// guidance of the compaction evaluation does not read as guidance, and with
// InvalidInput when the chosen guidance exceeds its byte budget.
core::Result<core::Json> shape_action_view(core::Json stage_view,
                                           const std::optional<SessionReadings>& session);

}  // namespace kiv::runtime::guidance::internal
