/*
 * Tests the action view at two levels: build_action_guidance with a store and session from the
 * fixture, and shape_action_view with hand-made readings. The parametrised cases bring the session
 * into a state, merge an edit into a ready stage view and compare the one guidance that comes out.
 * The remaining tests pin which fields are dropped or kept, which errors end the call and where
 * the byte limit lies.
 */
#include "runtime/guidance/action_guidance.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/guidance/internal/action_view.hpp"
#include "runtime/testing/session_project.hpp"
#include "runtime/testing/session_waits.hpp"
#include "store/executions/managed_executions.hpp"

namespace kiv::runtime::guidance {
namespace {

using core::ActionGuidance;
using core::Json;
using core::compaction::CompactionObservation;

// The first three expected texts describe the state of the session itself. They reach the view
// through the session's guidance, which choose_guidance returns before it looks at the stage view.
const ActionGuidance kS1{"Selected session is no longer active", "Current session status",
                         "Inspect its checkpoint and successor; use the existing resume flow",
                         "Session resumed and fresh required context consumed"};
const ActionGuidance kS2{"A started execution has no terminal outcome",
                         "Current execution records for this work and branch",
                         "Query execution status and reconcile its result before retrying or handing off",
                         "A terminal result or explicit recovery decision is recorded"};
const ActionGuidance kS3{"A persistent user wait is open", "Current session wait records",
                         "Wait for the user's reply; keep the checkpoint and do not repeat the request",
                         "The wait is resolved with the user's actual reply"};
// From here on the expected texts follow the order in which choose_guidance tests the stage view:
// incomplete context, blockers, hand-off, unrecorded management, and the plain advice when nothing
// else holds.
const ActionGuidance kA1{"Required context is incomplete", "context.completeness.issues and source freshness",
                         "Resolve the listed required gaps for this work, then prepare again",
                         "Required sources, rules or work contract change"};
const ActionGuidance kA2{
    "Work has readiness blockers", "diagnostics and active_claims in this response",
    "Resolve this work's blockers or conflicting claim; do not repair unrelated ledger items",
    "Relevant source, dependency or claim changes"};
// The percentages in the basis belong to the numbers used in prepare(): 125,000 tokens left of a
// 200,000-token window is 62.5%, against a threshold of 50. Changing either number there changes
// this text.
const ActionGuidance kA3{
    "Same model/window; completed automatic compaction is at or above threshold",
    "Host-reported post-compaction occupancy 62.5%; threshold 50% (heuristic)",
    "At a safe boundary, checkpoint and estimate fixed + required restart context; if smaller "
    "and work remains, ask before opening a new session",
    "User decision, next compaction, or changed model/window; query unresolved execution "
    "before retrying"};
const ActionGuidance kA4{
    "Management assessment has changed or has not been recorded",
    "management.record_required and contract_fingerprint",
    "Consume required context; record known observations once without inventing missing facts",
    "Scope, dependencies, execution outcome or waiting state changes"};
// This is the result for the unedited stage_view(), so a case that expects it proves that its edit
// does not count as a blocker.
const ActionGuidance kA5{
    "Required context is complete and no higher-priority blocker is present",
    "Current work, claims and management requirements",
    "Consume the rendered context and follow this work's next_action using the existing session/claim rules",
    "Scope change, wait, uncertain result, completed compaction or handoff"};

// A stage view of a ready work item with complete context, shaped as the
// workflow stage view writes it.
Json stage_view() {
  // The same list goes into the work context's identity and into completeness, which makes the
  // second one a repeat that may be dropped. SourceVersionsThatDifferAreBothKept changes one
  // revision to break this equality.
  const Json versions = Json::array({{{"id", "01J00000000000000000000001"}, {"revision", 2}}});
  return {
      {"version", 1},
      {"stage", "prepared"},
      {"work",
       {{"id", "01J00000000000000000000002"},
        {"external_key", "a"},
        {"status", "ready"},
        {"revision", 1},
        {"source_ref", {{"locator", "work.yaml"}}},
        {"next_action", nullptr}}},
      {"ready", true},
      {"diagnostics", Json::array()},
      {"active_claims", Json::array()},
      {"context",
       {{"level", "work"},
        {"work_context",
         {{"identity", {{"source_versions", versions}}},
          {"selected_chunks", {"chunk"}},
          {"selected_entities", {"entity"}}}},
        {"completeness", {{"complete", true}, {"issues", Json::array()}, {"source_versions", versions}}}}},
      {"context_consumed", false},
      {"completion_claimed", false},
      {"management",
       {{"scope", "work"},
        {"next_action", "follow_required_actions_and_existing_workflow"},
        {"work", "a"},
        {"work_id", "01J00000000000000000000002"},
        {"work_revision", 1},
        {"source_ref", {{"locator", "work.yaml"}}},
        {"branch_id", nullptr},
        {"record_required", false},
        {"contract_fingerprint", "sha256:00"},
        {"decision", {{"mode", "lightweight"}, {"optional_maintenance", Json::array()}}}}},
      {"continuity", {{"state", "available"}, {"waits", Json::array()}}},
      {"next_action", "consume_context_then_start_or_resume_session"}};
}

// What the session named with the stage view has gone through.
enum class Session { None, Active, Ended, StartedExecution, UserWait, HandoffCompaction, ContinueCompaction };

// One row of the precedence table: the session state to prepare, the change to the stage view and
// the guidance that must win.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  Session session;
  Json edit;  // merged into the stage view; a claim's session_id "own" stands for the session's id
  ActionGuidance expected;
};

// Builds one claim for each owner. The claims may share an id because only session_id decides
// whether a claim is the caller's own.
Json claims(std::initializer_list<const char*> owners) {
  Json list = Json::array();
  for (const char* owner : owners) list.push_back({{"id", "C"}, {"session_id", owner}});
  return list;
}

// Only the code is filled in, as the own-claim check reads nothing else of a diagnostic.
Json diagnostics(std::initializer_list<const char*> codes) {
  Json list = Json::array();
  for (const char* code : codes) list.push_back({{"code", code}});
  return list;
}

// Merging this flips the single flag; issues and source_versions of the base view stay in place.
Json incomplete() {
  return {{"context", {{"completeness", {{"complete", false}}}}}};
}

// The default status is one that the own-claim check accepts, so a case that wants the status
// itself to block must pass another one, such as "blocked".
Json not_ready(Json claim_list, Json diagnostic_list, const char* status = "claimed") {
  return {{"ready", false},
          {"active_claims", std::move(claim_list)},
          {"diagnostics", std::move(diagnostic_list)},
          {"work", {{"status", status}}}};
}

// Rows named for outranking make several conditions true at once, so the result shows which is
// tested first. The own-claim rows work in pairs: an own claim with "active_claim" and
// "status_not_selectable" gives kA5, while adding "dependency_unresolved" to an own claim gives
// kA2. The table copies the guidance constants while it is initialised, so it must stay below them
// in this file.
const Case kCases[] = {
    {"EndedSessionOutranksIncompleteContext", Session::Ended,
     [] {
       // Context is incomplete and the work is not ready, yet the ended session must still decide.
       Json e = incomplete();
       e["ready"] = false;
       return e;
     }(),
     kS1},
    {"StartedExecution", Session::StartedExecution, Json::object(), kS2},
    {"OpenUserWait", Session::UserWait, incomplete(), kS3},
    {"IncompleteContextWithoutSession", Session::None, incomplete(), kA1},
    {"IncompleteContextOutranksBlockersAndHandoff", Session::HandoffCompaction,
     [] {
       // Three conditions hold together here: a foreign claim, incomplete context and a compaction
       // that suggests a hand-off. The second merge touches only the context, so the blockers
       // remain in the view.
       Json e = not_ready(claims({"other"}), diagnostics({"active_claim"}));
       e.merge_patch(incomplete());
       return e;
     }(),
     kA1},
    {"BlockedWithoutSession", Session::None,
     not_ready(Json::array(), diagnostics({"dependency_unresolved"}), "ready"), kA2},
    {"OwnClaimAloneIsNoBlocker", Session::Active,
     not_ready(claims({"own"}), diagnostics({"active_claim", "status_not_selectable"})), kA5},
    {"OwnClaimWithoutDiagnosticsIsNoBlocker", Session::Active,
     not_ready(claims({"own"}), Json::array(), "in_progress"), kA5},
    {"OwnClaimNeedsTheSessionNamed", Session::None,
     not_ready(claims({"own"}), diagnostics({"active_claim", "status_not_selectable"})), kA2},
    {"ClaimOfAnotherSessionBlocks", Session::Active,
     not_ready(claims({"other"}), diagnostics({"active_claim"})), kA2},
    {"OwnAndForeignClaimsBlock", Session::Active,
     not_ready(claims({"own", "other"}), diagnostics({"active_claim"})), kA2},
    {"NoClaimIsNeverOwn", Session::Active, not_ready(Json::array(), Json::array()), kA2},
    {"OwnClaimBesideAnotherBlocker", Session::Active,
     not_ready(claims({"own"}), diagnostics({"active_claim", "dependency_unresolved"})), kA2},
    {"OwnClaimOnBlockedWork", Session::Active,
     not_ready(claims({"own"}), diagnostics({"active_claim"}), "blocked"), kA2},
    {"BlockersOutrankHandoff", Session::HandoffCompaction,
     not_ready(claims({"other"}), diagnostics({"active_claim"})), kA2},
    {"HandoffCompaction", Session::HandoffCompaction, Json::object(), kA3},
    {"HandoffOutranksManagement",
     Session::HandoffCompaction,
     {{"management", {{"record_required", true}}}},
     kA3},
    {"ManagementToRecord", Session::None, {{"management", {{"record_required", true}}}}, kA4},
    {"ContinuingCompactionLeavesManagement",
     Session::ContinueCompaction,
     {{"management", {{"record_required", true}}}},
     kA4},
    {"NothingPending", Session::None, Json::object(), kA5},
    {"NothingPendingInSession", Session::Active, Json::object(), kA5},
};

// Only the tokens left and the window vary; their ratio is the occupancy. The id and sequence can
// be fixed because a test here records at most one observation.
CompactionObservation automatic(uint64_t after, uint64_t window) {
  return CompactionObservation{.compaction_id = "compaction-1",
                               .sequence = 1,
                               .observed_at = 1'700'000'000'000,
                               .trigger = core::compaction::CompactionTrigger::Automatic,
                               .model = "model-x",
                               .source = "host",
                               .measurement_scope = core::compaction::ContextMeasurementScope::FullRequest,
                               .measurement_basis = core::compaction::ContextMeasurementBasis::HostReported,
                               .before_tokens = window,
                               .after_tokens = after,
                               .context_window_tokens = window};
}

// Adds to the session fixture the steps that put its session into a given state through store
// writes, so that build_action_guidance reads real records. prepare() must run before view(),
// which evaluates the store as it stands at that moment.
class ActionGuidanceTest : public testing::SessionProjectTest {
 protected:
  // Brings the fixture's session into the given state; the session id to name, if any.
  std::optional<std::string> prepare(Session session) {
    // Every state but None ends at the return below and names the fixture's session, even after it
    // has ended.
    switch (session) {
      case Session::None:
        // The fixture's session still exists in the store; it is simply not named to the call.
        return std::nullopt;
      case Session::Active:
        break;
      case Session::Ended:
        end(session_);
        break;
      // The execution is registered and marked as starting but gets no outcome, which is the state
      // kS2 describes. The braces are needed because later case labels may not jump over the
      // initialisation of these variables.
      case Session::StartedExecution: {
        auto registered =
            store::executions::register_execution(store_, project_, revision(), session_,
                                                  {"op-1",
                                                   "run the tests",
                                                   store::executions::ExecutionExecutor::ManagedLocal,
                                                   {"ctest"},
                                                   "/repo",
                                                   {}});
        EXPECT_TRUE(registered) << registered.error().display();
        // The next call needs the registered execution's id, so a failed registration, already
        // reported, stops here.
        if (!registered) break;
        // revision() is read anew because the registration has just advanced it.
        auto started =
            store::executions::mark_execution_starting(store_, project_, revision(), registered->execution.id,
                                                       {core::ulid::generate_now(), 41, 9001, std::nullopt});
        EXPECT_TRUE(started) << started.error().display();
        break;
      }
      case Session::UserWait:
        // No event that resolves the wait follows, so it is still open when the guidance is built.
        testing::record_wait_event(store_, project_, session_, core::ulid::generate_now(), "mcp.wait_created",
                                   "waiting_user");
        break;
      case Session::HandoffCompaction:
        // 125,000 of 200,000 tokens is 62.5%, at or above the threshold of 50, so the evaluation
        // suggests a hand-off.
        observe(125'000, 50);
        break;
      case Session::ContinueCompaction:
        // 80,000 of 200,000 tokens is 40%, below the threshold of 50, so the evaluation says to
        // continue and lower-ranked guidance gets its turn.
        observe(80'000, 50);
        break;
    }
    return session_;
  }
  // Records a compaction of 200,000-token window; returns its event id.
  std::string observe(uint64_t after, uint8_t threshold) {
    // The threshold travels with the observation, and the later evaluation in view() works from
    // what is recorded here.
    auto observed = compaction::record_compaction_observation(
        store_, root_,
        {session_, revision(), automatic(after, 200'000), core::compaction::CompactionPolicy{threshold}});
    EXPECT_TRUE(observed) << observed.error().display();
    return observed ? observed->event.id : std::string();
  }
  // Runs the whole path from store to action view. A failure is recorded with its error text, and
  // a null value comes back instead of a view.
  Json view(Json stage, const std::optional<std::string>& session) {
    auto built = build_action_guidance(store_, root_, std::move(stage), session);
    EXPECT_TRUE(built) << built.error().display();
    return built ? *built : Json();
  }
};

// Adds the Case parameter to a fixture that already is a test class, which is what
// WithParamInterface is for. The leading colons matter: a plain `testing` inside this namespace
// names kiv::runtime::testing.
class ActionGuidanceChoiceTest : public ActionGuidanceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ActionGuidanceChoiceTest, ChoosesTheFirstGuidanceThatHolds) {
  const Case& c = GetParam();
  const std::optional<std::string> session = prepare(c.session);
  Json stage = stage_view();
  // A merge patch joins objects key by key but replaces arrays whole, so an edit's claims and
  // diagnostics take the place of the empty lists.
  stage.merge_patch(c.edit);
  // The session's id is not known when the table is built, so "own" is replaced here, after the
  // merge has brought the claims in. This also happens when no session is named;
  // OwnClaimNeedsTheSessionNamed then expects kA2, because nobody has said whose claim it is.
  for (Json& claim : stage["active_claims"])
    if (claim["session_id"] == "own") claim["session_id"] = session_;
  EXPECT_EQ(view(std::move(stage), session)["guidance"], core::codec::to_json(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Precedence, ActionGuidanceChoiceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Names the test after its row instead of its index, so a failure shows
                           // the case at once.
                           return std::string(info.param.name);
                         });

TEST_F(ActionGuidanceTest, CompleteContextDropsWhatRepeats) {
  // The event id is kept because the view must name this very observation under
  // continuity.compaction.
  const std::string observation = observe(80'000, 50);
  const Json shaped = view(stage_view(), session_);

  // The order of omitted_fields is pinned too. The two selected_* entries come from the response
  // view's own shaping, and the rest are appended by drop_repeated_fields in the order in which it
  // removes them.
  EXPECT_EQ(core::json::compact(shaped["response_view"]),
            R"({"guidance_max_bytes":1024,"omitted_fields":["context.work_context.selected_chunks",)"
            R"("context.work_context.selected_entities","context.completeness.source_versions",)"
            R"("management.scope","management.next_action","management.work","management.work_id",)"
            R"("management.work_revision","management.source_ref","management.branch_id",)"
            R"("management.decision.optional_maintenance","next_action"],"version":1,"view":"action"})");
  EXPECT_EQ(shaped["ok"], true);
  EXPECT_FALSE(shaped.contains("next_action"));
  EXPECT_EQ(shaped["context"]["work_context"],
            Json({{"identity", stage_view()["context"]["work_context"]["identity"]}}));
  EXPECT_EQ(shaped["context"]["completeness"], Json({{"complete", true}, {"issues", Json::array()}}));
  // The fields left are those that appear nowhere else in the view, among them the two that the
  // unrecorded-management guidance points to.
  EXPECT_EQ(shaped["management"], Json({{"record_required", false},
                                        {"contract_fingerprint", "sha256:00"},
                                        {"decision", {{"mode", "lightweight"}}}}));
  // The existing members of continuity survive, and compaction is added beside them. 80,000 of
  // 200,000 tokens gives the 40.0.
  EXPECT_EQ(shaped["continuity"], Json({{"state", "available"},
                                        {"waits", Json::array()},
                                        {"compaction",
                                         {{"state", "continue"},
                                          {"observation_event_id", observation},
                                          {"post_compaction_percent", 40.0}}}}));
  // The work item keeps its own next_action, even though the top-level one is gone; the plain
  // advice refers the agent to it.
  EXPECT_EQ(shaped["work"], stage_view()["work"]);
}

TEST_F(ActionGuidanceTest, SourceVersionsThatDifferAreBothKept) {
  Json stage = stage_view();
  // Completeness now says revision 3 while the identity still says 2, so neither list repeats the
  // other.
  stage["context"]["completeness"]["source_versions"][0]["revision"] = 3;
  const Json shaped = view(stage, std::nullopt);
  EXPECT_EQ(shaped["context"]["completeness"], stage["context"]["completeness"]);
  // A field that was kept must not be reported as omitted either.
  for (const Json& omitted : shaped["response_view"]["omitted_fields"])
    EXPECT_NE(omitted, "context.completeness.source_versions");
}

TEST_F(ActionGuidanceTest, IncompleteContextDropsNothing) {
  Json stage = stage_view();
  stage.merge_patch(incomplete());
  // A session without observations has no compaction to carry on.
  const Json shaped = view(stage, session_);
  // The expected view is the whole stage view plus three members, so this also proves that no
  // compaction note is added to continuity and that the selected chunks and entities stay.
  Json expected = stage;
  expected["ok"] = false;
  expected["guidance"] = core::codec::to_json(kA1);
  expected["response_view"] = {
      {"version", 1}, {"view", "action"}, {"omitted_fields", Json::array()}, {"guidance_max_bytes", 1024}};
  EXPECT_EQ(core::json::compact(shaped), core::json::compact(expected));
}

TEST_F(ActionGuidanceTest, AFailedReadEndsTheCall) {
  struct ErrorCase {
    const char* name;
    std::filesystem::path root;
    std::optional<std::string> session;
  };
  // The directory exists, so the missing project is the only reason to fail. As it lies below the
  // project's root, the case also shows that a subdirectory does not count as the project.
  std::filesystem::create_directories(root_ / "elsewhere");
  const ErrorCase cases[] = {{"no project at the root", root_ / "elsewhere", std::nullopt},
                             {"unknown session", root_, core::ulid::generate_now()}};
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use a valid stage view, so the error can only come from the reads that precede
    // the shaping.
    auto built = build_action_guidance(store_, c.root, stage_view(), c.session);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, core::ErrorKind::NotFound);
  }
}

// A hand-off guidance comes from the compaction evaluation, whose texts the
// action view does not write itself.
TEST(ActionViewTest, HandoffGuidanceMustReadAndFitTheBudget) {
  struct GuidanceCase {
    const char* name;
    Json guidance;
    core::ErrorKind kind;
    std::string text;
  };
  // In the first row the 1,000 letters, with 55 bytes of keys, punctuation and short texts, make
  // 1,055 bytes, over the limit of 1,024. The second row lacks "recheck", so it cannot be read as
  // guidance at all.
  const GuidanceCase cases[] = {
      {"over the budget",
       {{"when", std::string(1000, 'w')}, {"basis", "b"}, {"next_action", "n"}, {"recheck", "r"}},
       core::ErrorKind::InvalidInput,
       "action guidance exceeds its fixed byte budget"},
      {"not guidance", {{"when", "w"}, {"basis", "b"}, {"next_action", "n"}}, core::ErrorKind::Json, ""},
  };
  for (const GuidanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The session has no guidance of its own and the stage view is complete and ready, so the
    // choice goes straight to the hand-off.
    internal::SessionReadings readings{
        .session_id = core::ulid::generate_now(),
        .guidance = std::nullopt,
        .compaction = {
            {"state", "handoff_candidate"}, {"guidance", c.guidance}, {"observation_event_id", nullptr}}};
    auto shaped = internal::shape_action_view(stage_view(), readings);
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().kind, c.kind);
    // Only a row that gives a text has its error text compared; the other is checked by kind
    // alone.
    if (!c.text.empty()) {
      EXPECT_EQ(shaped.error().text, c.text);
    }
  }
}

TEST(ActionViewTest, GuidanceJustInsideTheBudgetPasses) {
  // 1024 bytes of compact text, the keys and quotes included.
  const size_t frame = core::codec::to_text(ActionGuidance{"", "b", "n", "r"}).size();
  // The long text is sized from the measured frame, so the total lands on the limit whatever the
  // keys take up. The compaction names no observation, so no compaction note is written.
  internal::SessionReadings readings{.session_id = core::ulid::generate_now(),
                                     .guidance = std::nullopt,
                                     .compaction = {{"state", "handoff_candidate"},
                                                    {"guidance",
                                                     {{"when", std::string(1024 - frame, 'w')},
                                                      {"basis", "b"},
                                                      {"next_action", "n"},
                                                      {"recheck", "r"}}}}};
  auto shaped = internal::shape_action_view(stage_view(), readings);
  ASSERT_TRUE(shaped) << shaped.error().display();
  // Reading the guidance back out of the view and measuring it shows that it arrived uncut and
  // that the limit is inclusive.
  EXPECT_EQ(core::codec::to_text(*core::codec::read<ActionGuidance>((*shaped)["guidance"])).size(), 1024u);
}

}  // namespace
}  // namespace kiv::runtime::guidance
