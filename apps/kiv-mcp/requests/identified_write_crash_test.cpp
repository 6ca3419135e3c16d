// An identified write killed at any step leaves a request that its recover
// settles for good, as committed (its domain event is there), as not
// committed (nothing of it reached the store and its run is over), or as the
// finished receipt; never an unknown outcome that nothing can end. Each run is
// a child process that is killed on entry to its N-th call of one kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/session/mcp_records.hpp"
#include "kiv-mcp/requests/identified_writes.hpp"
#include "kiv-mcp/requests/operation_tools.hpp"
#include "kiv-mcp/requests/testing/receipts.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "store/events/write_transaction.hpp"

namespace kiv::mcp::requests {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::ToolResult;

constexpr const char* kRootVar = "KIV_IDENTIFIED_CRASH_ROOT";
constexpr const char* kRevisionVar = "KIV_IDENTIFIED_CRASH_REVISION";
constexpr const char* kCrashProject = testing::kReceiptProject;

// What kiv_event_append does in its run: one custom event, correlated with the operation.
core::Result<ToolResult> append_note(const fs::path& root, store::events::McpOperationContext context,
                                     const Json& arguments) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store,
                 store::opening::open_for_write(root / ".kiv" / "state.db"));
  store.join_operation(&context);
  KIV_TRY_ASSIGN(auto appended, store::events::run_write_transaction(
                                    store, kCrashProject, arguments.at("expected_revision").get<uint64_t>(),
                                    store::events::new_event("note.added", "note"),
                                    [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) {
                                      return core::Status{};
                                    }));
  return ToolResult::of_object(Json{{"ok", true}, {"project_revision", appended.event.project_revision}});
}

core::Result<ToolResult> append_identified(const fs::path& root, const std::string& request_id,
                                           uint64_t revision) {
  Json arguments{{"summary", "s"}, {"expected_revision", revision}};
  const std::string fingerprint = core::session::argument_fingerprint("kiv_event_append", arguments);
  return run_identified_write(root, "c", request_id, "kiv_event_append", fingerprint, std::move(arguments),
                              [&](store::events::McpOperationContext context, Json given) {
                                return append_note(root, context, given);
                              });
}

// The child: one identified append, its answer printed after the marker.
TEST(IdentifiedWriteCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the identified write crash test";
  auto ran = append_identified(root, "r1", std::stoull(std::getenv(kRevisionVar)));
  std::printf("%s%s\n", std::string(runtime::testing::kCrashResultMarker).c_str(),
              ran ? ran->structured_content->dump().c_str() : ran.error().display().c_str());
}

class IdentifiedWriteCrash : public testing::ReceiptStoreTest {
 protected:
  void SetUp() override {
    ReceiptStoreTest::SetUp();
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
  }

  // After a kill: the request's recover answers a final outcome that agrees
  // with the store, and a new identified write then runs.
  void check_and_settle(const std::string& trace) {
    SCOPED_TRACE(trace);
    auto store = store::opening::open_for_write(root_ / ".kiv" / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::move(*store);
    const int64_t notes =
        *store_.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE event_type='note.added'");
    EXPECT_LE(notes, 1);
    const uint64_t current = revision();
    if (status("c", "r1") == "none") {
      EXPECT_EQ(notes, 0);
    } else {
      auto recovered =
          recover_operation(root_, Json{{"request_id", "r1"}, {"expected_revision", current}}, "c");
      ASSERT_TRUE(recovered) << recovered.error().display();
      const Json& value = *recovered->structured_content;
      const std::string settled = value.at("operation").at("status");
      if (settled == "finished") {
        EXPECT_EQ(notes, 1);
        EXPECT_EQ(value.value("ok", false), true) << value.dump();
      } else {
        EXPECT_EQ(settled, "recovered") << value.dump();
        EXPECT_EQ(value.value("write_outcome", ""), notes == 1 ? "committed" : "not_committed")
            << value.dump();
      }
      EXPECT_EQ(status("c", "r1"), settled);
    }
    auto next = append_identified(root_, "r2", revision());
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_FALSE(next->is_error) << next->structured_content->dump();
    EXPECT_EQ(status("c", "r2"), "finished");
    EXPECT_EQ(store_.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
    store_.close();
  }
};

TEST_F(IdentifiedWriteCrash, KilledAtEveryStep) {
  if (IsSkipped()) return;
  const uint64_t at = revision();
  store_.close();
  runtime::testing::ProjectCopy pristine;
  pristine.keep(root_);
  const runtime::testing::CrashEnv env = {{kRootVar, root_.string()}, {kRevisionVar, std::to_string(at)}};
  runtime::testing::kill_at_every_step(
      pristine, "IdentifiedWriteCrashChild.Run", env, [&](const std::string& run) { check_and_settle(run); },
      false);
}

}  // namespace
}  // namespace kiv::mcp::requests
