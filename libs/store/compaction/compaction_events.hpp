// The record of a host's native context compactions in a work session: each
// reported compaction is one "client.compaction_observed" event carrying the
// observation and the policy in force, and a decision to hold back the
// session-switch suggestion that followed it is one
// "client.compaction_deferred" event naming that observation. Both writes are
// idempotent: a repeated report returns the stored event and writes nothing.
// Per session, observations keep a strictly increasing sequence and
// non-decreasing times; only the newest observation can be deferred.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::compaction {

inline constexpr std::string_view kObservedType = "client.compaction_observed";
inline constexpr std::string_view kDeferredType = "client.compaction_deferred";

// The event a compaction write returns, and whether it was already stored.
struct CompactionEventWrite {
  events::EventRecord event;
  bool replayed = false;
};

core::Result<CompactionEventWrite> record_compaction_observation(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& session_id, const core::compaction::CompactionObservation& observation,
    const core::compaction::CompactionPolicy& policy);

// Inside the observation's write: the strict session binding of `event`, then
// the order against the session's newest stored observation.
core::Status check_compaction_sequence(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& session_id,
                                       const core::compaction::CompactionObservation& observation,
                                       events::NewEvent& event);

core::Result<CompactionEventWrite> record_compaction_deferral(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const std::string& session_id,
                                                              const std::string& observation_event_id);

// Inside the deferral's write: the strict session binding of `event`, then the
// named observation must be the session's newest.
core::Status check_deferral_target(sqlite::Connection& connection, const std::string& project_id,
                                   const std::string& session_id, const std::string& observation_event_id,
                                   events::NewEvent& event);

// The deferral of that observation, if recorded. NotFound for a session of another project.
core::Result<std::optional<events::EventRecord>> find_compaction_deferral(
    sqlite::Connection& connection, const std::string& project_id, const std::string& session_id,
    const std::string& observation_event_id);

// The newest event of `event_type` in the session whose payload names
// `identity` as its observation's compaction_id or as observation_event_id.
core::Result<std::optional<events::EventRecord>> find_compaction_event(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& session_id,
                                                                       std::string_view event_type,
                                                                       const std::string& identity);

// The session's observation events, newest first; `limit` 1..100.
core::Result<std::vector<events::EventRecord>> list_compaction_observations(sqlite::Connection& connection,
                                                                            const std::string& project_id,
                                                                            const std::string& session_id,
                                                                            uint64_t limit);

}  // namespace kiv::store::compaction
