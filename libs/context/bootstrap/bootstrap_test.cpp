#include "context/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

#include "context/testing/fake_bootstrap_reads.hpp"
#include "context/testing/fake_context_reads.hpp"
#include "context/testing/project_ids.hpp"
#include "core/secrets/classifier.hpp"

namespace kiv::context::bootstrap {
namespace {

using core::WorkStatus;
using testing::make_rule;
using testing::make_session;
using testing::make_source;
using testing::make_work_item;

using testing::kProject;
constexpr const char* kW1 = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
constexpr const char* kW2 = "01HZX3V8K9Q2M4N6P7R8S9T0W2";
constexpr const char* kSession = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
constexpr const char* kOther = "01HZX3V8K9Q2M4N6P7R8S9T0S2";
constexpr const char* kRule = "01HZX3V8K9Q2M4N6P7R8S9T0R1";

const std::string kGoldenText =
    "KIV L0 Bootstrap\nProject: Demo [demo] 01HZX3V8K9Q2M4N6P7R8S9T0VA\nRevision: 4 | Branch: main\n"
    "Work: unselected\nSession: none\nCheckpoint: none for selected work\nCONTEXT INCOMPLETE\n"
    "Gap work_selection_required [project]: no unambiguous current work; supply --work\n"
    "Gap rules_source_missing [rules]: no rules source is configured or available\n"
    "Compile L1 before execution.\n";

store::sessions::CheckpointRecord checkpoint(const char* id, const char* session, uint64_t revision) {
  store::sessions::CheckpointRecord c;
  c.id = id;
  c.session_id = session;
  c.project_revision = revision;
  c.context_hash = std::string(64, 'c');
  c.digest = "digest";
  c.next_action = "continue";
  return c;
}

class BootstrapFixture : public ::testing::Test {
 protected:
  testing::FakeContextReads store;
  testing::FakeBootstrapReads more;
  RefreshState refresh;
  values::SourceRecord ledger = make_source("01HZX3V8K9Q2M4N6P7R8S9T0L1", "ledger");
  values::SourceRecord rules = make_source("01HZX3V8K9Q2M4N6P7R8S9T0L2", "rules");

  void SetUp() override { store.project = {kProject, "demo", "Demo", "/p", std::nullopt, 4}; }

  // A project with a ledger and a rules source, one in-progress item and one hard rule.
  void populate() {
    store.sources = {ledger, rules};
    auto w = make_work_item(kW1, "W-1", WorkStatus::InProgress, ledger, 4);
    w.item.title = "Title";
    w.item.raw_status = "In progress";
    w.item.milestone = "M1";
    store.work_items = {w};
    auto r = make_rule(kRule, "R-1", core::Severity::Hard, core::Scope{core::ScopeKind::Project, "demo"},
                       rules, 4);
    r.item.text = "Label the release: password=hunter2";
    store.rules = {r};
  }

  core::Result<BootstrapContext> run(BootstrapRequest request) {
    return resolve_bootstrap(store, more, kProject, refresh, request);
  }
  static std::vector<std::string> codes(const BootstrapContext& c) {
    std::vector<std::string> out;
    for (const auto& gap : c.context.gaps) out.push_back(gap.code);
    return out;
  }
};

TEST_F(BootstrapFixture, EmptyProjectGolden) {
  auto result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->rendered_context, kGoldenText);
  EXPECT_EQ(result->token_estimate, 107u);
  EXPECT_EQ(result->context_hash, "39bf69cbd069ca4183fa2e38ed67fb11f73e80aa5813597c7a0e45a0b759175d");
  EXPECT_EQ(result->context.selection_basis, "none");
  EXPECT_EQ(result->context.checkpoint_origin, "none");
  EXPECT_FALSE(result->context.complete);
  EXPECT_FALSE(result->context.execution_context_complete);
  EXPECT_EQ(result->level, "L0");

  EXPECT_TRUE(run({std::nullopt, std::nullopt, std::nullopt, 107}));
  auto over = run({std::nullopt, std::nullopt, std::nullopt, 106});
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().display(),
      "context budget exceeded: required 107, budget 106; a budget of 107 or more fits the required context: "
      "ask again with that budget (--budget 107)");
}

TEST_F(BootstrapFixture, RequestIsCheckedBeforeAnyStoreAccess) {
  for (uint64_t budget : {0ull, 100001ull}) {
    auto r = run({std::nullopt, std::nullopt, std::nullopt, budget});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid input: bootstrap budget must be 1..100000 tokens");
  }
  auto secret = run({std::nullopt, std::nullopt, std::string("ghp_abcdefghijklmnopqrstuvwxyz0123"), 0});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_TRUE(secret.error().display().ends_with("; category=credential")) << secret.error().display();
  EXPECT_EQ(store.reads, 0);
  EXPECT_TRUE(run({std::nullopt, std::nullopt, std::nullopt, 100000}));
}

TEST_F(BootstrapFixture, WorkRulesAndSpans) {
  populate();
  auto result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  const auto& b = result->context;
  EXPECT_EQ(b.selection_basis, "source_current");
  EXPECT_TRUE(b.complete);
  ASSERT_EQ(b.critical_rules.size(), 1u);
  ASSERT_EQ(b.source_revisions.size(), 2u);  // the work's ledger and the rules source, in source order
  EXPECT_NE(result->rendered_context.find("Work: W-1 [01HZX3V8K9Q2M4N6P7R8S9T0W1] r1 \u2014 Title\n"
                                          "Phase: M1 | Status: In progress (InProgress)\n"
                                          "Next: do it\nBlocker: none\n"),
            std::string::npos);
  EXPECT_NE(result->rendered_context.find("[/]\nLabel the release: password=hunter2\n"), std::string::npos);
  EXPECT_NE(result->rendered_context.find("Bootstrap: complete\n"), std::string::npos);

  // Each span is checked against its own entity with exactly its slice of the text.
  std::vector<std::pair<budget::EntityRef, std::string>> checked;
  store.review_items = [&](const std::vector<budget::EntityRef>& entities, const std::string& text) {
    checked.emplace_back(entities.at(0), text);
    return core::Status{};
  };
  ASSERT_TRUE(run({std::nullopt, std::nullopt, std::nullopt, 5000}));
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0].first, (budget::EntityRef{"work_item", kW1, 1}));
  EXPECT_TRUE(checked[0].second.starts_with("Work: W-1") && checked[0].second.ends_with("Blocker: none\n"));
  EXPECT_EQ(checked[1].second, "[/]\nLabel the release: password=hunter2\n");

  store.review_items = [](const std::vector<budget::EntityRef>&, const std::string&) {
    return core::Status(core::fail(core::Error::source_stale("stale")));
  };
  auto unreviewed = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_FALSE(unreviewed);
  EXPECT_EQ(unreviewed.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_TRUE(unreviewed.error().display().find(kUnreviewedContent) != std::string::npos);
}

TEST_F(BootstrapFixture, WorkItemGaps) {
  populate();
  auto& w = store.work_items[0].item;
  w.status = WorkStatus::Blocked;
  w.blocker = "  ";
  w.next_action = "\t";
  w.milestone.reset();
  store.work_items[0].source.freshness = core::SourceFreshness::Stale;
  store.sources[1].freshness = core::SourceFreshness::Stale;
  store.rules[0].source.freshness = core::SourceFreshness::Stale;
  auto result = run({std::string("W-1"), std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(codes(*result), (std::vector<std::string>{
                                "work_source_not_fresh", "missing_next_action", "missing_phase",
                                "missing_blocker", "rule_applicability_unknown", "rules_source_not_fresh"}));
  EXPECT_EQ(result->context.selection_basis, "explicit_work");
  const BootstrapGap& unknown = result->context.gaps[4];
  EXPECT_EQ(unknown.reference, std::string(kRule) + "@r1 source=01HZX3V8K9Q2M4N6P7R8S9T0L2");
  EXPECT_EQ(unknown.reason, "rule source is Stale");
  EXPECT_TRUE(result->context.critical_rules.empty());  // plain mode: an undecided rule is a gap, not a rule

  // Every source on the minimal profile: no phase and no rules source are not gaps.
  store.sources = {ledger};
  store.sources[0].config = core::Json{{"context_profile", "minimal"}};
  store.rules.clear();
  w.status = WorkStatus::Unknown;
  w.raw_status = "Parked";
  store.work_items[0].source.freshness = core::SourceFreshness::Fresh;
  result = run({std::string("W-1"), std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(codes(*result), (std::vector<std::string>{"unknown_work_status", "missing_next_action"}));
  EXPECT_EQ(result->context.gaps[0].reason, "Parked");
}

TEST_F(BootstrapFixture, SelectionFailures) {
  populate();
  store.work_items.push_back(make_work_item(kW2, "W-2", WorkStatus::Claimed, ledger, 4));
  auto many = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().display(), "invalid input: multiple current work items; specify --work: W-1, W-2");

  store.sessions = {make_session(kSession, kProject, std::string(kW1), "bot")};
  for (BootstrapRequest request :
       {BootstrapRequest{std::nullopt, std::string(kSession), std::string("other"), 5000},
        BootstrapRequest{std::string("W-2"), std::string(kSession), std::nullopt, 5000}}) {
    auto r = run(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid input: session does not match requested agent or work");
  }
  auto missing = run({std::string("W-9"), std::nullopt, std::nullopt, 5000});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
}

TEST_F(BootstrapFixture, RetiredSessionWork) {
  store.sessions = {make_session(kSession, kProject, std::string("01HZX3V8K9Q2M4N6P7R8S9T0W9"), "bot")};
  auto result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(codes(*result), (std::vector<std::string>{"retired_session_work", "work_selection_required",
                                                      "rules_source_missing"}));
  EXPECT_EQ(result->context.selection_basis, "none");
  EXPECT_FALSE(result->context.work);
  ASSERT_TRUE(result->context.session);
}

TEST_F(BootstrapFixture, CheckpointOrigin) {
  populate();
  store.sessions = {make_session(kSession, kProject, std::string(kW1), "bot")};
  more.own_checkpoints[kSession] = checkpoint("01HZX3V8K9Q2M4N6P7R8S9T0C1", kSession, 40);
  more.handed_checkpoints[kSession] = checkpoint("01HZX3V8K9Q2M4N6P7R8S9T0C2", kOther, 35);
  auto result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->context.checkpoint_origin, "session");
  EXPECT_EQ(result->context.checkpoint->id, "01HZX3V8K9Q2M4N6P7R8S9T0C1");
  EXPECT_EQ(result->context.selection_basis, "session");

  more.handed_checkpoints[kSession].project_revision = 41;
  result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->context.checkpoint_origin, "handoff");
  EXPECT_NE(
      result->rendered_context.find("Checkpoint origin: handoff\nCheckpoint: 01HZX3V8K9Q2M4N6P7R8S9T0C2 "
                                    "session=01HZX3V8K9Q2M4N6P7R8S9T0S2 r0 base=41 hash="),
      std::string::npos);

  // Without a session: the latest checkpoint of an earlier session of the work item.
  store.sessions.clear();
  more.work_checkpoints[kW1] = checkpoint("01HZX3V8K9Q2M4N6P7R8S9T0C3", kOther, 30);
  result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->context.checkpoint_origin, "previous_closed_session");
}

TEST_F(BootstrapFixture, ExecutionsOfTheBranchWithoutTheirNonce) {
  populate();
  store::executions::Execution e;
  e.id = "01HZX3V8K9Q2M4N6P7R8S9T0E1";
  e.project_id = kProject;
  e.work_item_id = kW1;
  e.session_id = kSession;
  e.intent.operation_key = "build";
  e.intent.purpose = "compile";
  e.worker = store::executions::WorkerIdentity{"01HZX3V8K9Q2M4N6P7R8S9T0N1", 7, 9, std::nullopt};
  store::executions::Execution on_branch = e;
  on_branch.id = "01HZX3V8K9Q2M4N6P7R8S9T0E2";
  on_branch.branch_id = "01HZX3V8K9Q2M4N6P7R8S9T0B1";
  more.executions = {e, on_branch};
  auto result = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->context.executions.size(), 1u);
  EXPECT_EQ(result->context.executions[0].id, e.id);
  EXPECT_EQ(result->context.executions[0].worker->nonce, core::secrets::kWithheldText);
  EXPECT_NE(result->rendered_context.find("Execution: 01HZX3V8K9Q2M4N6P7R8S9T0E1 | operation: \"build\""),
            std::string::npos);
}

TEST_F(BootstrapFixture, SecretsOutsideReviewedSegments) {
  populate();
  ASSERT_TRUE(
      run({std::nullopt, std::nullopt, std::nullopt, 5000}));  // labelled value inside the rule's span

  store.sessions = {make_session(kSession, kProject, std::string(kW1), "bot")};
  store.sessions[0].model = "password=hunter2";
  auto in_session = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_FALSE(in_session);
  EXPECT_EQ(in_session.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_TRUE(in_session.error().display().starts_with(std::string("context incomplete: ") +
                                                       std::string(kSecretInText)))
      << in_session.error().display();

  store.sessions.clear();
  store.rules[0].item.text = "token ghp_abcdefghijklmnopqrstuvwxyz0123";
  auto credential = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_FALSE(credential);
  EXPECT_TRUE(credential.error().display().find(kSecretInText) != std::string::npos);
}

TEST_F(BootstrapFixture, WorkstreamBoundaryMustBeProvenCurrent) {
  populate();
  store.source_mode = true;
  store.catalog = {{"01HZX3V8K9Q2M4N6P7R8S9T0WS", 2}};
  more.workstream = {"01HZX3V8K9Q2M4N6P7R8S9T0WS", 2, "reader", false};
  more.ownership_revision = 5;
  auto bound = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(bound) << bound.error().display();
  ASSERT_TRUE(bound->workstream_identity);
  EXPECT_EQ(bound->workstream_identity->ownership_revision, 5u);
  EXPECT_NE(bound->rendered_context.find("Required rules ["), std::string::npos);

  for (RefreshState failed : {RefreshState{false, 1, 0}, RefreshState{true, 0, 1}}) {
    refresh = failed;
    auto r = run({std::nullopt, std::nullopt, std::nullopt, 5000});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(
        "context incomplete: Source refresh failed; the workstream boundary cannot be proven current"))
        << r.error().display();
  }
  store.source_mode = false;
  EXPECT_TRUE(run({std::nullopt, std::nullopt, std::nullopt, 5000}));  // plain mode ignores the refresh

  store.source_mode = true;
  refresh = {};
  more.workstream.inactive = true;
  auto paused = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_TRUE(paused);
  EXPECT_EQ(codes(*paused).at(0), "workstream_inactive");
}

TEST_F(BootstrapFixture, RevisionMovedDuringTheRead) {
  int reads = 0;
  store.on_project_read = [&](reads::ProjectRecord& p) {
    if (++reads == 2) p.project_revision = 5;
  };
  auto r = run({std::nullopt, std::nullopt, std::nullopt, 5000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::RevisionConflict);
}

}  // namespace
}  // namespace kiv::context::bootstrap
