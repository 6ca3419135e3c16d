#include "context/delta/work_delta.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/delta/run_delta.hpp"
#include "context/testing/fake_context_reads.hpp"
#include "context/testing/project_ids.hpp"
#include "core/json/value.hpp"

namespace kiv::context::delta {
namespace {

using testing::FakeContextReads;
using testing::make_session;
using testing::make_source;
using testing::make_work_item;

using testing::kProject;
const std::string kSource = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
const std::string kWork = "01HZX3V8K9Q2M4N6P7R8S9T0X1";
const std::string kOtherWork = "01HZX3V8K9Q2M4N6P7R8S9T0X2";
const std::string kSession = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
const std::string kGiver = "01HZX3V8K9Q2M4N6P7R8S9T0S2";
const std::string kOtherSession = "01HZX3V8K9Q2M4N6P7R8S9T0S3";
const std::string kBranch = "01HZX3V8K9Q2M4N6P7R8S9T0B1";

CheckpointRecord checkpoint(std::string id, std::string session, uint64_t revision) {
  CheckpointRecord c;
  c.id = std::move(id);
  c.session_id = std::move(session);
  c.project_revision = revision;
  c.created_at = static_cast<int64_t>(revision);
  return c;
}

// The delta reads as plain tables.
class FakeDeltaReads : public DeltaReads {
 public:
  std::map<std::string, CheckpointRecord> checkpoints;
  std::map<std::string, std::string> own;      // session -> its latest checkpoint
  std::map<std::string, std::string> handoff;  // session -> checkpoint received
  std::optional<std::string> closed;           // latest checkpoint of a closed session
  std::map<std::string, uint64_t> anchors;
  DeltaReport report;
  std::optional<uint64_t> asked_baseline;

  core::Result<std::string> find_project_id_by_root(const std::string&) override { return kProject; }
  core::Result<std::optional<std::string>> resolve_branch(const std::string&,
                                                          const std::string& selector) override {
    return std::optional<std::string>(selector);
  }
  core::Result<CheckpointRecord> load_checkpoint(const std::string&, const std::string& id) override {
    auto it = checkpoints.find(id);
    if (it == checkpoints.end()) return core::fail(core::Error::not_found("checkpoint " + id));
    return it->second;
  }
  core::Result<std::optional<CheckpointRecord>> latest_session_checkpoint(
      const std::string&, const std::string& session) override {
    return lookup(own, session);
  }
  core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(
      const std::string&, const std::string& session) override {
    return lookup(handoff, session);
  }
  core::Result<std::optional<CheckpointRecord>> latest_workstream_checkpoint(
      const std::string&, const std::string&, const std::optional<std::string>&) override {
    if (!closed) return std::optional<CheckpointRecord>();
    return std::optional<CheckpointRecord>(checkpoints.at(*closed));
  }
  core::Result<uint64_t> session_recovery_anchor(const std::string&, const std::string& session) override {
    auto it = anchors.find(session);
    if (it == anchors.end()) return core::fail(core::Error::not_found("session " + session));
    return it->second;
  }
  core::Result<DeltaReport> delta_entry(const std::string&, uint64_t upper, const std::string&,
                                        const std::optional<std::string>&, uint64_t baseline, uint64_t,
                                        uint64_t) override {
    asked_baseline = baseline;
    DeltaReport out = report;
    out.project_revision = upper;
    return out;
  }

 private:
  std::optional<CheckpointRecord> lookup(const std::map<std::string, std::string>& table,
                                         const std::string& session) {
    auto it = table.find(session);
    if (it == table.end()) return std::nullopt;
    return checkpoints.at(it->second);
  }
};

class WorkDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.project = {kProject, "proj", "Project", "/p", std::nullopt, 50};
    store_.sources = {make_source(kSource, "ledger")};
    store_.work_items = {make_work_item(kWork, "W-1", core::WorkStatus::InProgress, store_.sources[0], 50),
                         make_work_item(kOtherWork, "W-2", core::WorkStatus::Ready, store_.sources[0], 50)};
    auto session = [&](std::string id, std::string work, std::optional<std::string> branch, uint64_t start) {
      auto s = make_session(std::move(id), kProject, std::move(work), "agent");
      s.branch_id = std::move(branch);
      s.start_project_revision = start;
      return s;
    };
    store_.sessions = {session(kSession, kWork, std::nullopt, 30), session(kGiver, kWork, std::nullopt, 5),
                       session(kOtherSession, kOtherWork, std::nullopt, 5)};
    store_.sessions[1].status = "ended";
    reads::CheckedBranch branch;
    branch.branch = {kBranch, kProject, "feature", std::nullopt, std::nullopt, 40, "active", 1};
    store_.branches = {branch};
  }

  core::Result<WorkDelta> run(DeltaOptions options, std::optional<std::string> branch = std::nullopt) {
    options.event_limit = 12;
    options.entity_limit_per_source = 24;
    return work_delta(store_, reads_, kProject, "W-1", branch, options);
  }

  FakeContextReads store_;
  FakeDeltaReads reads_;
};

TEST_F(WorkDeltaTest, BaselineFollowsTheOrderOfEvidence) {
  struct Case {
    std::string name;
    std::function<void(FakeDeltaReads&, FakeContextReads&)> setup;
    DeltaOptions options;
    std::optional<std::string> branch;
    uint64_t after_revision;
    std::string origin;
    std::optional<std::string> checkpoint_id;
  };
  auto nothing = [](FakeDeltaReads&, FakeContextReads&) {};
  const std::string own = "01HZX3V8K9Q2M4N6P7R8S9T0C1";
  const std::string handed = "01HZX3V8K9Q2M4N6P7R8S9T0C2";
  const std::vector<Case> cases = {
      {"main line, no session", nothing, {}, std::nullopt, 0, "project_start", std::nullopt},
      {"branch forked at 40", nothing, {}, kBranch, 40, "branch_fork", std::nullopt},
      {"fork baseline on the main line",
       nothing,
       {request::DeltaBaseline::branch_fork()},
       std::nullopt,
       0,
       "main_project_start",
       std::nullopt},
      {"hand-off later than own checkpoint",
       [&](FakeDeltaReads& r, FakeContextReads&) {
         r.checkpoints = {{own, checkpoint(own, kSession, 10)}, {handed, checkpoint(handed, kGiver, 12)}};
         r.own[kSession] = own;
         r.handoff[kSession] = handed;
       },
       {{}, kSession},
       std::nullopt,
       12,
       "handoff",
       handed},
      {"own checkpoint later than hand-off",
       [&](FakeDeltaReads& r, FakeContextReads&) {
         r.checkpoints = {{own, checkpoint(own, kSession, 15)}, {handed, checkpoint(handed, kGiver, 12)}};
         r.own[kSession] = own;
         r.handoff[kSession] = handed;
       },
       {{}, kSession},
       std::nullopt,
       15,
       "session",
       own},
      {"closed session's checkpoint",
       [&](FakeDeltaReads& r, FakeContextReads&) {
         r.checkpoints = {{handed, checkpoint(handed, kGiver, 7)}};
         r.closed = handed;
       },
       {},
       std::nullopt,
       7,
       "previous_closed_session",
       handed},
      {"resumed session recovers below its start",
       [&](FakeDeltaReads& r, FakeContextReads&) { r.anchors[kSession] = 20; },
       {{}, kSession},
       std::nullopt,
       20,
       "resumed_session_start",
       std::nullopt},
      {"session start",
       [&](FakeDeltaReads& r, FakeContextReads&) { r.anchors[kSession] = 30; },
       {{}, kSession},
       std::nullopt,
       30,
       "session_start",
       std::nullopt},
      {"explicit revision",
       nothing,
       {request::DeltaBaseline::at_revision(44)},
       kBranch,
       44,
       "explicit_revision",
       std::nullopt},
      {"fork baseline keeps the checkpoint it validated",
       [&](FakeDeltaReads& r, FakeContextReads& s) {
         s.sessions[0].branch_id = kBranch;
         r.checkpoints = {{own, checkpoint(own, kSession, 45)}};
         r.own[kSession] = own;
       },
       {request::DeltaBaseline::branch_fork(), kSession},
       kBranch,
       40,
       "branch_fork",
       own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    reads_ = FakeDeltaReads();
    c.setup(reads_, store_);
    auto delta = run(c.options, c.branch);
    ASSERT_TRUE(delta) << delta.error().display();
    EXPECT_EQ(delta->after_revision, c.after_revision);
    EXPECT_EQ(delta->baseline_origin, c.origin);
    EXPECT_EQ(delta->checkpoint_id, c.checkpoint_id);
    EXPECT_EQ(reads_.asked_baseline, c.after_revision);
    EXPECT_EQ(delta->fork_project_revision, c.branch ? 40u : 0u);
  }
}

TEST_F(WorkDeltaTest, BaselinesThatCannotHoldAreRefused) {
  const std::string foreign = "01HZX3V8K9Q2M4N6P7R8S9T0C9";
  reads_.checkpoints = {{foreign, checkpoint(foreign, kOtherSession, 10)}};
  auto delta = run({request::DeltaBaseline::checkpoint(foreign)});
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().display(),
            "invalid input: delta checkpoint belongs to a different work item or branch");

  delta = run({request::DeltaBaseline::at_revision(39)}, kBranch);
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().display(), "invalid input: delta baseline precedes branch fork");

  delta = run({{}, kOtherSession});
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().display(),
            "invalid input: delta session belongs to a different work item or branch");

  const std::string late = "01HZX3V8K9Q2M4N6P7R8S9T0C8";
  reads_.checkpoints = {{late, checkpoint(late, kSession, 51)}};
  delta = run({request::DeltaBaseline::checkpoint(late)});
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().display(), "invalid input: checkpoint revision is outside the branch lifetime");
}

TEST_F(WorkDeltaTest, GapsSayWhatTheRecordCannotShow) {
  store_.work_items[0].source.freshness = core::SourceFreshness::Stale;
  DeltaSourceChange change;
  change.source_id = kSource;
  change.legacy_events = 3;
  change.after = store::records::SourceState{
      kSource, "ledger", "primary", "l.md", "markdown", "a", 2, "sha256:0", core::SourceFreshness::Stale,
      true};
  reads_.report.source_changes = {change};
  auto delta = run({});
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->gaps, (std::vector<std::string>{
                             "current work projection is not fresh",
                             "source " + kSource + ": 3 legacy events lack historical entity changes",
                             "source " + kSource + ": latest recorded state is not fresh"}));
  EXPECT_EQ(delta->history_scope.size(), 299u);
  EXPECT_EQ(kScopedHistoryScope.size(), 178u);
  core::Json value = serialize_delta(*delta);
  EXPECT_FALSE(value["events"].contains("scope_gaps"));
  reads_.report.scope_gaps = {"gap"};
  EXPECT_TRUE(serialize_delta_report(reads_.report).contains("scope_gaps"));
}

TEST_F(WorkDeltaTest, SecretsInTheRequestOrTheResultAreRefused) {
  const std::string token = "ghp_" + std::string(36, 'a');
  DeltaOptions options;
  options.event_limit = 12;
  options.entity_limit_per_source = 24;
  auto refused = work_delta(store_, reads_, kProject, token, std::nullopt, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RuleViolation);

  store::records::ImportantEvent event;
  event.summary = "token " + token;
  reads_.report.important_events = {event};
  auto withheld = run({});
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_EQ(withheld.error().text, kSensitiveDelta);
}

// The command entries over a snapshot of fakes.
class RunDeltaTest : public WorkDeltaTest {
 protected:
  void SetUp() override {
    WorkDeltaTest::SetUp();
    reads_.anchors[kSession] = 30;
  }
  OpenDeltaSnapshot snapshot() {
    return [this](const std::filesystem::path&) -> core::Result<DeltaSnapshot> {
      ++opened_;
      DeltaSnapshot s;
      s.context = std::make_unique<FakeContextReads>(store_);
      s.delta = std::make_unique<FakeDeltaReads>(reads_);
      s.refresh = {kProject, snapshot_revision_, 0, {}, true};
      return s;
    };
  }
  DeltaRequest request(request::DeltaBaseline baseline = {}) {
    DeltaRequest r;
    r.work_item_key = "W-1";
    r.baseline = baseline;
    r.event_limit = 12;
    r.entity_limit_per_source = 24;
    return r;
  }
  std::filesystem::path root_ = std::filesystem::temp_directory_path();
  int opened_ = 0;
  uint64_t snapshot_revision_ = 50;
};

TEST_F(RunDeltaTest, BranchDeltaRunsFromTheForkAndRefusesOtherBaselinesBeforeAnyRead) {
  auto refused =
      compile_branch_delta(root_, kBranch, request(request::DeltaBaseline::at_revision(44)), snapshot());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "invalid input: named branch context/delta uses the fork baseline; use context compile/delta for a "
      "checkpoint or revision baseline");
  EXPECT_EQ(opened_, 0);

  auto delta = compile_branch_delta(root_, kBranch, request(), snapshot());
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->branch_context.name, "feature");
  EXPECT_EQ(delta->delta.after_revision, 40u);
  EXPECT_EQ(delta->delta.baseline_origin, "branch_fork");
  EXPECT_TRUE(delta->source_refresh_ok);
}

TEST_F(RunDeltaTest, NoWorkBlankSelectorsAndAMovedRevisionFail) {
  store_.work_items[0].item.status = core::WorkStatus::Ready;  // nothing current
  DeltaRequest r = request();
  r.work_item_key.reset();
  store_.sessions.clear();
  auto none = compile_delta(root_, r, snapshot());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_EQ(none.error().text, "no current work item; use event/source history to inspect retained records");

  r.agent_id = " ";
  auto blank = compile_delta(root_, r, snapshot());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "invalid input: work and agent selectors must not be empty");

  snapshot_revision_ = 49;  // the copy was taken at another revision than the delta read
  auto moved = compile_delta(root_, request(), snapshot());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "revision conflict: expected 49, actual 50");
}

}  // namespace
}  // namespace kiv::context::delta

namespace kiv::context::delta {
namespace {

// The delta forms enter hashed context values: frozen.
TEST(WorkDeltaFormTest, ValueFormsAreFrozen) {
  WorkDelta delta;
  delta.project_id = kProject;
  delta.work_item_id = kWork;
  delta.work_item_key = "W-1";
  delta.after_revision = 40;
  delta.fork_project_revision = 40;
  delta.baseline_origin = "branch_fork";
  delta.branch_id = kBranch;
  delta.events.project_revision = 50;
  store::records::ImportantEvent event;
  event.event = {"01HZX3V8K9Q2M4N6P7R8S9T0E1", 45, 1700000000000};
  event.event_type = "claim.released";
  event.importance = "high";
  event.summary = "claim released";
  event.work_item_id = kWork;
  delta.events.important_events = {event};
  delta.events.important_event_count = 3;
  delta.events.omitted_important_events = 2;
  delta.events.process_history = {{"claim.released", "high", 1, 3}};
  delta.gaps = {"current work projection is not fresh"};
  delta.history_scope = kUnscopedHistoryScope;
  EXPECT_EQ(
      core::json::compact(serialize_delta(delta)),
      R"({"after_revision":40,"baseline_origin":"branch_fork","branch_id":"01HZX3V8K9Q2M4N6P7R8S9T0B1",)"
      R"("checkpoint_id":null,"events":{"important_event_count":3,"important_events":[{"branch_id":null,)"
      R"("event":{"created_at":1700000000000,"id":"01HZX3V8K9Q2M4N6P7R8S9T0E1","project_revision":45},)"
      R"("event_type":"claim.released","importance":"high","session_id":null,"summary":"claim released",)"
      R"("work_item_id":"01HZX3V8K9Q2M4N6P7R8S9T0X1"}],"omitted_important_events":2,"process_history":[)"
      R"({"after_baseline":3,"before_or_at_baseline":1,"event_type":"claim.released","importance":"high"}],)"
      R"("project_revision":50,"source_changes":[]},"fork_project_revision":40,"gaps":["current work )"
      R"(projection is not fresh"],"history_scope":"Source changes: all project sources after baseline, )"
      R"(including retired sources. Process history: this work or project-global events on the exact branch; )"
      R"(high/critical summaries after baseline. Full immutable events remain available through )"
      R"(Store.event/project EventQuery; omitted counts are explicit.","project_id":)"
      R"("01HZX3V8K9Q2M4N6P7R8S9T0VA","work_item_id":"01HZX3V8K9Q2M4N6P7R8S9T0X1","work_item_key":"W-1"})");
  DeltaOptions options{request::DeltaBaseline::at_revision(7), kSession, 12, 24};
  EXPECT_EQ(
      core::json::compact(delta_options_to_value("W-1", options)),
      R"(["W-1",{"baseline":{"kind":"revision","revision":7},"entity_limit_per_source":24,"event_limit":12,)"
      R"("session_id":"01HZX3V8K9Q2M4N6P7R8S9T0S1"}])");
}

}  // namespace
}  // namespace kiv::context::delta
