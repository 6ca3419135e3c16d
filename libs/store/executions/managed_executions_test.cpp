#include "store/executions/managed_executions.hpp"

#include <gtest/gtest.h>

#include "store/catalog/event_page.hpp"
#include "store/events/event_lookup.hpp"
#include "store/events/withheld_nonce.hpp"
#include "store/executions/testing/execution_fixture.hpp"

namespace kiv::store::executions {
namespace {

using testing::ExecutionJournalTest;
using workstream::testing::exec_ok;
using workstream::testing::id26;

TEST_F(ExecutionJournalTest, IntentBoundsAndExecutorRules) {
  const std::string oversized = "invalid or oversized execution intent";
  const std::string external_rule = "external execution requires a bounded reference and no managed command";
  const std::string managed_rule = "managed execution requires an argument vector and no external reference";
  struct Case {
    const char* name;
    ExecutionIntent intent;
    std::string message;  // empty: accepted
  };
  auto with = [](ExecutionIntent i, auto change) {
    change(i);
    return i;
  };
  const std::vector<Case> cases = {
      {"key 512", with(managed(), [](auto& i) { i.operation_key = std::string(512, 'k'); }), ""},
      {"key 513", with(managed(), [](auto& i) { i.operation_key = std::string(513, 'k'); }), oversized},
      {"blank key", with(managed(), [](auto& i) { i.operation_key = " \t"; }), oversized},
      {"blank purpose", with(managed(), [](auto& i) { i.purpose = "   "; }), oversized},
      {"257 arguments", with(managed(), [](auto& i) { i.command.resize(257, "a"); }), oversized},
      {"256 arguments", with(managed(), [](auto& i) { i.command.resize(256, "a"); }), ""},
      {"argument 8193", with(managed(), [](auto& i) { i.command.push_back(std::string(8193, 'a')); }),
       oversized},
      {"argument with NUL", with(managed(), [](auto& i) { i.command.push_back(std::string("a\0b", 3)); }),
       oversized},
      {"empty cwd", with(managed(), [](auto& i) { i.cwd.clear(); }), oversized},
      {"cwd 4097", with(managed(), [](auto& i) { i.cwd = std::string(4097, 'c'); }), oversized},
      {"cwd 4096", with(managed(), [](auto& i) { i.cwd = std::string(4096, 'c'); }), ""},
      {"managed without command", with(managed(), [](auto& i) { i.command.clear(); }), managed_rule},
      {"managed blank program", with(managed(), [](auto& i) { i.command = {"  "}; }), managed_rule},
      {"managed with reference", with(managed(), [](auto& i) { i.external_reference = "r"; }), managed_rule},
      {"external with command", with(external(), [](auto& i) { i.command = {"ls"}; }), external_rule},
      {"external without reference", with(external(), [](auto& i) { i.external_reference.reset(); }),
       external_rule},
      {"external reference 4097",
       with(external(), [](auto& i) { i.external_reference = std::string(4097, 'r'); }), external_rule},
      {"external reference 4096",
       with(external(), [](auto& i) { i.external_reference = std::string(4096, 'r'); }), ""},
  };
  for (const Case& c : cases) {
    auto checked = validate_execution_intent(c.intent);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().kind, core::ErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(checked.error().text, c.message) << c.name;
    }
  }
}

TEST_F(ExecutionJournalTest, RegistrationRecordsTheSessionsWorkAndRefusesAReusedKey) {
  const uint64_t before = revision();
  auto first = reg(managed());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->execution.state, ExecutionState::Registered);
  EXPECT_EQ(first->execution.work_item_id, W1);
  EXPECT_EQ(first->execution.revision, before + 1);
  EXPECT_EQ(first->event.work_item_id, W1);
  EXPECT_EQ(first->event.summary, "Registered execution before dispatch");
  // Every key is written, absent ones as null, in byte order.
  const core::Json& stored = first->event.payload.at("execution");
  EXPECT_EQ(stored.size(), 18u);
  EXPECT_TRUE(stored.at("worker").is_null());
  EXPECT_TRUE(stored.at("receipt").is_null());
  EXPECT_EQ(stored.begin().key(), "branch_id");

  // The key is taken for every session and work item of the project.
  session(id26("0S2"), W2);
  const int64_t events = event_count();
  auto again = register_execution(store, P, revision(), id26("0S2"), managed());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(again.error().text, "operation key already registered; read the existing execution");
  EXPECT_EQ(event_count(), events);

  auto by_key = find_execution_by_operation_key(c(), P, "op-1");
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ(**by_key, first->execution);
  EXPECT_FALSE(*find_execution_by_operation_key(c(), P, "nobody"));
}

TEST_F(ExecutionJournalTest, RegistrationNeedsAnActiveWorkBoundSession) {
  session(id26("0S3"), W1, "ended");
  auto ended = reg(managed(), id26("0S3"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "new execution needs an active session");
  session(id26("0S4"), std::nullopt);
  auto unbound = reg(managed(), id26("0S4"));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text, "execution needs a work-bound session");
  auto missing = reg(managed(), id26("0S9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "session " + id26("0S9"));
  auto secret = reg(with_secret());
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, core::ErrorKind::RuleViolation);
}

TEST_F(ExecutionJournalTest, SupervisorObservationsFollowTheLifecycle) {
  for (const WorkerIdentity& bad :
       {WorkerIdentity{id26("0N1"), 0, 9001, std::nullopt}, WorkerIdentity{id26("0N1"), 41, 0, std::nullopt},
        WorkerIdentity{id26("0N1"), 41, 9001, 5u}}) {
    auto r = mark_execution_starting(store, P, revision(), id26("0X"), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid supervisor identity");
  }
  const Execution start = started(worker);
  EXPECT_EQ(start.state, ExecutionState::Starting);
  EXPECT_EQ(start.stdout, ".kiv/executions/" + start.id + "/stdout.log");
  EXPECT_EQ(start.stderr, ".kiv/executions/" + start.id + "/stderr.log");
  EXPECT_EQ(start.receipt, ".kiv/executions/" + start.id + "/result.json");

  auto twice = mark_execution_starting(store, P, revision(), start.id, worker);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "execution was already dispatched or is external");

  const std::string not_owner = "execution does not belong to this starting supervisor";
  for (auto [nonce, child] : {std::pair{id26("0N2"), 77u}, std::pair{worker.nonce, 0u}}) {
    auto r = mark_execution_running(store, P, revision(), start.id, nonce, child);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, not_owner);
  }
  auto running = mark_execution_running(store, P, revision(), start.id, worker.nonce, 77);
  ASSERT_TRUE(running) << running.error().display();
  EXPECT_EQ(running->execution.worker->child_pid, 77u);
  auto run_again = mark_execution_running(store, P, revision(), start.id, worker.nonce, 78);
  ASSERT_FALSE(run_again);
  EXPECT_EQ(run_again.error().text, not_owner);

  auto finished = mark_execution_finished(store, P, revision(), receipt(start, true, 0));
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->execution.state, ExecutionState::Succeeded);
  EXPECT_FALSE(finished->execution.signal);
  EXPECT_EQ(finished->execution.worker->child_pid, 77u);
  auto loaded = load_execution(c(), P, start.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, finished->execution);
  EXPECT_EQ(loaded->revision, finished->event.project_revision);

  auto final_state = mark_execution_finished(store, P, revision(), receipt(start, false, 1));
  ASSERT_FALSE(final_state);
  EXPECT_EQ(final_state.error().text, "invalid execution completion receipt");
}

// Event reads reach callers other than the supervisor, so none of them may
// show its nonce; the supervisor's own journal read still proves it.
TEST_F(ExecutionJournalTest, EventReadsWithholdTheSupervisorNonce) {
  const Execution start = started(worker);
  auto running = mark_execution_running(store, P, revision(), start.id, worker.nonce, 77);
  ASSERT_TRUE(running) << running.error().display();

  auto shows_nonce = [&](const events::EventRecord& event) {
    return core::json::compact(event.payload).find(worker.nonce) != std::string::npos ||
           event.summary.find(worker.nonce) != std::string::npos;
  };
  auto page = catalog::list_events_entry(store, P, {.limit = 1000});
  ASSERT_TRUE(page) << page.error().display();
  int observations = 0;
  for (const events::EventRecord& event : page->events) {
    EXPECT_FALSE(shows_nonce(event)) << event.event_type;
    auto one = events::get_event(c(), P, event.id);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_FALSE(shows_nonce(*one)) << event.event_type;
    if (event.event_type != "execution.starting" && event.event_type != "execution.running") continue;
    ++observations;
    EXPECT_EQ(one->payload.at("execution").at("worker").at("nonce"), "[sensitive content withheld]");
    EXPECT_EQ(one->payload.at("execution").at("worker").at("pid"), worker.pid);
  }
  EXPECT_EQ(observations, 2);
  auto newest = events::find_work_event(c(), P, W1, std::nullopt, "execution.running");
  ASSERT_TRUE(newest && *newest);
  EXPECT_FALSE(shows_nonce(**newest));

  // The journal keeps the nonce: the record reads it and the supervisor's receipt is accepted.
  auto loaded = load_execution(c(), P, start.id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->worker->nonce, worker.nonce);
  auto finished = mark_execution_finished(store, P, revision(), receipt(start, true, 0));
  ASSERT_TRUE(finished) << finished.error().display();
  auto after = events::get_event(c(), P, finished->event.id);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_FALSE(shows_nonce(*after));
}

TEST_F(ExecutionJournalTest, CompletionReceiptsAreChecked) {
  const Execution start = started(worker);
  auto bad = [&](ExecutionResult r) {
    auto f = mark_execution_finished(store, P, revision(), r);
    return !f && f.error().text == "invalid execution completion receipt";
  };
  ExecutionResult r = receipt(start, true, 1);
  EXPECT_TRUE(bad(r));
  r.exit_code.reset();
  EXPECT_TRUE(bad(r));
  r = receipt(start, true, 0);
  r.signal = 9;
  EXPECT_TRUE(bad(r));
  r = receipt(start, true, 0);
  r.error = "oops";
  EXPECT_TRUE(bad(r));
  r = receipt(start, false, 1);
  r.nonce = id26("0N2");
  EXPECT_TRUE(bad(r));
  r = receipt(start, false, 1);
  r.finished_at = *start.started_at - 1;
  EXPECT_TRUE(bad(r));

  // Straight from starting, at the start time itself, a failure without exit code.
  r = receipt(start, false, std::nullopt);
  r.finished_at = *start.started_at;
  auto failed = mark_execution_finished(store, P, revision(), r);
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_EQ(failed->execution.state, ExecutionState::Failed);
  EXPECT_FALSE(failed->execution.exit_code);
}

TEST_F(ExecutionJournalTest, ListingShowsLatestStatesInRegistrationOrder) {
  const Execution first = started(worker);
  session(id26("0S2"), W2);
  auto second = register_execution(store, P, revision(), id26("0S2"), external());
  ASSERT_TRUE(second);
  auto ext_start = mark_execution_starting(store, P, revision(), second->execution.id, worker);
  ASSERT_FALSE(ext_start);
  EXPECT_EQ(ext_start.error().text, "execution was already dispatched or is external");

  auto all = list_registered_executions(c(), P, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], first);
  EXPECT_EQ((*all)[1].id, second->execution.id);
  auto of_w2 = list_registered_executions(c(), P, W2);
  ASSERT_TRUE(of_w2);
  ASSERT_EQ(of_w2->size(), 1u);
  EXPECT_EQ((*of_w2)[0].id, second->execution.id);

  auto missing = load_execution(c(), P, id26("0X"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "execution " + id26("0X"));

  // A journal record in a state the system never writes does not decode.
  exec_ok(c(),
          "INSERT INTO events(id,project_id,work_item_id,session_id,branch_id,event_type,importance,summary,"
          "payload_json,project_revision,created_at) SELECT ?1,project_id,work_item_id,session_id,branch_id,"
          "'execution.running',importance,summary,json_set(payload_json,'$.execution.state','paused'),"
          "project_revision+100,created_at FROM events WHERE event_type='execution.registered' AND "
          "json_extract(payload_json,'$.execution.id')=?2",
          id26("0BAD"), first.id);
  for (auto r :
       {load_execution(c(), P, first.id).error(), list_registered_executions(c(), P, std::nullopt).error()})
    EXPECT_EQ(r.text, "invalid execution journal record");
}

TEST(ExecutionRecordTest, ReadsStrictlyAndWithholdsTheNonce) {
  const std::string id = id26("0E");
  core::Json value = {{"id", id},
                      {"project_id", id},
                      {"work_item_id", id},
                      {"session_id", id},
                      {"revision", 3},
                      {"state", {{"failed", nullptr}}},
                      {"registered_at", 1},
                      {"intent",
                       {{"operation_key", "k"},
                        {"purpose", "p"},
                        {"executor", "external"},
                        {"command", core::Json::array()},
                        {"cwd", "/"}}}};
  auto read = decode_execution_record(value.dump());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->state, ExecutionState::Failed);
  EXPECT_FALSE(read->worker);
  for (auto change : {+[](core::Json& v) { v["note"] = 1; }, +[](core::Json& v) { v.erase("state"); },
                      +[](core::Json& v) { v["state"] = "FAILED"; }}) {
    core::Json broken = value;
    change(broken);
    auto refused = decode_execution_record(broken.dump());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "invalid execution journal record");
  }

  core::Json payload = {{"execution", {{"worker", {{"nonce", id26("0N")}, {"pid", 1}}}}}};
  events::withhold_execution_nonce("execution.running", payload);
  EXPECT_EQ(payload["execution"]["worker"]["nonce"], "[sensitive content withheld]");
  EXPECT_EQ(payload["execution"]["worker"]["pid"], 1);
}

}  // namespace
}  // namespace kiv::store::executions
