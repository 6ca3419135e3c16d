/*
 * Checks which evidence decides an execution's state, how long the search may take and how the
 * outcome is written out. The first fixture builds records in memory and gives them a temporary
 * project root for receipts and a loopback peer that plays the worker. The registry fixture goes
 * through a real store instead, since listing, order and branch filter depend on it. The rendering
 * and JSON tests need neither and compare fixed forms.
 */
#include "runtime/execution/execution_classification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"
#include "platform/testing/loopback_peer.hpp"
#include "runtime/execution/worker_probe.hpp"
#include "runtime/testing/session_project.hpp"
#include "store/executions/managed_executions.hpp"

namespace kiv::runtime::execution {
namespace {

using namespace std::chrono_literals;
using core::execution::ExecutionState;
using platform::testing::LoopbackPeer;
using store::executions::Execution;
using store::executions::ExecutionResult;
using Clock = std::chrono::steady_clock;

int64_t now_ms() {
  return *core::now_unix_millis();
}

// Shared setup for classifying one record: started() gives a record that is valid in all respects,
// and each test then spoils or adds the one thing it is about.
class ClassificationTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-exec-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // The classification makes its root canonical before comparing it with the cwd, and started()
    // takes the cwd from root_. A temporary folder reached through a link would otherwise fail as
    // a root mismatch.
    root_ = std::filesystem::canonical(dir_.path());
  }

  // A managed execution started a second ago by worker 41, which listens on `port`.
  Execution started(uint16_t port = 1, ExecutionState state = ExecutionState::Running) const {
    Execution e;
    e.id = core::ulid::generate_now();
    e.session_id = core::ulid::generate_now();
    e.revision = 7;
    e.intent = {"op-1",    "run the tests", store::executions::ExecutionExecutor::ManagedLocal,
                {"ctest"}, root_.native(),  std::nullopt};
    e.state = state;
    // 41 is the worker's own pid and 99 that of its child; a probe reply must repeat both.
    e.worker = store::executions::WorkerIdentity{core::ulid::generate_now(), 41, port, 99};
    // The times lie in the past and in order, which leaves room for a finish or an answer after
    // the start that is still not in the future.
    e.registered_at = now_ms() - 2000;
    e.started_at = now_ms() - 1000;
    return e;
  }
  // The finish is 5 ms after the start, so the result passes the order check unless a test changes
  // it. The record must have its worker and its start time, as both are dereferenced.
  ExecutionResult result_of(const Execution& e, bool success, std::optional<int32_t> code) const {
    return {e.id, e.worker->nonce, *e.started_at + 5, success, code, std::nullopt, std::nullopt};
  }
  std::filesystem::path receipt_path(const Execution& e) const {
    return root_ / store::executions::execution_receipt_path(e.id);
  }
  void write_receipt(const Execution& e, const std::string& bytes) const {
    std::filesystem::create_directories(receipt_path(e).parent_path());
    // Binary mode keeps the byte count exact, which the size limit cases rely on.
    std::ofstream(receipt_path(e), std::ios::binary) << bytes;
  }
  // Returns a value, so it cannot use ASSERT: an error is noted as a failure and a default
  // observation goes back to the test, which runs on.
  ExecutionObservation classify(const Execution& e) const {
    auto observed = classify_execution_state(root_, e);
    EXPECT_TRUE(observed) << observed.error().display();
    return observed ? *observed : ExecutionObservation{};
  }
  // A worker that answers for `e` with these values.
  static std::string reply_for(const Execution& e, uint32_t child_pid, int64_t observed_at) {
    // The id, nonce and worker pid are copied from the record and thus always match; only the
    // child pid and the time are left for a test to get wrong.
    return core::codec::to_text(
        store::executions::ExecutionProbeReply{e.id, e.worker->nonce, e.worker->pid, child_pid, observed_at});
  }

  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
};

// The record alone must be enough: no receipt is written and no peer is set up. The evidence time
// has to be the recorded finish, not the moment of looking.
TEST_F(ClassificationTest, ATerminalRecordIsItsOwnEvidence) {
  Execution e = started(1, ExecutionState::Succeeded);
  e.finished_at = *e.started_at + 10;
  e.exit_code = 0;
  const ExecutionObservation o = classify(e);
  EXPECT_EQ(o.basis, kImmutableCompletion);
  EXPECT_EQ(o.state, ObservedExecutionState::Succeeded);
  EXPECT_TRUE(o.verified);
  EXPECT_EQ(o.evidence_at, e.finished_at);
  EXPECT_EQ(o.next_action, kSuccessGuidance);
  EXPECT_EQ(o.exit_code, 0);

  struct Case {
    void (*spoil)(Execution&);
    const char* message;
  };
  const Case broken[] = {
      {[](Execution& x) { x.finished_at.reset(); }, "storage error: terminal execution lacks finish time"},
      {[](Execution& x) { x.worker.reset(); },
       "storage error: managed terminal execution lacks supervisor identity"},
  };
  for (const Case& c : broken) {
    // Each case starts from a fresh copy, so the finish time removed by the first is back for the
    // second, and each message has a single cause.
    Execution spoiled = e;
    // The good record above succeeded; a failed one must pass the same checks.
    spoiled.state = ExecutionState::Failed;
    c.spoil(spoiled);
    auto observed = classify_execution_state(root_, spoiled);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().display(), c.message);
  }
}

// Each case changes one thing in a good record and names the check that should stop it. The case
// with extra separators is the opposite: it must get past the root check and run on to the last
// basis.
TEST_F(ClassificationTest, RecordsThatCannotBeCheckedHereStayUnknown) {
  struct Case {
    void (*change)(Execution&, const std::filesystem::path&);
    std::string_view basis;
  };
  const Case cases[] = {
      {[](Execution& x, const std::filesystem::path&) { x.intent.cwd = "/elsewhere"; }, kProjectRootMismatch},
      // The same folder, written with doubled and trailing separators, is the root.
      {[](Execution& x, const std::filesystem::path& root) { x.intent.cwd = root.native() + "//"; },
       kSupervisorUnreachable},
      {[](Execution& x, const std::filesystem::path&) {
         x.intent.executor = store::executions::ExecutionExecutor::External;
       },
       kExternalReference},
      {[](Execution& x, const std::filesystem::path&) {
         x.worker.reset();
         x.state = ExecutionState::Registered;
       },
       kRegisteredWithoutSupervisor},
  };
  // This peer's answer does not count as a reply, so a record that gets as far as the probe ends
  // as unreachable.
  LoopbackPeer closed(LoopbackPeer::answer(""));
  for (const Case& c : cases) {
    Execution e = started(closed.port());
    c.change(e, root_);
    const ExecutionObservation o = classify(e);
    EXPECT_EQ(o.basis, c.basis);
    EXPECT_EQ(o.state, ObservedExecutionState::Unknown);
    EXPECT_FALSE(o.verified);
    EXPECT_EQ(o.next_action, kUnknownGuidance);
  }
}

// One receipt is good and the others each break one rule. A bad one must not be treated as
// missing: it gives its own basis and stops the search.
TEST_F(ClassificationTest, AReceiptDecidesOnlyWhenItIsExactlyRight) {
  struct Case {
    const char* name;
    std::function<void(const ClassificationTest&, const Execution&)> write;
    std::string_view basis;
  };
  // Builds a receipt that is right except perhaps for the length of its error text, so 8192 and
  // 8193 bytes show the limit from both sides.
  const auto failed_with = [](size_t bytes) {
    return [bytes](const ClassificationTest& t, const Execution& e) {
      ExecutionResult r = t.result_of(e, false, 2);
      r.error = std::string(bytes, 'e');
      t.write_receipt(e, core::codec::to_text(r));
    };
  };
  const std::vector<Case> cases = {
      {"error of 8192 bytes", failed_with(8192), kResultReceipt},
      {"error of 8193 bytes", failed_with(8193), kInvalidReceipt},
      {"success with exit 1",
       [](const ClassificationTest& t, const Execution& e) {
         // A success must come with exit code 0; the next case shows that leaving the code out is
         // refused as well.
         t.write_receipt(e, core::codec::to_text(t.result_of(e, true, 1)));
       },
       kInvalidReceipt},
      {"success without exit code",
       [](const ClassificationTest& t, const Execution& e) {
         t.write_receipt(e, core::codec::to_text(t.result_of(e, true, std::nullopt)));
       },
       kInvalidReceipt},
      {"finished before it started",
       [](const ClassificationTest& t, const Execution& e) {
         ExecutionResult r = t.result_of(e, true, 0);
         // One millisecond before the start is enough to be refused.
         r.finished_at = *e.started_at - 1;
         t.write_receipt(e, core::codec::to_text(r));
       },
       kInvalidReceipt},
      {"another execution",
       [](const ClassificationTest& t, const Execution& e) {
         ExecutionResult r = t.result_of(e, true, 0);
         // The nonce still matches here, so it is the id alone that gives the receipt away.
         r.execution_id = core::ulid::generate_now();
         t.write_receipt(e, core::codec::to_text(r));
       },
       kInvalidReceipt},
      {"a link to a good receipt",
       [](const ClassificationTest& t, const Execution& e) {
         // Writing first creates the parent folders; the file is then removed to free its name for
         // the link.
         t.write_receipt(e, "");
         std::filesystem::remove(t.receipt_path(e));
         // The target would be accepted if it lay at the receipt path itself, so the refusal is
         // due to the link.
         std::ofstream(t.root_ / "good.json") << core::codec::to_text(t.result_of(e, true, 0));
         std::filesystem::create_symlink(t.root_ / "good.json", t.receipt_path(e));
       },
       kInvalidReceipt},
      {"a directory",
       [](const ClassificationTest& t, const Execution& e) {
         // The receipt path itself becomes a folder, so something exists there that cannot be read
         // as a file.
         std::filesystem::create_directories(t.receipt_path(e));
       },
       kInvalidReceipt},
      {"65537 bytes",
       [](const ClassificationTest& t, const Execution& e) {
         std::string text = core::codec::to_text(t.result_of(e, true, 0));
         // Blanks after a JSON text are allowed, so the receipt still parses and only its size,
         // one byte over 65536, is wrong.
         text.append(65537 - text.size(), ' ');
         t.write_receipt(e, text);
       },
       kInvalidReceipt},
      {"not a receipt", [](const ClassificationTest& t, const Execution& e) { t.write_receipt(e, "{}"); },
       kInvalidReceipt},
  };
  LoopbackPeer silent(LoopbackPeer::answer(""));
  for (const Case& c : cases) {
    const Execution e = started(silent.port());
    c.write(*this, e);
    const ExecutionObservation o = classify(e);
    EXPECT_EQ(o.basis, c.basis) << c.name;
    // Unverified is expected for each refused receipt, even where its content claims success.
    EXPECT_EQ(o.verified, c.basis == kResultReceipt) << c.name;
  }
  EXPECT_TRUE(silent.requests().empty()) << "a receipt, good or bad, ends the classification before a probe";
}

TEST_F(ClassificationTest, ALiveWorkerThatNamesTheExecutionIsRunning) {
  // The record needs the peer's port and the peer's answer needs the record, so the peer is built
  // first and captures this pointer by reference. It must be filled before classify() connects.
  std::unique_ptr<Execution> asked;
  const int64_t answered_at = now_ms();
  LoopbackPeer worker([&](int fd, const std::string&) {
    // The line end after the JSON is accepted, unlike the trailing text in the next test.
    LoopbackPeer::send_text(fd, reply_for(*asked, 99, answered_at) + "\r\n");
  });
  asked = std::make_unique<Execution>(started(worker.port()));
  const ExecutionObservation o = classify(*asked);
  EXPECT_EQ(o.basis, kLiveChildProbe);
  EXPECT_EQ(o.state, ObservedExecutionState::Running);
  EXPECT_TRUE(o.verified);
  EXPECT_EQ(o.evidence_at, answered_at);
  EXPECT_EQ(o.next_action, kRunningGuidance);
  ASSERT_EQ(worker.requests().size(), 1u);
  EXPECT_EQ(worker.requests()[0], probe_request_text(asked->id, asked->worker->nonce));
  // The expected text comes from the same helper the probe may use, so the fixed size also catches
  // a change in the helper itself.
  EXPECT_EQ(worker.requests()[0].size(), 82u);
}

// Each reply has one fault, and the result must be the same as for no reply at all: the basis is
// unreachable, with no error and no claim that the command runs.
TEST_F(ClassificationTest, AnAnswerThatDoesNotProveTheChildIsNoAnswer) {
  struct Case {
    const char* name;
    std::function<std::string(const Execution&)> reply;
    // Set for the one case whose fault is in the record: its reply is good, but there is no start
    // time to hold the answer against.
    bool drop_start = false;
  };
  const std::vector<Case> cases = {
      {"child pid 0", [](const Execution& e) { return reply_for(e, 0, now_ms()); }},
      {"another child", [](const Execution& e) { return reply_for(e, 98, now_ms()); }},
      {"observed before the start", [](const Execution& e) { return reply_for(e, 99, *e.started_at - 1); }},
      {"no recorded start", [](const Execution& e) { return reply_for(e, 99, now_ms()); }, true},
      {"trailing text", [](const Execution& e) { return reply_for(e, 99, now_ms()) + " x"; }},
      {"a partial reply", [](const Execution& e) { return reply_for(e, 99, now_ms()).substr(0, 40); }},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Execution> asked;
    // The reply is made when the request arrives, so its time is later than the recorded start
    // unless the case says otherwise.
    LoopbackPeer worker([&](int fd, const std::string&) { LoopbackPeer::send_text(fd, c.reply(*asked)); });
    asked = std::make_unique<Execution>(started(worker.port()));
    if (c.drop_start) asked->started_at.reset();
    EXPECT_EQ(classify(*asked).basis, kSupervisorUnreachable) << c.name;
  }
}

// The reply may also be a plain array in field order: execution id, nonce, worker pid 41, child
// pid 99 and the time of the answer.
TEST_F(ClassificationTest, AReplyGivenAsItsFiveValuesCounts) {
  std::unique_ptr<Execution> asked;
  LoopbackPeer worker([&](int fd, const std::string&) {
    LoopbackPeer::send_text(fd, "[\"" + asked->id + "\",\"" + asked->worker->nonce + "\",41,99," +
                                    std::to_string(now_ms()) + "]");
  });
  asked = std::make_unique<Execution>(started(worker.port()));
  EXPECT_EQ(classify(*asked).basis, kLiveChildProbe);
}

TEST_F(ClassificationTest, ATricklingWorkerIsDroppedWithinASecond) {
  std::unique_ptr<Execution> asked;
  LoopbackPeer worker([&](int fd, const std::string& request) {
    // The reply is a good one and merely slow. It is built inside the handler because the record
    // does not exist yet when the peer is created.
    LoopbackPeer::trickle(reply_for(*asked, 99, now_ms()), 249ms)(fd, request);
  });
  asked = std::make_unique<Execution>(started(worker.port()));
  const auto start = Clock::now();
  EXPECT_EQ(classify(*asked).basis, kSupervisorUnreachable);
  // The bound covers the whole call, with the receipt reads before and after the probe, so data
  // that keeps coming must not extend the wait.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(ClassificationTest, AReceiptWrittenWhileTheWorkerDidNotAnswerIsReadAgain) {
  std::unique_ptr<Execution> asked;
  LoopbackPeer worker([&](int, const std::string&) {
    // The receipt is written on receiving the request, so the first read cannot have found it.
    // Nothing is sent back, which leaves the second read to decide.
    write_receipt(*asked, core::codec::to_text(result_of(*asked, false, 3)));
  });
  asked = std::make_unique<Execution>(started(worker.port()));
  const ExecutionObservation o = classify(*asked);
  EXPECT_EQ(o.basis, kReceiptAfterProbe);
  EXPECT_EQ(o.state, ObservedExecutionState::Failed);
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.next_action, kFailureGuidance);
}

// Compares the whole block, as its wording and order are fixed. The quotes in the key must come
// out escaped, and exit code 0 must show as 0 while the absent signal shows as none.
TEST(ExecutionRendering, WritesEachObservationInItsFixedForm) {
  EXPECT_EQ(*render_execution_observations({}), "");
  ExecutionObservation o{.execution_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                         .operation_key = "op \"1\"",
                         .purpose = "run",
                         .state = ObservedExecutionState::Failed,
                         .verified = true,
                         .basis = std::string(kResultReceipt),
                         .next_action = std::string(kFailureGuidance),
                         .observed_at = 12,
                         .evidence_at = 10,
                         .exit_code = 0};
  EXPECT_EQ(*render_execution_observations({o}),
            "Execution recovery observations (separate from the source/context hash):\n"
            "01ARZ3NDEKTSV4RRFFQ69G5FAV \"op \\\"1\\\"\": \"failed\" | verified=true | observed_at=12 | "
            "evidence_at=10 | basis=supervisor_result_receipt | exit=0 | signal=none\n"
            "Purpose: \"run\"\nNext: " +
                std::string(kFailureGuidance) + "\n");
  // The byte 0xff never occurs in UTF-8, so rendering has to fail instead of replacing it.
  o.purpose = "\xff";
  auto bad = render_execution_observations({o});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
}

// Absent optionals must stay as null keys, so the count is 19 whatever is set. Both states are
// left at their defaults here.
TEST(ExecutionObservationValue, HasItsNineteenKeysWithNulls) {
  const core::Json value = core::codec::to_json(ExecutionObservation{
      .execution_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV", .origin_session_id = "01ARZ3NDEKTSV4RRFFQ69G5FAW"});
  EXPECT_EQ(value.size(), 19u);
  EXPECT_TRUE(value["branch_id"].is_null());
  EXPECT_EQ(value["state"], "unknown");
  EXPECT_EQ(value["recorded_state"], "registered");
}

// Takes records through the store's own calls: registered, then starting with a worker, then
// finished.
class RegistryTest : public testing::SessionProjectTest {
 protected:
  store::executions::Execution registered(const std::string& key) {
    auto r = store::executions::register_execution(
        store_, project_, revision(), session_,
        {key, "run", store::executions::ExecutionExecutor::ManagedLocal, {"true"}, root_.native(), {}});
    EXPECT_TRUE(r) << r.error().display();
    return r->execution;
  }
  // No child pid is known at this stage, hence the last empty value in the worker identity.
  store::executions::Execution starting(const std::string& key, uint16_t port) {
    auto s = store::executions::mark_execution_starting(store_, project_, revision(), registered(key).id,
                                                        {core::ulid::generate_now(), 41, port, std::nullopt});
    EXPECT_TRUE(s) << s.error().display();
    return s->execution;
  }
  // Expects an execution from starting(), as it needs the worker and the start time. Finishing at
  // the very start time is accepted.
  void finish(const store::executions::Execution& e) {
    auto f = store::executions::mark_execution_finished(
        store_, project_, revision(),
        {e.id, e.worker->nonce, *e.started_at, true, 0, std::nullopt, std::nullopt});
    ASSERT_TRUE(f) << f.error().display();
  }
  // The work item is the one the fixture's session belongs to, read from its row.
  std::string work_id() {
    return *store_.connection.query_value<std::string>("SELECT work_item_id FROM sessions WHERE id=?1",
                                                       session_);
  }
};

TEST_F(RegistryTest, SilentWorkersUseUpTheBudgetButTerminalRecordsAreStillClassified) {
  std::vector<std::unique_ptr<LoopbackPeer>> workers;
  for (int i = 0; i < 10; ++i) {
    workers.push_back(std::make_unique<LoopbackPeer>(LoopbackPeer::silent()));
    starting("silent-" + std::to_string(i), workers.back()->port());
  }
  // Registered last, so the read reaches it when the budget is gone. It shares a silent worker's
  // port, which does no harm as terminal records are not probed.
  finish(starting("done", workers.front()->port()));

  const auto start = Clock::now();
  auto observed = read_execution_registry(store_, root_, project_, work_id(), std::nullopt);
  ASSERT_TRUE(observed) << observed.error().display();
  // The 3 s allow for the 2 s budget and one probe begun just before it ran out.
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_EQ(observed->size(), 11u);
  EXPECT_EQ(observed->front().basis, kSupervisorUnreachable);
  // Nine silent workers come before this one, so they must use up the 2000 ms, about 223 ms each,
  // for it to be skipped.
  EXPECT_EQ((*observed)[9].basis, kBudgetExhausted);
  EXPECT_EQ(observed->back().basis, kImmutableCompletion);
  EXPECT_EQ(observed->back().operation_key, "done");

  // Records without a branch are kept only when no branch is asked for.
  auto on_branch = read_execution_registry(store_, root_, project_, work_id(), core::ulid::generate_now());
  ASSERT_TRUE(on_branch) << on_branch.error().display();
  EXPECT_TRUE(on_branch->empty());
}

}  // namespace
}  // namespace kiv::runtime::execution
