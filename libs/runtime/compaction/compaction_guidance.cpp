/*
 * Turns a session's two newest stored compaction observations into a state word, a guidance item
 * and occupancy figures, returned as one JSON object. Payload members are decoded first, then the
 * occupancy is derived, the state chosen, and the session's own guidance, if there is any, put in
 * place of the chosen texts. The two recording functions write their event through the store and
 * then run the same evaluation, so a writer is told what a reader would be told next. A failure in
 * any step ends the call with that error.
 */
#include "runtime/compaction/compaction_guidance.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/action_guidance.hpp"
#include "core/codec/record.hpp"
#include "runtime/session/session_guidance.hpp"
#include "source/project/project_lookup.hpp"
#include "store/compaction/compaction_events.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::compaction {
namespace {

using core::ActionGuidance;
using core::compaction::CompactionObservation;
using core::compaction::CompactionPolicy;
using core::compaction::CompactionTrigger;
using core::compaction::ContextMeasurementBasis;
using core::compaction::ContextMeasurementScope;
using core::guidance::new_guidance_item;
using store::events::EventRecord;

// A stored payload member read as T; an absent member reads as null.
template <class T>
core::Result<std::optional<T>> read_payload_member(const EventRecord& event, std::string_view key) {
  // A payload that is no object, a missing key and a stored null all end as nullopt. A member that
  // is there but does not decode is a Json error instead, so a damaged record is not mistaken for
  // a session without a measurement.
  core::Json member = nullptr;
  if (event.payload.is_object()) {
    if (auto found = event.payload.find(key); found != event.payload.end()) member = *found;
  }
  auto read = core::codec::read<std::optional<T>>(member);
  if (!read) return core::fail(core::Error::json(read.error().text));
  return std::move(*read);
}

// Occupancy after the compaction, only from what the host itself measured over the whole request.
std::optional<double> post_compaction_percent(const std::optional<CompactionObservation>& observation) {
  // A window of 0 counts as unknown, which also keeps the division below from dividing by zero.
  if (!observation || observation->measurement_basis != ContextMeasurementBasis::HostReported ||
      observation->measurement_scope != ContextMeasurementScope::FullRequest || !observation->after_tokens ||
      !observation->context_window_tokens || *observation->context_window_tokens == 0)
    return std::nullopt;
  // Both counts become doubles before the arithmetic, so nothing is truncated: 125000 of 200000
  // tokens gives 62.5. The result is not capped, so a count above the window gives more than 100.
  return static_cast<double>(*observation->after_tokens) * 100.0 /
         static_cast<double>(*observation->context_window_tokens);
}

// The change only means something between comparable compactions: same model,
// same window and same trigger, both measured.
std::optional<double> previous_delta(const std::optional<CompactionObservation>& latest,
                                     const std::optional<CompactionObservation>& previous) {
  // Two unknown windows compare equal and pass this check, but post_compaction_percent then has no
  // value for either, so there is still no delta.
  if (!latest || !previous || latest->model != previous->model ||
      latest->context_window_tokens != previous->context_window_tokens ||
      latest->trigger != previous->trigger)
    return std::nullopt;
  const std::optional<double> now = post_compaction_percent(latest);
  const std::optional<double> before = post_compaction_percent(previous);
  if (!now || !before) return std::nullopt;
  // The difference is in percentage points, not a ratio: 40 before and 55 now gives 15, and a drop
  // in occupancy gives a negative number.
  return *now - *before;
}

// `state` is a view and owns nothing. It is filled from string literals, which live as long as the
// program; a state word built at run time would need an owning string.
struct StateGuidance {
  std::string_view state;
  ActionGuidance guidance;
};

// The order of the checks is the precedence: a deferral wins over the trigger, and the trigger
// over the measured occupancy. A deferred observation at 62.5% against a threshold of 50% is
// therefore "deferred", not "handoff_candidate".
StateGuidance state_guidance(bool deferred, const std::optional<CompactionObservation>& latest,
                             std::optional<double> percent, unsigned threshold) {
  if (deferred)
    return {"deferred", new_guidance_item("This observation was deferred",
                                          "Recorded deferral; native compaction stays enabled",
                                          "Continue the current task without repeating this suggestion",
                                          "Next completed native compaction or changed model/window")};
  // This has to come before the occupancy check, because a manual compaction can carry a full
  // measurement and would otherwise be judged by the threshold meant for automatic ones.
  if (latest && latest->trigger == CompactionTrigger::Manual)
    return {
        "manual_observation",
        new_guidance_item("The recorded compaction was manual",
                          "Manual observation retained separately from automatic compaction policy",
                          "Continue with native compaction enabled", "Next completed automatic compaction")};
  if (percent) {
    const std::string occupancy = fmt::format(
        "Host-reported post-compaction occupancy {:.1f}%; threshold {}% (heuristic)", *percent, threshold);
    // Reaching the threshold is enough: 50.0 against 50 is a hand-off candidate, against 51 it is
    // not. The comparison uses the unrounded value while the text shows one decimal, so 49.96
    // reads as 50.0% and still continues.
    if (*percent >= threshold)
      return {"handoff_candidate",
              new_guidance_item(
                  "Same model/window; completed automatic compaction is at or above threshold", occupancy,
                  "At a safe boundary, checkpoint and estimate fixed + required restart context; "
                  "if smaller and work remains, ask before opening a new session",
                  "User decision, next compaction, or changed model/window; query unresolved "
                  "execution before retrying")};
    return {"continue",
            new_guidance_item("Same model/window; completed automatic compaction is below threshold",
                              occupancy, "Continue the current task with native compaction enabled",
                              "Next completed compaction or changed model/window")};
  }
  // Reached without any observation, and also with one that is not manual but lacks a usable host
  // measurement.
  return {"measurement_missing",
          new_guidance_item("Post-compaction full-request usage or effective window is unknown",
                            "Summary length and cumulative billed tokens cannot establish occupancy",
                            "Continue existing workflow; have the host report available full-request metrics "
                            "without guessing",
                            "Next completed compaction with comparable host measurements")};
}

// A missing number becomes an explicit null, so the keys of the answer stay the same whether or
// not something was measured.
core::Json optional_number(std::optional<double> value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

// The evaluation read as an answer to a write of `event`.
core::Result<RecordedCompaction> evaluate_after(store::opening::StoreHandle& store,
                                                const std::filesystem::path& root,
                                                const std::string& session_id,
                                                store::compaction::CompactionEventWrite written) {
  // The write has already succeeded at this point, so an error here does not mean that nothing was
  // recorded. Repeating the request with the same content is then answered from the log.
  KIV_TRY_ASSIGN(core::Json evaluation, evaluate_compaction_guidance(store, root, session_id, false));
  return RecordedCompaction{
      .event = std::move(written.event), .replayed = written.replayed, .evaluation = std::move(evaluation)};
}

}  // namespace

core::Result<core::Json> evaluate_compaction_guidance(store::opening::StoreHandle& store,
                                                      const std::filesystem::path& project_root,
                                                      const std::string& session_id,
                                                      bool include_observation) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  // The loaded session is not used; the call is there to fail for a session that cannot be loaded
  // in this project, before its events are listed.
  KIV_TRY(store::sessions::load_session(store, project.id, session_id));
  // The newest event comes first: events[0] is the observation being judged, and events[1] serves
  // only for the delta.
  KIV_TRY_ASSIGN(std::vector<EventRecord> events, store::compaction::list_compaction_observations(
                                                      store.connection, project.id, session_id, 2));

  std::optional<CompactionObservation> latest;
  std::optional<CompactionObservation> previous;
  std::optional<CompactionPolicy> policy;
  std::optional<EventRecord> deferral;
  if (!events.empty()) {
    // Policy and deferral both belong to the newest event. Because the deferral is looked up by
    // that event's id, one made for an older observation is not found here and has no effect.
    KIV_TRY_ASSIGN(latest, read_payload_member<CompactionObservation>(events[0], "observation"));
    KIV_TRY_ASSIGN(policy, read_payload_member<CompactionPolicy>(events[0], "policy"));
    KIV_TRY_ASSIGN(deferral, store::compaction::find_compaction_deferral(store.connection, project.id,
                                                                         session_id, events[0].id));
  }
  if (events.size() > 1) {
    KIV_TRY_ASSIGN(previous, read_payload_member<CompactionObservation>(events[1], "observation"));
  }

  // An event stored with a null policy falls back to the default too, as does a session without
  // events.
  const unsigned threshold = policy ? policy->post_compaction_threshold_percent : kDefaultThresholdPercent;
  // Computed whatever the state turns out to be, so deferred and manual observations still report
  // their occupancy.
  const std::optional<double> percent = post_compaction_percent(latest);
  StateGuidance chosen = state_guidance(deferral.has_value(), latest, percent, threshold);
  KIV_TRY_ASSIGN(std::optional<ActionGuidance> session_guidance,
                 session::build_session_guidance(store, project.id, session_id));
  // Only the guidance is replaced. The state keeps describing the compaction, so
  // "handoff_candidate" can appear next to texts about a session that is no longer active.
  if (session_guidance) chosen.guidance = std::move(*session_guidance);
  // Checked after the replacement, so the budget applies to the guidance that is really returned,
  // whichever source it came from.
  KIV_TRY(core::guidance::check_guidance_budget(chosen.guidance));

  core::Json result = core::Json::object();
  result["freshness_basis"] = "runtime_records_only";
  result["guidance"] = core::codec::to_json(chosen.guidance);
  result["native_compaction"] = "unchanged";
  result["observation_event_id"] = events.empty() ? core::Json(nullptr) : core::Json(events[0].id);
  result["ok"] = true;
  result["policy"] = core::Json{{"post_compaction_threshold_percent", threshold}};
  result["post_compaction_percent"] = optional_number(percent);
  result["previous_delta_percentage_points"] = optional_number(previous_delta(latest, previous));
  result["project_id"] = project.id;
  result["project_revision"] = project.project_revision;
  result["read_only"] = true;
  result["session"] = session_id;
  result["session_switch_performed"] = false;
  result["state"] = chosen.state;
  result["version"] = 1;
  // The flag only adds keys. An observation that does not exist is written as null rather than
  // left out.
  if (include_observation) {
    result["deferral_event_id"] = deferral ? core::Json(deferral->id) : core::Json(nullptr);
    result["measurement_basis"] =
        "host_reported_not_independently_verified; absent costs/durations remain unknown";
    result["observation"] = core::codec::to_json(latest);
    result["previous_observation"] = core::codec::to_json(previous);
  }
  return result;
}

core::Json recorded_compaction_view(const RecordedCompaction& recorded) {
  // Works on a copy, so `recorded` keeps its evaluation, in which `read_only` is still true.
  core::Json answer = recorded.evaluation;
  answer["read_only"] = false;
  answer["already_recorded"] = recorded.replayed;
  answer["recorded_event_id"] = recorded.event.id;
  return answer;
}

core::Result<RecordedCompaction> record_compaction_observation(store::opening::StoreHandle& store,
                                                               const std::filesystem::path& project_root,
                                                               const ObserveCompactionRequest& request) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  // The default is filled in before the store sees the request, so a report without a policy and
  // one that names 50 hand over the same content.
  const CompactionPolicy policy = request.policy.value_or(CompactionPolicy{kDefaultThresholdPercent});
  KIV_TRY_ASSIGN(
      store::compaction::CompactionEventWrite written,
      store::compaction::record_compaction_observation(store, project.id, request.expected_revision,
                                                       request.session, request.observation, policy));
  return evaluate_after(store, project_root, request.session, std::move(written));
}

core::Result<RecordedCompaction> record_compaction_deferral(store::opening::StoreHandle& store,
                                                            const std::filesystem::path& project_root,
                                                            const DeferCompactionRequest& request) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  KIV_TRY_ASSIGN(
      store::compaction::CompactionEventWrite written,
      store::compaction::record_compaction_deferral(store, project.id, request.expected_revision,
                                                    request.session, request.observation_event_id));
  // The evaluation looks at the newest observation, which need not be the one the request names.
  // Repeating a deferral of an older observation therefore succeeds but can return a state other
  // than "deferred".
  return evaluate_after(store, project_root, request.session, std::move(written));
}

core::Result<core::Json> inspect_compaction(store::opening::StoreHandle& store,
                                            const std::filesystem::path& project_root,
                                            const CompactionInspectArgs& input) {
  // Nothing is recorded on this path, so the evaluation goes out as it is, with `read_only` true.
  return evaluate_compaction_guidance(store, project_root, input.session, input.include_observation);
}

}  // namespace kiv::runtime::compaction
