// An identified kiv_session_checkpoint killed at any step, its save attempt
// written or not, leaves a request that its recover settles for good once no
// server runs it: committed when the checkpoint was created, not committed
// otherwise, with no save attempt left open for the doctor to find, and the
// session then saves its next checkpoint. Each run is a child process that is
// killed on entry to its N-th call of one kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json/reader.hpp"
#include "core/session/mcp_records.hpp"
#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "kiv-mcp/requests/identified_writes.hpp"
#include "kiv-mcp/requests/operation_tools.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/mcp/operation_receipts.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::requests {
namespace checkpoint_crash {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kRootVar = "KIV_CHECKPOINT_CRASH_ROOT";
constexpr const char* kArgumentsVar = "KIV_CHECKPOINT_CRASH_ARGUMENTS";
constexpr std::string_view kTool = "kiv_session_checkpoint";

// One identified checkpoint of client "c", run as the server runs it.
core::Result<hub::ToolResult> checkpoint_identified(const fs::path& root, const std::string& request_id,
                                                    Json arguments) {
  const std::string fingerprint = core::session::argument_fingerprint(kTool, arguments);
  const tools::CalledTool tool(kTool);
  return run_identified_write(root, "c", request_id, tool, fingerprint, std::move(arguments),
                              [&](store::events::McpOperationContext context, Json given) {
                                return lifecycle::run_session_tool(root, tool, std::move(given), "c",
                                                                   &context);
                              });
}

// The child: one identified checkpoint, its answer printed after the marker.
TEST(IdentifiedCheckpointCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the identified checkpoint crash test";
  auto arguments = core::json::parse(std::getenv(kArgumentsVar));
  ASSERT_TRUE(arguments);
  auto ran = checkpoint_identified(root, "r1", *arguments);
  std::printf("%s%s\n", std::string(runtime::testing::kCrashResultMarker).c_str(),
              ran ? ran->structured_content->dump().c_str() : ran.error().display().c_str());
}

// A project whose W-1 has a session started on it, through the tools.
class IdentifiedCheckpointCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    auto made = platform::PrivateTempDir::create("kiv-mcp-checkpoint-crash-");
    ASSERT_TRUE(made);
    dir_ = std::move(*made);
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / ".kiv");
    std::ofstream(root_ / "work.yaml", std::ios::binary)
        << "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
           "  W-1: {title: One, status: ready, summary: Do one, next_action: Write it, acceptance: [It "
           "works], "
           "goals: [G-1]}\n";
    std::ofstream(root_ / ".kiv/project.toml", std::ios::binary)
        << "[project]\nname = \"checkpoints\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
           "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";
    {
      ASSERT_TRUE(store::opening::open_for_migration(root_ / ".kiv/state.db"));
      auto store = store::opening::open_for_write(root_ / ".kiv/state.db");
      ASSERT_TRUE(store) << store.error().display();
      auto refreshed = source::snapshot::refresh_and_snapshot(*store, root_);
      ASSERT_TRUE(refreshed) << refreshed.error().display();
    }
    auto started = lifecycle::run_session_tool(root_, tools::CalledTool("kiv_session_start"),
                                               Json{{"agent", "a"},
                                                    {"provider", "p"},
                                                    {"model", "m"},
                                                    {"work", "W-1"},
                                                    {"conversation", "c"},
                                                    {"expected_revision", revision()}},
                                               "c");
    ASSERT_TRUE(started) << started.error().display();
    session_ = (*started->structured_content)["session"]["id"];
    pristine_.keep(root_);
  }

  uint64_t revision() {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    return *store.connection.query_value<uint64_t>("SELECT project_revision FROM projects");
  }
  Json checkpoint(const std::string& digest) {
    return Json{{"session", session_},
                {"expected_revision", revision()},
                {"context_hash", std::string(64, 'c')},
                {"digest", digest},
                {"next_action", "test it"}};
  }
  int64_t count(const std::string& sql) {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    return *store.connection.query_value<int64_t>(sql);
  }
  // Save attempts with neither a checkpoint nor an abandonment, as the doctor finds them.
  int64_t open_attempts() {
    return count(
        "SELECT count(*) FROM events s WHERE s.event_type='checkpoint.started' AND NOT EXISTS(SELECT 1 FROM "
        "events d WHERE (d.event_type='checkpoint.created' OR d.event_type='checkpoint.abandoned') AND "
        "json_extract(d.payload_json,'$.attempt_id')=s.id)");
  }
  std::string status(const std::string& request_id) {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    auto receipt = store::mcp::read_operation_receipt(
        store.connection, *store.connection.query_value<std::string>("SELECT id FROM projects"), "c",
        request_id);
    return receipt && *receipt ? (*receipt)->status : std::string("none");
  }

  // After a kill: the request's recover answers a final outcome that agrees
  // with the store and leaves no attempt open, and the session saves again.
  void check_and_settle(const std::string& trace) {
    SCOPED_TRACE(trace);
    const int64_t created = count("SELECT count(*) FROM events WHERE event_type='checkpoint.created'");
    EXPECT_LE(created, 1);
    if (status("r1") == "none") {
      EXPECT_EQ(created, 0);
      EXPECT_EQ(open_attempts(), 0);
    } else {
      auto recovered =
          recover_operation(root_, Json{{"request_id", "r1"}, {"expected_revision", revision()}}, "c");
      ASSERT_TRUE(recovered) << recovered.error().display();
      const Json& value = *recovered->structured_content;
      const std::string settled = value.at("operation").at("status");
      if (settled == "finished") {
        EXPECT_EQ(created, 1);
        EXPECT_EQ(value.value("ok", false), true) << value.dump();
      } else {
        EXPECT_EQ(settled, "recovered") << value.dump();
        EXPECT_EQ(value.value("write_outcome", ""), created == 1 ? "committed" : "not_committed")
            << value.dump();
      }
      EXPECT_EQ(status("r1"), settled);
      EXPECT_EQ(open_attempts(), 0);
      // Settled for good: a second recover replays what the first recorded.
      auto again = recover_operation(root_, Json{{"request_id", "r1"}, {"expected_revision", 0}}, "c");
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ((*again->structured_content)["operation"]["status"], settled);
    }
    auto next = checkpoint_identified(root_, "r2", checkpoint("saved again"));
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_FALSE(next->is_error) << next->structured_content->dump();
    EXPECT_EQ(status("r2"), "finished");
    EXPECT_EQ(open_attempts(), 0);
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
  }

  platform::PrivateTempDir dir_;
  fs::path root_;
  std::string session_;
  runtime::testing::ProjectCopy pristine_;
};

TEST_F(IdentifiedCheckpointCrash, KilledAtEveryStep) {
  if (IsSkipped()) return;
  const runtime::testing::CrashEnv env = {
      {kRootVar, root_.string()}, {kArgumentsVar, core::json::compact(checkpoint("parsed the input"))}};
  runtime::testing::kill_at_every_step(
      pristine_, "IdentifiedCheckpointCrashChild.Run", env,
      [&](const std::string& run) { check_and_settle(run); }, false);
}

}  // namespace
}  // namespace checkpoint_crash
}  // namespace kiv::mcp::requests
