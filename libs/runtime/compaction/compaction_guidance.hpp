// What the runtime makes of a host's native context compactions in a work
// session. The system never compacts and never switches sessions itself: it
// records what a host reports after a compaction, lets the agent defer the
// suggestion that followed, and evaluates from the session's two newest
// observations whether the compaction left room to go on or whether a
// hand-off at a safe boundary is worth considering.
//
// The state is derived on every read, never stored: a deferral holds only for
// the observation it names, so the next observation ends it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/compaction/compaction_inputs.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::compaction {

// The threshold of a request without a policy, and of a session without an observation.
inline constexpr uint8_t kDefaultThresholdPercent = 50;

struct ObserveCompactionRequest {
  std::string session;  // ULID
  uint64_t expected_revision = 0;
  core::compaction::CompactionObservation observation;
  std::optional<core::compaction::CompactionPolicy> policy;  // none: kDefaultThresholdPercent
};

// What `session compaction defer` and `kiv_compaction_defer` ask for.
using DeferCompactionRequest = CompactionDeferArgs;

// The evaluation of the session's compaction state as a JSON object: the
// state word (deferred, manual_observation, handoff_candidate, continue,
// measurement_missing), its guidance (replaced by the session's own guidance
// when the session has one), the occupancy and its change since the previous
// comparable observation. With `include_observation` also the two newest
// observations, the deferral's event id and the measurement's basis. Read-only.
core::Result<core::Json> evaluate_compaction_guidance(store::opening::StoreHandle& store,
                                                      const std::filesystem::path& project_root,
                                                      const std::string& session_id,
                                                      bool include_observation);

// The evaluation `input` asks for: `session compaction inspect` and `kiv_compaction_get`.
core::Result<core::Json> inspect_compaction(store::opening::StoreHandle& store,
                                            const std::filesystem::path& project_root,
                                            const CompactionInspectArgs& input);

// A recorded observation or deferral: its event (for a repeat with the same
// content, the one already in the log) and the session's evaluation after it.
struct RecordedCompaction {
  store::events::EventRecord event;
  bool replayed = false;
  core::Json evaluation;
};

// What both programs answer for a recorded one: the evaluation with
// `read_only` false, `already_recorded` and `recorded_event_id`.
core::Json recorded_compaction_view(const RecordedCompaction& recorded);

// Records the observation once (a repeat with the same content is answered
// from the log) and evaluates the session after it.
core::Result<RecordedCompaction> record_compaction_observation(store::opening::StoreHandle& store,
                                                               const std::filesystem::path& project_root,
                                                               const ObserveCompactionRequest& request);

// Defers the suggestion of the session's newest observation; answers as
// record_compaction_observation does.
core::Result<RecordedCompaction> record_compaction_deferral(store::opening::StoreHandle& store,
                                                            const std::filesystem::path& project_root,
                                                            const DeferCompactionRequest& request);

}  // namespace kiv::runtime::compaction
