// A kiv_change_apply of a work creation killed at any step leaves the ledger
// at its old or its new bytes; kiv_change_recover (or, before any receipt,
// the same apply) completes it, and the ledger then takes a new write: each
// run is the tool call in a child process that is killed on entry to its
// N-th call of one kind, or that kills itself right after creating its N-th
// new file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/json/reader.hpp"
#include "kiv-mcp/changes/change_tools.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/host_save_project.hpp"
#include "runtime/testing/write_again.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::changes {
namespace crash_test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The parent sets both variables together in the `.env` of each run; they are the child's only
// input.
constexpr const char* kRootVar = "KIV_CHANGE_CRASH_ROOT";
constexpr const char* kArgumentsVar = "KIV_CHANGE_CRASH_ARGUMENTS";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The child: one kiv_change_apply, its answer printed after the marker.
TEST(ChangeApplyCrashChild, Run) {
  // An ordinary run of the test binary has no such variable, so the child test skips there instead
  // of applying a change.
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the change apply crash test";
  // Relies on the parent setting both variables: the root check above stands for this one too.
  auto arguments = core::json::parse(std::getenv(kArgumentsVar));
  ASSERT_TRUE(arguments);
  auto result = run_change_tool(root, "kiv_change_apply", *arguments, "stdio");
  // A refusal is printed as well, in its display form, so there is a line after the marker whether
  // the apply succeeded or not.
  std::printf("%s%s\n", std::string(runtime::testing::kCrashResultMarker).c_str(),
              result ? result->structured_content->dump().c_str() : result.error().display().c_str());
}

// Previews one creation in SetUp and keeps the ledger's bytes before it and the bytes the preview
// promises after it. The other methods judge what a killed child left against these two, and then
// bring the project to the second.
class ChangeApplyCrash : public runtime::testing::HostSaveProject {
 protected:
  void SetUp() override {
    HostSaveProject::SetUp();
    // GTEST_SKIP returns from SetUp, so on this path the root, the apply arguments and the
    // pristine copy are left unset.
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    root_ = root();
    const Json change{{"kind", "create"}, {"title", "Write the docs"}};
    auto previewed = run_change_tool(root_, "kiv_change_preview",
                                     {{"request_id", "c1"}, {"reason", "docs"}, {"change", change}}, "stdio");
    ASSERT_TRUE(previewed) << previewed.error().display();
    const Json& preview = *previewed->structured_content;
    // Repeats the previewed request_id, reason and change as they were and adds the revision and
    // fingerprint the preview returned, which bind the apply to it.
    apply_ = {{"request_id", "c1"},
              {"reason", "docs"},
              {"change", change},
              {"expected_revision", preview["project_revision"]},
              {"expected_preview", preview["preview"]["fingerprint"]}};
    before_ = file_bytes(root_ / "work.yaml");
    // The expected ledger comes from the preview, so the runs also prove that an apply writes the
    // previewed bytes. A missing text becomes an empty string and fails on the next line.
    after_ = preview["preview"].value("after_text", "");
    ASSERT_FALSE(after_.empty()) << preview.dump();
    // Closes this process's own connection before the project is kept, since the children open the
    // same store from other processes.
    project.store.close();
    pristine_.keep(root_);
  }

  // A half-written ledger equals neither text and fails. SQLite's `integrity_check` answers `ok`
  // for a sound database, and a query that gives no value counts as `failed`.
  void check_state() {
    const std::string ledger = file_bytes(root_ / "work.yaml");
    EXPECT_TRUE(ledger == before_ || ledger == after_) << ledger;
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
  }

  // kiv_change_recover when the change is found, the same apply otherwise: completed.
  ::testing::AssertionResult finish() {
    auto status =
        run_change_tool(root_, "kiv_change_status", {{"request_id", "c1"}, {"kind", "create"}}, "stdio");
    if (!status) return ::testing::AssertionFailure() << status.error().display();
    core::Result<hub::ToolResult> finished;
    if ((*status->structured_content)["found"] == true) {
      store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
      // The revision is read now, not taken from the preview, because the killed run may already
      // have moved the project past it.
      const uint64_t revision = store::sources::find_project_by_id(store, project_id)->project_revision;
      // Closed before the recovery opens its own store for writing on the same project.
      store.close();
      finished = run_change_tool(root_, "kiv_change_recover",
                                 {{"request_id", "c1"}, {"kind", "create"}, {"expected_revision", revision}},
                                 "stdio");
    } else {
      // No receipt was found, so the request goes out again with the revision and fingerprint of
      // the original preview.
      finished = run_change_tool(root_, "kiv_change_apply", apply_, "stdio");
    }
    if (!finished) return ::testing::AssertionFailure() << finished.error().display();
    const Json& view = *finished->structured_content;
    if (view["status"] != "completed") return ::testing::AssertionFailure() << view.dump();
    // Stricter than check_state: once the change is completed, the old bytes no longer pass.
    if (file_bytes(root_ / "work.yaml") != after_)
      return ::testing::AssertionFailure() << "the ledger is not changed";
    // An interrupted write can leave such a file behind, and finishing the change has to clear it
    // away. The iterator looks only at the root itself, not at the directories below it.
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with(".kiv-write-"))
        return ::testing::AssertionFailure() << "left behind: " << entry.path();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult write_again() {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    return runtime::testing::create_work_again(store, root_);
  }

  fs::path root_;
  Json apply_;
  std::string before_;
  std::string after_;
  runtime::testing::ProjectCopy pristine_;
};

TEST_F(ChangeApplyCrash, ACreationApplyKilledAtEveryStep) {
  if (IsSkipped()) return;
  // The child is found by its gtest name, so this string must follow any renaming of
  // ChangeApplyCrashChild.Run. The callbacks ignore the text they are handed, because the
  // expectations are the same at every kill point.
  runtime::testing::kill_at_every_step(
      pristine_, {.child_test = "ChangeApplyCrashChild.Run",
                  .env = {{kRootVar, root_.string()}, {kArgumentsVar, core::json::compact(apply_)}},
                  .check = [&](const std::string&) { check_state(); },
                  .recover = [&](const std::string&) { return finish(); },
                  .write_again = [&](const std::string&) { return write_again(); }});
}

}  // namespace
}  // namespace crash_test
}  // namespace kiv::mcp::changes
