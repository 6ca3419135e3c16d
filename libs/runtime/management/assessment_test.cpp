/*
 * Tests the work contract, its fingerprint and the management assessment computed from them. The
 * first test calls work_contract and contract_fingerprint directly on a hand-built item, while the
 * others go through the ManagementProject fixture, where a test rewrites the ledger or manifest,
 * or writes sessions, executions and events to the store, and then assesses W-1. `assessed` yields
 * the JSON itself and `assess` a result that may hold an error, so refusals are tested through the
 * latter. Within a test, steps build on the project state left by earlier ones, so their order
 * matters.
 */
#include "runtime/management/assessment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/testing/management_project.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/management/management_events.hpp"

namespace kiv::runtime::management {
namespace {

using core::Json;
using core::management::ManagementObservation;
using testing::ManagementProject;
using Strings = std::vector<std::string>;

// Keeps the order of the list, so that comparing the result also checks the order of the entries.
Strings texts(const Json& list) {
  Strings out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

// Takes only the codes, in order; tests that care about a reason's basis or reference read those
// separately.
Strings reason_codes(const Json& assessment) {
  Strings out;
  for (const Json& reason : assessment["decision"]["reasons"])
    out.push_back(reason["code"].get<std::string>());
  return out;
}

// The actions that open `required_actions` in both the undetermined and the lightweight decisions
// below. Comparisons go element by element, so the order here is part of the expectation.
const Strings kBaseActions = {"preserve_identity_intent_scope_and_current_state",
                              "consume_required_context_and_hard_rules",
                              "retain_completion_basis_and_actual_outcome",
                              "check_source_versions_permissions_claims_and_request_identity"};

// Pins the exact serialized text as well as the digest, so a failure shows whether the contract's
// content or only the hashing moved.
TEST(WorkContract, FingerprintIsTheDigestOfTheSortedCompactContract) {
  core::WorkItem item;
  item.meta.id = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
  item.title = "Quote \" and \\ slash";
  // The literal is split after \x01 and \x7f because a hex escape takes in each hex digit that
  // follows: "\x01ctl" would swallow the c, and "\x7fdel" the d and e.
  item.summary =
      "line\nbreak\ttab\x01"
      "ctl\b\f\r\x7f"
      "del \xc3\xa9";
  // Deliberately not in alphabetical order: the expected text keeps ["b","a"], since sorting
  // applies to object keys and not to list entries.
  item.acceptance = {"b", "a"};
  item.paths = {"src/a.cpp"};
  item.tags = {"t"};
  store::work::WorkEdge goal;
  goal.to_key = "G-1";
  goal.required = true;
  store::work::WorkEdge dependency;
  // `required` is left at its default here, which the expected text shows as false.
  dependency.to_key = "W-2";
  // The policy names version before policy_id, while the expected text has policy_id first, which
  // checks that keys are sorted in nested objects too.
  const Json config = {{"adapter_options", {{"ordinary_work_policy", {{"version", 1}, {"policy_id", "p"}}}}}};
  const Json contract = work_contract(item, config, {goal}, {dependency});
  EXPECT_EQ(core::json::compact(contract),
            R"({"acceptance":["b","a"],"dependencies":[{"key":"W-2","required":false}],)"
            R"("goals":[{"key":"G-1","required":true}],"id":"01HZX3V8K9Q2M4N6P7R8S9T0W1","kind":null,)"
            R"("ordinary_work_policy":{"policy_id":"p","version":1},"paths":["src/a.cpp"],)"
            R"("summary":"line\nbreak\ttab\u0001ctl\b\f\r)"
            "\x7f"
            R"(del )"
            "\xc3\xa9"
            R"(","tags":["t"],"title":"Quote \" and \\ slash"})");
  // A changed digest for an unchanged contract would make fingerprints that are already recorded
  // stop matching, so this value should move only with a deliberate change of format.
  EXPECT_EQ(contract_fingerprint(contract),
            "sha256:4a427db9d654c8a783c4c90636735d7193ba77bfa919c12c579e20f0e0261129");
  // No policy in the source's options: null, not absent.
  EXPECT_TRUE(work_contract(item, Json::object(), {}, {})["ordinary_work_policy"].is_null());
}

using ManagementAssessment = testing::ManagementProject;

// Covers the starting state, in which neither the host nor an earlier record supplies any
// observation.
TEST_F(ManagementAssessment, NothingObservedOrRecordedIsUndetermined) {
  const Json a = assessed();
  Strings keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // Compares the complete key set in sorted order, so a key added to or dropped from the
  // assessment fails here even if no other test reads it.
  EXPECT_EQ(keys, (Strings{"admission_gaps", "branch_id", "contract_fingerprint", "decision", "next_action",
                           "observation", "observation_basis", "observation_event", "observer",
                           "previous_record", "record_required", "scope", "source_ref", "version", "work",
                           "work_id", "work_revision"}));
  EXPECT_EQ(a["decision"]["mode"], "undetermined");
  // With no observation, each of these facts is listed as unknown instead of being taken as false,
  // which would have given reasons for continuous management.
  EXPECT_EQ(texts(a["decision"]["unknown_observations"]),
            (Strings{"single_outcome", "bounded_scope", "single_executor", "no_deferred_wait", "plan_valid",
                     "outcome_known", "independently_schedulable_units"}));
  // Undetermined work gets the four base actions followed by one that asks for the missing facts,
  // five in all.
  Strings actions = kBaseActions;
  actions.push_back("assess_unknown_management_facts");
  EXPECT_EQ(texts(a["decision"]["required_actions"]), actions);
  EXPECT_TRUE(a["decision"]["reasons"].empty());
  EXPECT_EQ(a["decision"]["completion_policy"], "unchanged_source_policy");
  EXPECT_EQ(a["decision"]["execution_admission"], "not_granted_by_management_classification");
  EXPECT_TRUE(a["admission_gaps"].empty());
  EXPECT_EQ(a["record_required"], true);
  EXPECT_EQ(a["next_action"], "record_current_assessment_with_explicit_host_observations");
  // These keys are present with a null value, not left out, so a reader can tell "none" from a
  // malformed assessment.
  for (const char* key : {"branch_id", "observation", "observation_event", "observer", "previous_record"})
    EXPECT_TRUE(a[key].is_null()) << key;
  EXPECT_EQ(a["work"], "W-1");
  EXPECT_EQ(a["source_ref"]["pointer"], "/work_items/W-1");
  EXPECT_EQ(a["observation_basis"], "host_assertion_not_independently_verified");

  // A key that names no work item is an error of its own kind, not an undetermined assessment.
  auto unknown = assess("W-9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, core::ErrorKind::NotFound);
}

// Separates two effects of an observation: facts and the unit count choose the mode, while elapsed
// time and rework cycles add signals and leave the mode alone.
TEST_F(ManagementAssessment, HostFactsDecideTheModeAndThresholdsOnlySignal) {
  const Strings lightweight_optional = {"separate_goal_document_when_explicit_inheritance_suffices",
                                        "per_tool_checkpoints", "task_graph_without_dependencies",
                                        "duplicate_summaries_or_evidence_bodies"};
  const std::string reevaluate = "reevaluate_scope_plan_and_recovery_without_automatic_upgrade";
  struct Case {
    const char* name;
    ManagementObservation observation;
    const char* mode;
    Strings reasons;
    Strings signals;
  };
  // Starts from a fresh all-true observation and changes it through the callback, so a case
  // differs from the lightweight baseline only in what it names.
  auto with = [](auto change) {
    ManagementObservation o = testing::ManagementProject::all_true();
    change(o);
    return o;
  };
  // The pairs sit on both sides of a limit that is itself included. 30 minutes are 30 * 60 * 1000
  // = 1800000 ms, so 1799999 gives no signal and 1800000 does; likewise 2 rework cycles give none
  // and 3 do.
  const Case cases[] = {
      {"all true, one unit", all_true(1), "lightweight", {}, {}},
      {"two units", all_true(2), "continuous", {"independent_work_units"}, {}},
      {"a false fact",
       with([](auto& o) { o.single_executor = false; }),
       "continuous",
       {"handoff_or_collaboration"},
       {}},
      {"just under 30 minutes", with([](auto& o) { o.active_elapsed_ms = 1799999; }), "lightweight", {}, {}},
      {"30 minutes",
       with([](auto& o) { o.active_elapsed_ms = 1800000; }),
       "lightweight",
       {},
       {"active_elapsed_at_least_30_minutes"}},
      {"two rework cycles", with([](auto& o) { o.completed_rework_cycles = 2; }), "lightweight", {}, {}},
      {"three rework cycles",
       with([](auto& o) { o.completed_rework_cycles = 3; }),
       "lightweight",
       {},
       {"at_least_3_completed_rework_cycles"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json a = assessed("W-1", c.observation);
    EXPECT_EQ(a["decision"]["mode"], c.mode);
    EXPECT_EQ(reason_codes(a), c.reasons);
    EXPECT_EQ(texts(a["decision"]["reevaluation_signals"]), c.signals);
    EXPECT_TRUE(a["decision"]["unknown_observations"].empty());
    const Strings actions = texts(a["decision"]["required_actions"]);
    // Compares two truth values: the reevaluation action comes last exactly when there is a
    // signal, so both a missing and a superfluous action fail.
    EXPECT_EQ(actions.back() == reevaluate, !c.signals.empty());
    if (std::string(c.mode) == "lightweight") {
      EXPECT_EQ(Strings(actions.begin(), actions.begin() + 4), kBaseActions);
      // Four base actions, plus the reevaluation when a signal is present: at 1799999 ms the size
      // is 4, at 1800000 ms it is 5.
      EXPECT_EQ(actions.size(), c.signals.empty() ? 4u : 5u);
      EXPECT_EQ(texts(a["decision"]["optional_maintenance"]), lightweight_optional);
    }
    // The assessment gives back the host's observation unchanged, including the measurements that
    // led to no signal.
    EXPECT_EQ(a["observation"], core::codec::to_json(c.observation));
  }
}

// Gaps and mode are independent: a gap changes the next action, but work with all facts true stays
// lightweight.
TEST_F(ManagementAssessment, AmbiguousAcceptanceOrNoGoalIsAnAdmissionGap) {
  // The same criterion appears twice, and a duplicate makes the acceptance ambiguous even though
  // the list is not empty.
  write_ledger("  W-1: {title: One, status: ready, acceptance: [It works, It works], goals: [G-1]}\n");
  Json a = assessed("W-1", all_true());
  EXPECT_EQ(texts(a["admission_gaps"]), Strings{"source_acceptance_missing_or_ambiguous"});
  EXPECT_EQ(a["next_action"], "repair_required_context_before_execution");
  EXPECT_EQ(a["decision"]["mode"], "lightweight");

  // The acceptance is sound now and the goal is gone, so exactly the other gap must appear. No
  // observation is passed either, which shows that repairing the context takes precedence over
  // recording observations as the next action.
  write_ledger("  W-1: {title: One, status: ready, acceptance: [It works]}\n", "");
  a = assessed();
  EXPECT_EQ(texts(a["admission_gaps"]), Strings{"goal_context_missing"});
  EXPECT_EQ(a["next_action"], "repair_required_context_before_execution");
}

TEST_F(ManagementAssessment, UnresolvedDependenciesAreARuntimeReason) {
  // A required dependency on W-3 is unresolved, and so is one on W-9, a key that the undetermined
  // test finds no work for. The same W-3 with required: false does not count, so only required
  // edges can force continuous management.
  const struct {
    const char* depends_on;
    bool unresolved;
  } cases[] = {{"[W-2]", false}, {"[W-3]", true}, {"[W-9]", true}, {"[{id: W-3, required: false}]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depends_on);
    write_ledger("  W-1: {title: One, status: ready, acceptance: [It works], goals: [G-1], depends_on: " +
                 std::string(c.depends_on) + "}\n");
    // The host asserts that all is well in each case, so a continuous mode can come only from the
    // dependency.
    const Json a = assessed("W-1", all_true());
    if (c.unresolved) {
      EXPECT_EQ(reason_codes(a), Strings{"unresolved_dependencies"});
      // The reason refers to the dependent work item itself and not to the dependency that holds
      // it up.
      EXPECT_EQ(a["decision"]["reasons"][0]["reference"], "W-1");
      EXPECT_EQ(a["decision"]["mode"], "continuous");
    } else {
      EXPECT_EQ(a["decision"]["mode"], "lightweight");
    }
  }
}

TEST_F(ManagementAssessment, AStartedExecutionWithoutResultIsARuntimeReason) {
  const std::string session = start_session();
  const store::executions::ExecutionIntent intent{
      .operation_key = "op-1", .purpose = "Run the tests", .command = {"make", "test"}, .cwd = "."};
  // revision() is asked again for each write instead of being kept, because a write has to name
  // the project's revision at that moment.
  auto registered =
      store::executions::register_execution(project.store, project_id, revision(), session, intent);
  ASSERT_TRUE(registered) << registered.error().display();
  // Registered but never started: nothing runs whose result could be lost.
  EXPECT_EQ(assessed("W-1", all_true())["decision"]["mode"], "lightweight");

  // Marking the execution as starting is the only change between the two assessments, so it alone
  // accounts for the switch from lightweight to continuous.
  const store::executions::WorkerIdentity worker{"01HZX3V8K9Q2M4N6P7R8S9T0N1", 41, 9001, std::nullopt};
  auto starting = store::executions::mark_execution_starting(project.store, project_id, revision(),
                                                             registered->execution.id, worker);
  ASSERT_TRUE(starting) << starting.error().display();
  const Json a = assessed("W-1", all_true());
  EXPECT_EQ(a["decision"]["mode"], "continuous");
  // Comparing the whole array also proves that this is the sole reason. Its reference is the
  // execution's id, which tells the agent what to query.
  EXPECT_EQ(a["decision"]["reasons"], (Json::array({{{"basis", "runtime_recorded_state"},
                                                     {"code", "execution_result_requires_query"},
                                                     {"reference", registered->execution.id}}})));
}

// Guards both directions: an edit missing from the fingerprint would keep outdated observations in
// use, and runtime state included in it would discard observations that still hold.
TEST_F(ManagementAssessment, ContractEditsChangeTheFingerprintAndRuntimeStateDoesNot) {
  const std::string original = assessed()["contract_fingerprint"];
  struct Edit {
    const char* name;
    const char* line;
    bool changes;
  };
  // Each line replaces the original W-1 and differs from it in one respect. The status case must
  // give the original fingerprint again, so it also proves that the unchanged fields are spelled
  // as in the fixture.
  const Edit edits[] = {
      {"title",
       "  W-1: {title: Uno, status: ready, summary: Do one, acceptance: [It works], tags: [core], paths: "
       "[src/a.cpp], goals: [G-1]}\n",
       true},
      {"tag",
       "  W-1: {title: One, status: ready, summary: Do one, acceptance: [It works], tags: [core, api], "
       "paths: [src/a.cpp], goals: [G-1]}\n",
       true},
      {"goal edge",
       "  W-1: {title: One, status: ready, summary: Do one, acceptance: [It works], tags: [core], "
       "paths: [src/a.cpp]}\n",
       true},
      {"dependency edge",
       "  W-1: {title: One, status: ready, summary: Do one, acceptance: [It works], tags: [core], "
       "paths: [src/a.cpp], goals: [G-1], depends_on: [W-2]}\n",
       true},
      {"status",
       "  W-1: {title: One, status: in_progress, summary: Do one, acceptance: [It works], tags: [core], "
       "paths: [src/a.cpp], goals: [G-1]}\n",
       false},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    write_ledger(e.line);
    EXPECT_EQ(assessed()["contract_fingerprint"] != original, e.changes);
  }
  // Puts the original line back first, so that the claim is the only difference from the state in
  // which `original` was taken.
  write_ledger(testing::kWork1);
  start_session("W-1", true);
  EXPECT_EQ(assessed()["contract_fingerprint"], original) << "a claim is no contract edit";

  // The ledger stays as it is from here on; only the options of its source change, and that alone
  // must move the fingerprint.
  write_minimal_manifest(
      "[sources.options.ordinary_work_policy]\nversion = 1\npolicy_id = \"p\"\nauthorized_by = \"Ann\"\n"
      "authorized_at = 1700000000000\nreason = \"office work\"\nwork_items = [\"W-1\"]\n");
  const std::string with_policy = assessed()["contract_fingerprint"];
  EXPECT_NE(with_policy, original);
  // Only the reason text differs from the previous policy, which shows that the whole policy
  // object enters the contract and not just its id and version.
  write_minimal_manifest(
      "[sources.options.ordinary_work_policy]\nversion = 1\npolicy_id = \"p\"\nauthorized_by = \"Ann\"\n"
      "authorized_at = 1700000000000\nreason = \"other work\"\nwork_items = [\"W-1\"]\n");
  EXPECT_NE(assessed()["contract_fingerprint"], with_policy);
}

TEST_F(ManagementAssessment, AnUnreadableMatchingObservationIsRefused) {
  const std::string session = start_session();
  const Json current = assessed();
  // `current` carries the fingerprint of the unchanged contract, and that is what makes this
  // record match in the assessments that follow.
  const Json payload = {{"version", 1},
                        {"request_key", "old"},
                        {"input", {{"observation", core::codec::to_json(all_true())}}},
                        {"observer", "agent"},
                        {"assessment", current}};
  auto written = store::management::record_management_assessment(project.store, project_id, revision(),
                                                                 session, current["work_id"], payload);
  ASSERT_TRUE(written) << written.error().display();
  // A receipt the store's rules no longer admit, as an older writer could have left it.
  ASSERT_TRUE(project.store.connection.exec(
      "DROP TRIGGER event_no_update; UPDATE events SET payload_json="
      "json_remove(payload_json,'$.input.observation.observed_at') WHERE event_type='management.assessed'"));
  // Runs once without and once with a new observation: a fresh assertion by the host does not get
  // past a matching record that cannot be read.
  for (const auto& observation : {std::optional<ManagementObservation>(), std::optional(all_true())}) {
    auto refused = assess("W-1", observation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Storage);
    EXPECT_EQ(refused.error().text, "invalid management observation receipt");
  }
  // Once the contract moves on, the record no longer matches and is not read.
  write_ledger("  W-1: {title: Changed, status: ready, acceptance: [It works], goals: [G-1]}\n");
  // The old record now serves only as history: `previous_record` still names it, but no
  // observation is taken from it, and the reason refers to the new fingerprint.
  const Json a = assessed();
  EXPECT_EQ(reason_codes(a), Strings{"work_contract_changed"});
  EXPECT_EQ(a["decision"]["reasons"][0]["reference"], a["contract_fingerprint"]);
  EXPECT_TRUE(a["observation_event"].is_null());
  EXPECT_FALSE(a["previous_record"].is_null());
}

}  // namespace
}  // namespace kiv::runtime::management
