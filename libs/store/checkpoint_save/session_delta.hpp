// The exact account a checkpoint keeps of its session's window: the session's
// own events, every source observation of the project in the same revisions,
// what the store saw change and what the agent reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/records/important_event.hpp"
#include "store/records/source_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::checkpoint_save {

// One source event of the window. `changes` holds the event's projection
// changes as stored (objects with kind, id, external_key, action and revisions).
struct SourceObservation {
  records::EventReference event;
  std::string source_id;
  std::string operation;
  bool historical_details_known = false;
  std::optional<records::SourceState> before;
  std::optional<records::SourceState> after;
  core::Json changes = core::Json::array();
  bool operator==(const SourceObservation&) const = default;
};

inline constexpr std::string_view kContextHashOrigin =
    "caller_supplied_last_used_context; hash syntax checked, content not independently verified";
inline constexpr std::string_view kDigestOrigin = "caller_supplied_progress_summary";
inline constexpr std::string_view kDeltaScope =
    "Exact session process summaries after its previous successful checkpoint or session start; checkpoint "
    "bookkeeping excluded. All project source observations in the same revision window are observations, not "
    "claims that this agent authored them. Full event/source/artifact bodies are excluded; legacy source "
    "receipts retain unknown historical details.";

struct SessionDeltaSnapshot {
  uint32_t schema = 1;
  std::string project_id;
  std::string session_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> baseline_checkpoint_id;
  uint64_t after_revision = 0;    // exclusive
  uint64_t through_revision = 0;  // inclusive
  std::vector<records::ImportantEvent> session_events;
  std::vector<SourceObservation> source_observations;
  std::vector<std::string> observed_changed_entities;  // sorted, no repeats
  std::vector<std::string> reported_changed_entities;  // as the draft gave them
  std::string context_hash_origin{kContextHashOrigin};
  std::string digest_origin{kDigestOrigin};
  std::string scope{kDeltaScope};
  bool operator==(const SessionDeltaSnapshot&) const = default;
};

// Gathers the window after the session's previous checkpoint (or its start)
// through `through_revision`. The caller loaded the session in its transaction.
core::Result<SessionDeltaSnapshot> collect_session_events(sqlite::Connection& connection,
                                                          const std::string& project_id,
                                                          const sessions::SessionRecord& session,
                                                          uint64_t through_revision,
                                                          std::vector<std::string> reported_changed_entities);

}  // namespace kiv::store::checkpoint_save

namespace kiv::core::codec {

KIV_RECORD(store::checkpoint_save::SourceObservation);
KIV_RECORD(store::checkpoint_save::SessionDeltaSnapshot);

}  // namespace kiv::core::codec
