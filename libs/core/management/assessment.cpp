/*
 * Turns the facts a host asserts about one piece of work into a management mode, with the reasons,
 * unknown facts and actions that go with it. validate_observation is the gate for a submitted
 * observation; assess_mode does not call it and works from whatever facts it is given. assess_mode
 * starts from the caller's reasons, sorts the facts into reasons and unknowns, then picks the mode
 * from those two lists. The action and maintenance lists depend on the mode, so it has to be
 * settled before they are built.
 */
#include "core/management/assessment.hpp"

#include <string>

#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::management {

namespace {

// 30 minutes as 30 * 60 * 1000 ms. The signal text in assess_mode spells out the same number, so
// the two have to change together; the same holds for the rework limit below.
constexpr uint64_t kElapsedSignalMs = 1'800'000;
constexpr uint32_t kReworkSignalCycles = 3;

// Ties one optional fact, through a pointer to member, to the name listed when it is unknown and
// the reason code given when it is false.
struct BooleanFact {
  std::optional<bool> ManagementObservation::*member;
  const char* name;
  const char* reason_when_false;
};

// Each fact is phrased so that true speaks for light management. Row order becomes the order of
// entries in the decision.
constexpr BooleanFact kBooleanFacts[] = {
    {&ManagementObservation::single_outcome, "single_outcome", "multiple_outcomes"},
    {&ManagementObservation::bounded_scope, "bounded_scope", "scope_requires_planning"},
    {&ManagementObservation::single_executor, "single_executor", "handoff_or_collaboration"},
    {&ManagementObservation::no_deferred_wait, "no_deferred_wait", "deferred_wait"},
    {&ManagementObservation::plan_valid, "plan_valid", "plan_invalidated"},
    {&ManagementObservation::outcome_known, "outcome_known", "query_outcome_before_retry"},
};

}  // namespace

Status validate_observation(const ManagementObservation& observation, int64_t now) {
  // Runs first, so sensitive content is reported as such even when the time or the unit count is
  // wrong too.
  KIV_TRY(secrets::reject_secret_record(codec::to_json(observation)));
  if (observation.observed_at < 0 || observation.observed_at > now)
    return fail(Error::invalid_input(std::string(kObservationMessage)));
  if (text::is_blank(observation.note) || observation.note.size() > kMaxNoteBytes)
    return fail(Error::invalid_input(std::string(kObservationMessage)));
  if (observation.independently_schedulable_units && *observation.independently_schedulable_units == 0)
    return fail(Error::invalid_input(std::string(kObservationMessage)));
  return {};
}

ManagementDecision assess_mode(const std::optional<ManagementObservation>& observation,
                               std::vector<ManagementReason> caller_reasons, bool continuous_retained) {
  // No observation at all: every fact is unknown.
  const ManagementObservation facts = observation.value_or(ManagementObservation{});
  ManagementDecision d;
  d.version = 1;
  d.reasons = std::move(caller_reasons);

  for (const auto& fact : kBooleanFacts) {
    // With single_outcome false and plan_valid absent, the loop yields the reason
    // multiple_outcomes and the unknown plan_valid; a true fact leaves no trace.
    const auto& value = facts.*fact.member;
    if (!value)
      d.unknown_observations.emplace_back(fact.name);
    else if (!*value)
      d.reasons.push_back({fact.reason_when_false, "host_assertion", fact.name});
  }
  if (!facts.independently_schedulable_units)
    d.unknown_observations.emplace_back("independently_schedulable_units");
  else if (*facts.independently_schedulable_units >= 2)
    d.reasons.push_back({"independent_work_units", "host_assertion", "independently_schedulable_units"});

  // An absent elapsed time or rework count gives no signal and is not listed as unknown, so it
  // cannot make the mode undetermined.
  if (facts.active_elapsed_ms && *facts.active_elapsed_ms >= kElapsedSignalMs)
    d.reevaluation_signals.emplace_back("active_elapsed_at_least_30_minutes");
  if (facts.completed_rework_cycles && *facts.completed_rework_cycles >= kReworkSignalCycles)
    d.reevaluation_signals.emplace_back("at_least_3_completed_rework_cycles");

  // Signals ask for re-evaluation; they never upgrade the mode.
  if (continuous_retained) {
    d.reasons.push_back({"continuous_management_retained", "runtime_history", "previous_management_record"});
    d.mode = ManagementMode::Continuous;
  } else if (!d.reasons.empty()) {
    // One reason is enough even while other facts are unknown, which is why reasons are tested
    // before unknowns.
    d.mode = ManagementMode::Continuous;
  } else if (!d.unknown_observations.empty()) {
    d.mode = ManagementMode::Undetermined;
  } else {
    d.mode = ManagementMode::Lightweight;
  }

  d.required_actions = {"preserve_identity_intent_scope_and_current_state",
                        "consume_required_context_and_hard_rules",
                        "retain_completion_basis_and_actual_outcome",
                        "check_source_versions_permissions_claims_and_request_identity"};
  if (d.mode == ManagementMode::Continuous) {
    for (const char* a :
         {"maintain_dependencies_and_ownership", "checkpoint_at_wait_handoff_interruption_and_phase_change",
          "maintain_next_action_wait_conditions_and_open_loops", "query_unknown_results_before_any_retry"})
      d.required_actions.emplace_back(a);
  }
  if (d.mode == ManagementMode::Undetermined)
    d.required_actions.emplace_back("assess_unknown_management_facts");
  if (!d.reevaluation_signals.empty())
    d.required_actions.emplace_back("reevaluate_scope_plan_and_recovery_without_automatic_upgrade");

  if (d.mode == ManagementMode::Continuous)
    d.optional_maintenance = {"per_tool_checkpoints", "duplicate_goal_rule_or_report_bodies"};
  else
    d.optional_maintenance = {"separate_goal_document_when_explicit_inheritance_suffices",
                              "per_tool_checkpoints", "task_graph_without_dependencies",
                              "duplicate_summaries_or_evidence_bodies"};

  d.completion_policy = "unchanged_source_policy";
  d.execution_admission = "not_granted_by_management_classification";
  return d;
}

}  // namespace kiv::core::management
