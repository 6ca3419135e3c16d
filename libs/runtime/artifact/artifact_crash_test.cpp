// An artifact import killed at any step leaves at most a stored file that no
// row names, never a row whose file is missing or holds other bytes: each run
// is a child process that is killed on entry to its N-th call of one kind,
// for every such kind and every N until a run ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/hash.hpp"
#include "runtime/artifact/artifact_import.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/organization_project.hpp"
#include "store/events/custom_events.hpp"

namespace kiv::runtime::artifact {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVar = "KIV_ARTIFACT_CRASH_ROOT";
constexpr const char* kProjectVar = "KIV_ARTIFACT_CRASH_PROJECT";
constexpr const char* kEventVar = "KIV_ARTIFACT_CRASH_EVENT";
constexpr const char* kRevisionVar = "KIV_ARTIFACT_CRASH_REVISION";
constexpr std::string_view kLog = "all 12 tests passed\n";

ImportRequest crash_request(const std::string& event_id) {
  return {.path = "logs/run.txt", .source_event_id = event_id, .artifact_type = "log", .mime = "text/plain"};
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: one import, its locator or error printed after the marker.
TEST(ArtifactCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the artifact crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  auto written = import_artifact(store, std::getenv(kProjectVar), std::stoull(std::getenv(kRevisionVar)),
                                 crash_request(std::getenv(kEventVar)));
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              written ? written->artifact.locator.c_str() : written.error().display().c_str());
}

class ArtifactCrash : public testing::OrganizationProject {
 protected:
  void SetUp() override {
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    write_project("goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n");
    auto event = store::events::append_custom_event(project.store, project_id, revision(),
                                                    {.event_type = "test.ran", .summary = "ran the tests"});
    ASSERT_TRUE(event) << event.error().display();
    event_id_ = event->id;
    revision_ = revision();
    project.write("logs/run.txt", std::string(kLog));
    root_ = project.root();
  }

  // Every registered row names a stored file of its bytes; other stored files
  // are orphans of a killed import. Then an import at the same revision, when
  // none was registered, finishes the work.
  void check_and_finish(const std::string& trace) {
    SCOPED_TRACE(trace);
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto rows = store::artifacts::list_artifacts(store.connection, project_id);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_LE(rows->size(), 1u);
    std::set<std::string> named;
    for (const store::artifacts::ArtifactRecord& row : *rows) {
      const fs::path stored = root_ / row.locator;
      ASSERT_TRUE(fs::is_regular_file(stored)) << row.locator;
      EXPECT_EQ(core::hash::sha256_hex(file_bytes(stored)), row.sha256);
      EXPECT_EQ(row.sha256, core::hash::sha256_hex(kLog));
      named.insert(stored.filename().string());
    }
    const fs::path directory = root_ / ".kiv" / "artifacts";
    size_t orphans = 0;
    if (fs::exists(directory))
      for (const auto& entry : fs::directory_iterator(directory))
        orphans += named.contains(entry.path().filename().string()) ? 0 : 1;
    EXPECT_LE(orphans, 1u);
    if (rows->empty()) {
      auto finished = import_artifact(store, project_id, revision_, crash_request(event_id_));
      ASSERT_TRUE(finished) << finished.error().display();
      EXPECT_EQ(file_bytes(root_ / finished->artifact.locator), kLog);
    }
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
  }

  testing::ProjectCopy pristine_;
  fs::path root_;
  std::string event_id_;
  uint64_t revision_ = 0;
};

TEST_F(ArtifactCrash, ImportKilledAtEveryStep) {
  if (IsSkipped()) return;
  project.store.close();
  pristine_.keep(root_);
  // The import creates its file under a new name and renames nothing.
  testing::kill_at_every_step(
      pristine_, "ArtifactCrashChild.Run",
      {{kRootVar, root_.string()},
       {kProjectVar, project_id},
       {kEventVar, event_id_},
       {kRevisionVar, std::to_string(revision_)}},
      [this](const std::string& run) { check_and_finish(run); }, /*renames=*/false);
}

}  // namespace
}  // namespace kiv::runtime::artifact
