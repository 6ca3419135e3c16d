#include "runtime/workflow/stage_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/testing/store_project.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "runtime/guidance/action_guidance.hpp"
#include "runtime/testing/management_project.hpp"
#include "store/branch/branches.hpp"
#include "store/resume/session_resume.hpp"

namespace kiv::runtime::workflow {
namespace {

using core::Json;

// W-1 as the management fixture has it, with a next action so that its state is known.
constexpr std::string_view kActionableWork1 =
    "  W-1: {title: One, status: ready, summary: Do one, next_action: Write it, acceptance: [It works], "
    "tags: [core], paths: [src/a.cpp], goals: [G-1]}\n";

class StageViewTest : public testing::ManagementProject {
 protected:
  core::Result<Json> stage(const StageRequest& request) {
    return build_stage_view(project.store, project.root(), request);
  }
  Json staged(const StageRequest& request) {
    auto view = stage(request);
    EXPECT_TRUE(view) << view.error().display();
    return view ? *view : Json();
  }
  // A context the compile calls complete: the minimal profile needs no rules source.
  void make_context_complete() {
    write_minimal_manifest("");
    write_ledger(kActionableWork1);
  }
  // A wait record of the session, as the MCP server logs its creation and reply.
  void log_wait(const std::string& session, const std::string& wait_id, const std::string& type,
                const std::string& status) {
    const Json payload{{"wait",
                        {{"id", wait_id},
                         {"client", "c"},
                         {"session_id", session},
                         {"checkpoint_id", wait_id},
                         {"question", "May I?"},
                         {"status", status},
                         {"created_at", 1},
                         {"revision", 1}}}};
    const uint64_t next = revision() + 1;
    ASSERT_TRUE(project.store.connection.execute(
        "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES(?1,?2,?3,?4,'normal','wait',?5,?6,0)",
        core::ulid::generate_now(), project_id, session, type, core::json::compact(payload), next));
    ASSERT_TRUE(project.store.connection.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", next,
                                                 project_id));
  }
  // The successor of `session`, resumed without a claim.
  std::string resume(const std::string& session) {
    auto resumed = store::resume::resume_session_entry(project.store, project_id, revision(),
                                                       {.from_session_id = session,
                                                        .agent = "agent",
                                                        .provider = "prov",
                                                        .model = "model",
                                                        .prepared_context_hash = std::string(64, 'a'),
                                                        .claim_mode = store::resume::ClaimMode::None});
    EXPECT_TRUE(resumed) << resumed.error().display();
    return resumed ? resumed->outcome.successor.id : std::string();
  }
};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(StageViewTest, WithoutASessionTheViewIsAvailableAndHoldsEveryKey) {
  const Json view = staged({.work = "W-1"});
  EXPECT_EQ(keys(view),
            (std::vector<std::string>{"active_claims", "completion_claimed", "context", "context_consumed",
                                      "continuity", "diagnostics", "management", "next_action", "ready",
                                      "stage", "version", "work"}));
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["stage"], "prepared");
  EXPECT_EQ(view["context_consumed"], false);
  EXPECT_EQ(view["completion_claimed"], false);
  EXPECT_EQ(view["continuity"], (Json{{"state", "available"}, {"waits", Json::array()}}));

  const Json& work = view["work"];
  EXPECT_EQ(keys(work), (std::vector<std::string>{"external_key", "id", "next_action", "revision",
                                                  "source_ref", "status"}));
  EXPECT_EQ(work["external_key"], "W-1");
  EXPECT_EQ(work["status"], "ready");
  const Json& identity = view["context"]["work_context"]["identity"];
  EXPECT_EQ(work["id"], identity["work_item_id"]);
  EXPECT_EQ(work["revision"], identity["work_item_revision"]);
  EXPECT_EQ(work["source_ref"]["locator"], identity["source_versions"][0]["locator"]);

  // The context is the compiled record's own value form; the management part is the current assessment.
  EXPECT_EQ(keys(view["context"]).size(), 10u);
  EXPECT_EQ(view["context"]["session_id"], nullptr);
  EXPECT_EQ(view["context"]["completeness"]["work_item_key"], "W-1");
  EXPECT_EQ(view["management"], assessed("W-1"));
}

TEST_F(StageViewTest, TheBudgetDefaultsToTheContextDefault) {
  struct Case {
    std::optional<uint64_t> budget;
    uint64_t compiled;
  };
  for (const Case& c : {Case{std::nullopt, 5000}, Case{6000, 6000}}) {
    SCOPED_TRACE(c.compiled);
    const Json view = staged({.work = "W-1", .budget = c.budget});
    EXPECT_EQ(view["context"]["work_context"]["token_budget"], c.compiled);
  }
}

TEST_F(StageViewTest, TheStageCodeFollowsContextThenReadiness) {
  // The full profile without a rules source leaves required context missing.
  const Json gaps = staged({.work = "W-1"});
  EXPECT_EQ(gaps["context"]["completeness"]["complete"], false);
  EXPECT_EQ(gaps["ready"], true);
  EXPECT_EQ(gaps["next_action"], "resolve_required_context_gaps");

  make_context_complete();
  const Json ready = staged({.work = "W-1"});
  EXPECT_EQ(ready["context"]["completeness"]["complete"], true);
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["diagnostics"], Json::array());
  EXPECT_EQ(ready["work"]["next_action"], "Write it");
  EXPECT_EQ(ready["next_action"], "consume_context_then_start_or_resume_session");

  // Another session's claim is all that stands in the way.
  const std::string holder = start_session("W-1", true);
  const Json claimed = staged({.work = "W-1"});
  EXPECT_EQ(claimed["context"]["completeness"]["complete"], true);
  EXPECT_EQ(claimed["ready"], false);
  ASSERT_EQ(claimed["active_claims"].size(), 1u);
  EXPECT_EQ(claimed["active_claims"][0]["session_id"], holder);
  ASSERT_EQ(claimed["diagnostics"].size(), 1u);
  EXPECT_EQ(claimed["diagnostics"][0]["code"], "active_claim");
  EXPECT_EQ(claimed["next_action"], "inspect_readiness_and_current_claim");
}

TEST_F(StageViewTest, AUserWaitInTheResumedLineageComesBeforeEverything) {
  const std::string first = start_session();
  const std::string wait_id = core::ulid::generate_now();
  log_wait(first, wait_id, "mcp.wait_created", "waiting_user");
  const std::string successor = resume(first);

  const Json waiting = staged({.work = "W-1", .session = successor});
  EXPECT_EQ(waiting["context"]["completeness"]["complete"], false);
  EXPECT_EQ(waiting["next_action"], "resolve_persistent_wait_before_resuming");
  EXPECT_EQ(waiting["continuity"]["state"], "waiting_user");
  ASSERT_EQ(waiting["continuity"]["waits"].size(), 1u);
  const Json& wait = waiting["continuity"]["waits"][0];
  EXPECT_EQ(keys(wait), (std::vector<std::string>{"checkpoint_id", "client", "created_at", "id", "question",
                                                  "reply", "revision", "session_id", "status"}));
  EXPECT_EQ(wait["id"], wait_id);
  EXPECT_EQ(wait["reply"], nullptr);

  // Once answered the wait is still listed, but no longer holds the work.
  log_wait(first, wait_id, "mcp.wait_replied", "answered");
  const Json answered = staged({.work = "W-1", .session = successor});
  EXPECT_EQ(answered["continuity"]["state"], "available");
  ASSERT_EQ(answered["continuity"]["waits"].size(), 1u);
  EXPECT_EQ(answered["continuity"]["waits"][0]["status"], "answered");
  EXPECT_EQ(answered["next_action"], "resolve_required_context_gaps");
}

TEST_F(StageViewTest, ANamedBranchSelectsTheBranchCompileAndItsAssessment) {
  auto made = store::branch::create_branch(project.store, project_id, revision(),
                                           {std::nullopt, std::nullopt, "feature", "agent", "try it"});
  ASSERT_TRUE(made) << made.error().display();
  const std::string& branch_id = made->value.id;

  const Json main_line = staged({.work = "W-1"});
  EXPECT_EQ(main_line["context"]["completeness"]["branch_id"], nullptr);
  EXPECT_EQ(main_line["management"]["branch_id"], nullptr);

  for (const std::string& selector : {std::string("feature"), branch_id}) {
    SCOPED_TRACE(selector);
    const Json branch = staged({.work = "W-1", .branch = selector});
    EXPECT_EQ(branch["context"]["completeness"]["branch_id"], branch_id);
    EXPECT_EQ(branch["context"]["completeness"]["branch_context"]["name"], "feature");
    EXPECT_EQ(branch["management"]["branch_id"], branch_id);
  }

  auto unknown = stage({.work = "W-1", .branch = "nowhere"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, core::ErrorKind::NotFound) << unknown.error().display();
}

TEST_F(StageViewTest, ACredentialIsRefusedBeforeAnyStoreRead) {
  // A store that knows no project: any read there fails with NotFound.
  context::testing::StoreProject empty;
  auto unknown = build_stage_view(empty.store, empty.root(), {.work = "W-1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, core::ErrorKind::NotFound);

  const StageRequest secrets[] = {{.work = "W-1", .source_sha = "ghp_" + std::string(36, 'a')},
                                  {.work = "W-1", .goals = {"AKIAIOSFODNN7EXAMPLE"}}};
  for (context::testing::StoreProject* where : {&project, &empty}) {
    for (const StageRequest& request : secrets) {
      auto refused = build_stage_view(where->store, where->root(), request);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, core::ErrorKind::RuleViolation) << refused.error().display();
    }
  }
}

// The action view was shaped against hand-built stage views; here it reads the
// view a real compile makes, whose repeats must be recognised as such.
TEST_F(StageViewTest, TheActionViewDropsOnlyWhatTheRealStageViewRepeats) {
  make_context_complete();
  auto made = store::branch::create_branch(project.store, project_id, revision(),
                                           {std::nullopt, std::nullopt, "feature", "agent", "try it"});
  ASSERT_TRUE(made) << made.error().display();
  struct Case {
    const char* name;
    std::optional<std::string> branch;
    bool own_claim;  // prepared by a session that holds the work
  };
  const Case cases[] = {{"main line", std::nullopt, false},
                        {"named branch", "feature", false},
                        {"own claim", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> session;
    if (c.own_claim) session = start_session("W-1", true);
    const Json stage = staged({.work = "W-1", .session = session, .branch = c.branch});
    ASSERT_EQ(stage["context"]["completeness"]["complete"], true);
    const Json& versions = stage["context"]["work_context"]["identity"]["source_versions"];
    ASSERT_FALSE(versions.empty());
    ASSERT_TRUE(stage["context"]["work_context"].contains("selected_chunks"));
    EXPECT_EQ(stage["ready"], !c.own_claim);

    auto shaped = guidance::build_action_guidance(project.store, project.root(), stage, session);
    ASSERT_TRUE(shaped) << shaped.error().display();
    const Json& view = *shaped;
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(
        view["response_view"]["omitted_fields"],
        (Json{"context.work_context.selected_chunks", "context.work_context.selected_entities",
              "context.completeness.source_versions", "management.scope", "management.next_action",
              "management.work", "management.work_id", "management.work_revision", "management.source_ref",
              "management.branch_id", "management.decision.optional_maintenance", "next_action"}));
    EXPECT_EQ(view["context"]["work_context"]["identity"]["source_versions"], versions);
    EXPECT_FALSE(view["context"]["completeness"].contains("source_versions"));

    // Every management field left out is said elsewhere in the view.
    const Json& management = stage["management"];
    EXPECT_EQ(management["work"], view["work"]["external_key"]);
    EXPECT_EQ(management["work_id"], view["work"]["id"]);
    EXPECT_EQ(management["work_revision"], view["work"]["revision"]);
    EXPECT_EQ(management["source_ref"], view["work"]["source_ref"]);
    EXPECT_EQ(management["branch_id"], view["context"]["completeness"]["branch_id"]);

    // Nothing recorded yet, and the only claim is the caller's own: not a blocker.
    EXPECT_EQ(view["guidance"]["when"], "Management assessment has changed or has not been recorded");
  }
}

}  // namespace
}  // namespace kiv::runtime::workflow
