/*
 * Pins the assessment rules, the observation checks and the JSON forms of the records. The
 * assessment tests start from all_true, an observation that gives the lightweight mode with one
 * unit, and change one or a few facts to see what moves. The validation tests walk the edges of
 * each bound and the order of the checks. The form tests read and write records through the codec,
 * so they also fix field order and the treatment of unknown members.
 */
#include "core/management/assessment.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::management {
namespace {

using Strings = std::vector<std::string>;

// The four actions each mode requires, in order. Other actions are appended after them, so a
// whole-list comparison also checks that nothing was added.
const Strings kBase = {"preserve_identity_intent_scope_and_current_state",
                       "consume_required_context_and_hard_rules",
                       "retain_completion_basis_and_actual_outcome",
                       "check_source_versions_permissions_claims_and_request_identity"};
// Shared by the lightweight and undetermined modes; the continuous mode has a list of its own.
const Strings kLightMaintenance = {"separate_goal_document_when_explicit_inheritance_suffices",
                                   "per_tool_checkpoints", "task_graph_without_dependencies",
                                   "duplicate_summaries_or_evidence_bodies"};

// Sets the six boolean facts and the unit count but leaves elapsed time and rework cycles absent,
// which is still a complete set of facts: neither is reported as unknown.
ManagementObservation all_true(uint32_t units) {
  ManagementObservation o;
  o.observed_at = 10;
  o.note = "n";
  o.single_outcome = o.bounded_scope = o.single_executor = o.no_deferred_wait = o.plan_valid =
      o.outcome_known = true;
  o.independently_schedulable_units = units;
  return o;
}

// An absent observation is assessed as one with no facts, so all seven mode facts come back as
// unknown: the six booleans in table order, then the unit count.
TEST(ManagementAssessment, NoObservationIsUndetermined) {
  auto d = assess_mode(std::nullopt, {}, false);
  EXPECT_EQ(d.mode, ManagementMode::Undetermined);
  EXPECT_EQ(d.unknown_observations,
            (Strings{"single_outcome", "bounded_scope", "single_executor", "no_deferred_wait", "plan_valid",
                     "outcome_known", "independently_schedulable_units"}));
  EXPECT_TRUE(d.reasons.empty());
  EXPECT_TRUE(d.reevaluation_signals.empty());
  Strings actions = kBase;
  actions.push_back("assess_unknown_management_facts");
  EXPECT_EQ(d.required_actions, actions);
  EXPECT_EQ(d.optional_maintenance, kLightMaintenance);
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.completion_policy, "unchanged_source_policy");
  EXPECT_EQ(d.execution_admission, "not_granted_by_management_classification");
}

TEST(ManagementAssessment, ModesFromFacts) {
  auto light = assess_mode(all_true(1), {}, false);
  EXPECT_EQ(light.mode, ManagementMode::Lightweight);
  EXPECT_EQ(light.required_actions, kBase);
  EXPECT_TRUE(light.unknown_observations.empty());

  // Two units is the smallest count that gives a reason, and that single reason moves the work to
  // continuous.
  auto two = assess_mode(all_true(2), {}, false);
  EXPECT_EQ(two.mode, ManagementMode::Continuous);
  ASSERT_EQ(two.reasons.size(), 1u);
  EXPECT_EQ(two.reasons[0], (ManagementReason{"independent_work_units", "host_assertion",
                                              "independently_schedulable_units"}));
  // The four base actions plus the four that the continuous mode adds.
  EXPECT_EQ(two.required_actions.size(), 8u);
  EXPECT_EQ(two.required_actions.back(), "query_unknown_results_before_any_retry");
  EXPECT_EQ(two.optional_maintenance,
            (Strings{"per_tool_checkpoints", "duplicate_goal_rule_or_report_bodies"}));

  // One false fact and one unknown fact together: the false one decides the mode, while the
  // unknown one is still listed.
  auto mixed_obs = all_true(1);
  mixed_obs.no_deferred_wait = false;
  mixed_obs.plan_valid.reset();
  auto mixed = assess_mode(mixed_obs, {}, false);
  EXPECT_EQ(mixed.mode, ManagementMode::Continuous);
  EXPECT_EQ(mixed.reasons[0], (ManagementReason{"deferred_wait", "host_assertion", "no_deferred_wait"}));
  EXPECT_EQ(mixed.unknown_observations, Strings{"plan_valid"});
  // The action to assess unknown facts belongs to the undetermined mode alone, so it stays out
  // here although plan_valid is unknown.
  EXPECT_EQ(std::count(mixed.required_actions.begin(), mixed.required_actions.end(),
                       "assess_unknown_management_facts"),
            0);
}

TEST(ManagementAssessment, CallerReasonsAndRetainedFlag) {
  // The texts are arbitrary because assess_mode does not interpret a caller's reason; its mere
  // presence makes the mode continuous.
  ManagementReason caller{"x", "y", "z"};
  auto d = assess_mode(all_true(1), {caller}, false);
  EXPECT_EQ(d.mode, ManagementMode::Continuous);
  EXPECT_EQ(d.reasons, std::vector<ManagementReason>{caller});

  ManagementReason retained{"continuous_management_retained", "runtime_history",
                            "previous_management_record"};
  // The retained flag works without any other reason and records one of its own, so a continuous
  // decision always carries at least one reason.
  EXPECT_EQ(assess_mode(all_true(1), {}, true).reasons, std::vector<ManagementReason>{retained});
  auto obs = all_true(1);
  obs.single_outcome = false;
  // All three sources at once fix the order: the caller's reasons, then those from the facts, then
  // the retained mode.
  auto both = assess_mode(obs, {caller}, true);
  ASSERT_EQ(both.reasons.size(), 3u);
  EXPECT_EQ(both.reasons[0], caller);
  EXPECT_EQ(both.reasons[1].code, "multiple_outcomes");
  EXPECT_EQ(both.reasons[2], retained);
}

TEST(ManagementAssessment, SignalsNeverUpgrade) {
  // The first row sits just below both limits and gives no signal. The next two reach one limit
  // each with the other value absent, and the last reaches both, elapsed time first.
  struct Case {
    std::optional<uint64_t> elapsed;
    std::optional<uint32_t> rework;
    Strings signals;
  } cases[] = {
      {1'799'999, 2, {}},
      {1'800'000, std::nullopt, {"active_elapsed_at_least_30_minutes"}},
      {std::nullopt, 3, {"at_least_3_completed_rework_cycles"}},
      {1'800'000, 3, {"active_elapsed_at_least_30_minutes", "at_least_3_completed_rework_cycles"}},
  };
  for (const auto& c : cases) {
    auto obs = all_true(1);
    obs.active_elapsed_ms = c.elapsed;
    obs.completed_rework_cycles = c.rework;
    auto d = assess_mode(obs, {}, false);
    // The mode stays lightweight in every row, since signals are kept apart from the reasons that
    // decide it.
    EXPECT_EQ(d.mode, ManagementMode::Lightweight);
    EXPECT_EQ(d.reevaluation_signals, c.signals);
    EXPECT_TRUE(d.unknown_observations.empty());
    // A signal adds one action at the end of the list, however many signals there are.
    if (c.signals.empty())
      EXPECT_EQ(d.required_actions, kBase);
    else
      EXPECT_EQ(d.required_actions.back(), "reevaluate_scope_plan_and_recovery_without_automatic_upgrade");
  }
}

// The observation time may be 0 or exactly now, but not -1 or now + 1. The note limit counts
// bytes: 4096 pass, and one more fails even when it is a space. The blank note mixes a space, a
// tab and the ideographic space U+3000, so blankness is not only about ASCII. An absent unit count
// passes, while a known 0 does not.
TEST(ManagementValidation, Bounds) {
  const int64_t now = 1000;
  struct Case {
    int64_t observed_at;
    std::string note;
    std::optional<uint32_t> units;
    bool ok;
  } cases[] = {
      {now, "n", std::nullopt, true},
      {now + 1, "n", std::nullopt, false},
      {0, "n", std::nullopt, true},
      {-1, "n", std::nullopt, false},
      {5, " \t\u3000", std::nullopt, false},
      {5, std::string(4096, 'a'), std::nullopt, true},
      {5, std::string(4096, 'a') + " ", std::nullopt, false},
      {5, "n", 0u, false},
      {5, "n", 1u, true},
  };
  for (const auto& c : cases) {
    ManagementObservation o;
    o.observed_at = c.observed_at;
    o.note = c.note;
    o.independently_schedulable_units = c.units;
    auto r = validate_observation(o, now);
    EXPECT_EQ(r.has_value(), c.ok) << c.observed_at << " " << c.note.size();
    // The time, note and unit checks share one kind and one message, so the caller cannot tell
    // from the error which of them failed.
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text, kObservationMessage);
    }
  }
}

// The time is invalid as well, so the rule violation shows that the sensitive screen ran before
// the range checks.
TEST(ManagementValidation, SecretScreenComesFirst) {
  ManagementObservation o;
  o.observed_at = -1;
  o.note = "password = hunter2x";
  auto r = validate_observation(o, 10);
  EXPECT_EQ(r.error().kind, ErrorKind::RuleViolation);
  EXPECT_NE(r.error().text.find("category=labelled_value"), std::string::npos);
}

using core::testing::j;

TEST(ManagementForms, Observation) {
  // An explicit null reads the same as a missing member: both leave the fact unknown.
  auto o = codec::read<management::ManagementObservation>(
      j(R"({"observed_at":5,"note":"n","single_outcome":null})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (ManagementObservation{.observed_at = 5, .note = "n"}));
  // Writing is not the mirror of the input: absent facts come out as null and the members are in
  // alphabetical order, not in layout order.
  EXPECT_EQ(json::compact(codec::to_json(*o)),
            R"({"active_elapsed_ms":null,"bounded_scope":null,"completed_rework_cycles":null,)"
            R"("independently_schedulable_units":null,"no_deferred_wait":null,"note":"n","observed_at":5,)"
            R"("outcome_known":null,"plan_valid":null,"single_executor":null,"single_outcome":null})");
  // An unknown member is refused for an observation, and the message lists the fields in layout
  // order.
  EXPECT_EQ(codec::read<management::ManagementObservation>(j(R"({"observed_at":5,"note":"n","x":1})"))
                .error()
                .display(),
            "unknown field `x`, expected one of `observed_at`, `note`, `single_outcome`, `bounded_scope`, "
            "`single_executor`, `no_deferred_wait`, `independently_schedulable_units`, `plan_valid`, "
            "`outcome_known`, `active_elapsed_ms`, `completed_rework_cycles`");
  // The array form needs exactly 11 elements, one for each field by position: 10 and 12 are
  // refused with different messages, and trailing nulls cannot be left out.
  EXPECT_EQ(
      codec::read<management::ManagementObservation>(j("[5,\"n\",null,null,null,null,null,null,null,null]"))
          .error()
          .display(),
      "invalid length 10, expected struct ManagementObservation with 11 elements");
  EXPECT_EQ(codec::read<management::ManagementObservation>(
                j("[5,\"n\",null,null,null,null,null,null,null,null,null,null]"))
                .error()
                .display(),
            "invalid length 12, expected fewer elements in array");
  EXPECT_TRUE(codec::read<management::ManagementObservation>(
      j("[5,\"n\",null,null,null,null,null,null,null,null,null]")));
  // One above the uint32_t maximum, a negative number and a number written with a fraction are
  // refused rather than wrapped or rounded; the maximum 4294967295 itself is read.
  for (std::string_view units : {"4294967296", "-1", "2.0"})
    EXPECT_FALSE(codec::read<management::ManagementObservation>(
        j(std::string(R"({"observed_at":5,"note":"n","independently_schedulable_units":)") +
          std::string(units) + "}")));
  EXPECT_TRUE(codec::read<management::ManagementObservation>(
      j(R"({"observed_at":5,"note":"n","independently_schedulable_units":4294967295})")));
}

TEST(ManagementForms, DecisionRoundTripAndLeniency) {
  auto d = assess_mode(all_true(2), {}, false);
  Json v = codec::to_json(d);
  EXPECT_EQ(*codec::read<management::ManagementDecision>(v), d);
  // Decisions are read more leniently than observations: extra members are skipped, in the
  // decision and in a nested reason, and the policy text is not held to the value assess_mode
  // writes.
  v["extra"] = 1;
  v["reasons"][0]["extra"] = true;
  v["completion_policy"] = "anything";
  auto back = codec::read<management::ManagementDecision>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->completion_policy, "anything");
  // Mode names are case-sensitive in JSON, where they are lower case unlike the enumerators.
  EXPECT_EQ(codec::read<management::ManagementMode>(j(R"("Continuous")")).error().display(),
            "unknown variant `Continuous`, expected one of `undetermined`, `lightweight`, `continuous`");
}

}  // namespace
}  // namespace kiv::core::management
