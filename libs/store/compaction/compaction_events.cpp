/*
 * Records compactions and deferrals as events in the project log and reads them back. Both writes
 * follow one path: load the session, look for an event already stored under the same identity and
 * return it if found, otherwise build a new event and hand it to a write transaction. Ordering
 * rules are checked inside that transaction, on its connection, because the log may have moved
 * since the first lookup. No state is kept outside the log, so "newest" always means the highest
 * project revision among the session's events.
 */
#include "store/compaction/compaction_events.hpp"

#include <fmt/format.h>

#include "core/compaction/validation.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/reader.hpp"
#include "core/time.hpp"
#include "store/events/event_binding.hpp"
#include "store/events/event_lookup.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::compaction {
namespace {

using core::compaction::CompactionObservation;
using core::compaction::CompactionPolicy;
using core::event_payload::EventImportance;

constexpr std::string_view kInvalidIdentity = "invalid compaction event identity";
// The unary plus keeps SQLite from using an index on project_id, which steers it towards the
// session. Here and in the queries below the project still filters the rows.
constexpr std::string_view kNewestObservationId =
    "SELECT id FROM events WHERE +project_id=?1 AND session_id=?2 AND "
    "event_type='client.compaction_observed' "
    "ORDER BY project_revision DESC LIMIT 1";

// Gives null for a missing key and also for a payload that is not an object, so a stored event of
// the wrong shape ends in a failed comparison or read instead of an exception.
core::Json member_or_null(const core::Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto found = payload.find(key);
  return found == payload.end() ? core::Json(nullptr) : *found;
}

// The event bound to the session's work item, session and branch.
core::Result<events::NewEvent> session_event(const sessions::SessionRecord& session,
                                             core::Result<core::event_payload::BuiltinEvent> built) {
  // Takes the result of make_event unopened, so callers can nest the two calls and a build error
  // passes straight through.
  if (!built) return core::fail(std::move(built).error());
  events::NewEvent event = events::new_event(std::move(*built));
  // The links are copied from the session as it was read before the transaction;
  // check_event_binding tests them again once inside it.
  event.work_item_id = session.work_item_id;
  event.session_id = session.id;
  event.branch_id = session.branch_id;
  return event;
}

}  // namespace

core::Result<std::optional<events::EventRecord>> find_compaction_event(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& session_id,
                                                                       std::string_view event_type,
                                                                       const std::string& identity) {
  // One query serves both event types, since the type decides which of the two payload members can
  // match. An observation is found by its compaction_id, a deferral by the id of the observation
  // event it names.
  KIV_TRY_ASSIGN(std::optional<std::string> id,
                 connection.query_optional_value<std::string>(
                     "SELECT id FROM events WHERE +project_id=?1 AND session_id=?2 AND event_type=?3 AND "
                     "(json_extract(payload_json,'$.observation.compaction_id')=?4 OR "
                     "json_extract(payload_json,'$.observation_event_id')=?4) ORDER BY project_revision DESC "
                     "LIMIT 1",
                     project_id, session_id, event_type, identity));
  return events::load_selected_event(connection, project_id, id, kInvalidIdentity);
}

core::Result<std::optional<events::EventRecord>> find_compaction_deferral(
    sqlite::Connection& connection, const std::string& project_id, const std::string& session_id,
    const std::string& observation_event_id) {
  // Run only for its error, the record itself is dropped. Without it, an unknown session would
  // look like one that has no deferral.
  KIV_TRY(sessions::get_session(connection, project_id, session_id));
  return find_compaction_event(connection, project_id, session_id, kDeferredType, observation_event_id);
}

core::Result<std::vector<events::EventRecord>> list_compaction_observations(sqlite::Connection& connection,
                                                                            const std::string& project_id,
                                                                            const std::string& session_id,
                                                                            uint64_t limit) {
  // Comes before the limit check, so an unknown session is reported even when the limit is also
  // out of range.
  KIV_TRY(sessions::get_session(connection, project_id, session_id));
  if (limit < 1 || limit > 100)
    return core::fail(core::Error::invalid_input("compaction limit must be 1..100"));
  // The ids are gathered first and the statement is closed at the end of the block, before each
  // event is loaded by its own lookup. Loading them in the same order keeps the newest first.
  std::vector<std::string> ids;
  {
    KIV_TRY_ASSIGN(sqlite::Statement select,
                   connection.query("SELECT id FROM events WHERE +project_id=?1 AND session_id=?2 AND "
                                    "event_type='client.compaction_observed' ORDER BY project_revision DESC "
                                    "LIMIT ?3",
                                    project_id, session_id, limit));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, select.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, select.get_text(0));
      ids.push_back(std::move(id));
    }
  }
  std::vector<events::EventRecord> observations;
  observations.reserve(ids.size());
  for (const std::string& id : ids) {
    KIV_TRY_ASSIGN(std::optional<events::EventRecord> event,
                   events::load_selected_event(connection, project_id, id, kInvalidIdentity));
    observations.push_back(std::move(*event));
  }
  return observations;
}

core::Status check_compaction_sequence(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& session_id,
                                       const CompactionObservation& observation, events::NewEvent& event) {
  // Repeated inside the transaction because the session may have ended after the caller read it.
  // It comes first, so an ended session is reported as such and not as an ordering conflict.
  KIV_TRY(events::check_event_binding(connection, project_id, event, true));
  KIV_TRY_ASSIGN(std::optional<std::string> stored_text,
                 connection.query_optional_value<std::string>(
                     "SELECT payload_json FROM events WHERE +project_id=?1 AND session_id=?2 AND "
                     "event_type='client.compaction_observed' ORDER BY project_revision DESC LIMIT 1",
                     project_id, session_id));
  // The session's first observation has nothing to follow, so any sequence number is accepted as a
  // start.
  if (!stored_text) return {};
  auto payload = core::json::parse(*stored_text);
  if (!payload) return core::fail(core::Error::json(payload.error().text));
  // A stored observation that does not read blocks the new write with a Json error, as the order
  // cannot be established against it.
  auto stored = core::codec::read<CompactionObservation>(member_or_null(*payload, "observation"));
  if (!stored) return core::fail(core::Error::json(stored.error().text));
  // The sequence must rise but the time may stand still. With 5 stored at time t, a new 5 is
  // refused at any time, 6 is refused at t-1 and accepted at t. Gaps are allowed, so 9 could
  // follow 5 directly.
  if (observation.sequence <= stored->sequence || observation.observed_at < stored->observed_at)
    return core::fail(
        core::Error::source_conflict("out-of-order compaction; latest observation was retained"));
  return {};
}

core::Result<CompactionEventWrite> record_compaction_observation(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& session_id, const CompactionObservation& observation, const CompactionPolicy& policy) {
  // The clock is read once and handed to the validation. Both inputs are checked before the store
  // is touched, so a malformed report fails even if its compaction_id is already stored.
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY(core::compaction::validate_observation(observation, now));
  KIV_TRY(core::compaction::validate_threshold_percent(policy));
  auto& connection = store.connection;
  KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(connection, project_id, session_id));
  if (!session.work_item_id)
    return core::fail(core::Error::invalid_input("compaction requires a work-bound session"));

  // A repeated report is answered from the log before any transaction, so a
  // host retrying with a stale expected revision still gets its event back.
  KIV_TRY_ASSIGN(
      std::optional<events::EventRecord> earlier,
      find_compaction_event(connection, project_id, session_id, kObservedType, observation.compaction_id));
  if (earlier) {
    // The id alone does not make a repeat: observation and policy must both equal what was stored,
    // compared as JSON. The same report with a threshold of 70 instead of 80 is a conflict.
    const bool same =
        core::json::json_equal(member_or_null(earlier->payload, "observation"),
                               core::codec::to_json(observation)) &&
        core::json::json_equal(member_or_null(earlier->payload, "policy"), core::codec::to_json(policy));
    if (!same)
      return core::fail(
          core::Error::source_conflict("compaction_id already binds different observations or policy"));
    // Returns without opening a transaction, so the project revision does not move and the
    // session's status is not checked; a repeat is answered even after the session has ended.
    return CompactionEventWrite{std::move(*earlier), true};
  }

  KIV_TRY_ASSIGN(
      events::NewEvent event,
      session_event(session, core::event_payload::make_event(
                                 kObservedType, EventImportance::Low,
                                 "Recorded completed native compaction; no session switch performed",
                                 core::event_payload::CompactionObserved{observation, policy})));
  // The sequence check has to run here and not before the call, so that no other write can slip in
  // between check and insert. An identical report stored since the lookup above is refused at this
  // point, because its sequence is no longer greater.
  KIV_TRY_ASSIGN(auto written,
                 events::run_write_transaction(store, project_id, expected_revision, std::move(event),
                                               [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                                 return check_compaction_sequence(c, project_id, session_id,
                                                                                  observation, e);
                                               }));
  return CompactionEventWrite{std::move(written.event), false};
}

core::Status check_deferral_target(sqlite::Connection& connection, const std::string& project_id,
                                   const std::string& session_id, const std::string& observation_event_id,
                                   events::NewEvent& event) {
  KIV_TRY(events::check_event_binding(connection, project_id, event, true));
  KIV_TRY_ASSIGN(std::optional<std::string> newest,
                 connection.query_optional_value<std::string>(kNewestObservationId, project_id, session_id));
  // Compares event ids, not compaction ids. A session with no observations fails in the same way
  // as one whose latest is a different event.
  if (!newest || *newest != observation_event_id)
    return core::fail(core::Error::source_conflict("defer requires the latest observation in this session"));
  return {};
}

core::Result<CompactionEventWrite> record_compaction_deferral(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const std::string& session_id,
                                                              const std::string& observation_event_id) {
  auto& connection = store.connection;
  KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(connection, project_id, session_id));
  KIV_TRY_ASSIGN(
      std::optional<events::EventRecord> earlier,
      find_compaction_event(connection, project_id, session_id, kDeferredType, observation_event_id));
  // Answered before the newest-observation rule applies. If c1 was deferred and c2 has since been
  // observed, deferring c1 again still returns the stored event, while a first deferral of c1
  // would now be refused.
  if (earlier) return CompactionEventWrite{std::move(*earlier), true};

  KIV_TRY_ASSIGN(
      events::NewEvent event,
      session_event(session, core::event_payload::make_event(
                                 kDeferredType, EventImportance::Low,
                                 "Deferred session-switch suggestion until the next compaction observation",
                                 core::event_payload::CompactionDeferred{observation_event_id})));
  // The target is checked inside the write because a new observation could arrive after the
  // lookup, and the suggestion being held back would then belong to an older one.
  KIV_TRY_ASSIGN(auto written,
                 events::run_write_transaction(store, project_id, expected_revision, std::move(event),
                                               [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                                 return check_deferral_target(c, project_id, session_id,
                                                                              observation_event_id, e);
                                               }));
  return CompactionEventWrite{std::move(written.event), false};
}

}  // namespace kiv::store::compaction
