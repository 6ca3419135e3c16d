#include "runtime/leftover_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/testing/own_temp_directory.hpp"
#include "runtime/testing/session_project.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/runtime_guard.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestore = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kStaging = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// A file below a restore directory, and whether it is an abandoned staging.
struct RestoreFile {
  std::string relative;
  bool staging;
};

// What a killed restore leaves (its store-sized stagings) beside what every restore keeps and what is
// not a restore's at all, which stay.
std::vector<RestoreFile> restore_files() {
  const std::string id(kRestore);
  const std::string ulid(kStaging);
  return {
      {id + "/candidate.db-" + ulid + ".tmp", true},
      {id + "/rollback/state.db-" + ulid + ".tmp", true},
      {id + "/rollback/state.db-wal-" + ulid + ".tmp", true},
      {id + "/receipt.json", false},
      {id + "/receipt-" + ulid + ".tmp", false},
      {id + "/candidate.db", false},
      {id + "/rollback/state.db", false},
      {id + "/rollback/other.db-" + ulid + ".tmp", false},
      {id + "/candidate.db-not-a-ulid.tmp", false},
      {id + "/rollback/candidate.db-" + ulid + ".tmp", false},
      {"notes/candidate.db-" + ulid + ".tmp", false},
  };
}

class LeftoverSweepTest : public testing::SessionProjectTest {
 protected:
  fs::path database() const { return root_ / source::snapshot::kStoreRelativePath; }
  fs::path restores() const { return root_ / ".kiv" / "restores"; }
  void plant_restore_files() const {
    for (const RestoreFile& file : restore_files()) {
      fs::create_directories((restores() / file.relative).parent_path());
      std::ofstream(restores() / file.relative) << "a store";
    }
  }
  void expect_restore_files(bool stagings_swept, const std::string& road) const {
    for (const RestoreFile& file : restore_files())
      EXPECT_EQ(fs::exists(restores() / file.relative), !(file.staging && stagings_swept))
          << road << ": " << file.relative;
  }
};

// Each opening that writes the store sweeps the folders of killed commands
// and the stagings of killed restores, and nothing else: a folder whose owner
// runs, a journal, a published rollback copy or candidate stay.
TEST_F(LeftoverSweepTest, EveryOpeningThatWritesSweepsWhatKilledCommandsLeft) {
  using Opening = std::function<bool(const fs::path&)>;
  const std::pair<const char*, Opening> openings[] = {
      {"write", [](const fs::path& db) { return open_write_store(db).has_value(); }},
      {"index", [](const fs::path& db) { return open_indexing_store(db).has_value(); }},
  };
  for (const auto& [road, open] : openings) {
    const testing::OwnTempDirectory temp;
    // Made first: making one sweeps too.
    auto live = platform::PrivateTempDir::create("kiv-live-");
    ASSERT_TRUE(live) << live.error().display();
    const fs::path copy = temp.abandoned("kiv-copy-", 4096);
    const fs::path preview = temp.abandoned("kiv-restore-preview-", 10);
    plant_restore_files();
    ASSERT_TRUE(open(database())) << road;
    EXPECT_FALSE(fs::exists(copy)) << road;
    EXPECT_FALSE(fs::exists(preview)) << road;
    EXPECT_TRUE(fs::is_directory(live->path())) << road;
    expect_restore_files(true, road);
    fs::remove_all(restores());
  }
}

// The sweep says what it removed; the stagings go only under the store's
// lease, which a restore that runs holds alone (so no write opens then).
TEST_F(LeftoverSweepTest, StagingsGoOnlyUnderTheLeaseAndEachRemovalIsNamed) {
  const testing::OwnTempDirectory temp;
  const fs::path copy = temp.abandoned("kiv-copy-", 4096);
  plant_restore_files();
  store_.close();
  {
    auto restoring = store::opening::probe_runtime_lease(database());
    ASSERT_TRUE(restoring) << restoring.error().display();
    EXPECT_FALSE(open_write_store(database()));
    EXPECT_TRUE(fs::exists(copy));
    expect_restore_files(false, "while a restore runs");
  }
  EXPECT_EQ(sweep_leftovers(database(), nullptr),
            (std::vector<SweptLeftover>{{LeftoverKind::PrivateFolder, copy, 4096}}));
  expect_restore_files(false, "without a lease");

  auto lease = store::opening::check_runtime_restore(database(), true);
  ASSERT_TRUE(lease && *lease);
  std::vector<SweptLeftover> expected;
  for (const RestoreFile& file : restore_files())
    if (file.staging) expected.push_back({LeftoverKind::RestoreStaging, restores() / file.relative, 7});
  std::vector<SweptLeftover> swept = sweep_leftovers(database(), &**lease);
  std::ranges::sort(swept, {}, &SweptLeftover::path);
  std::ranges::sort(expected, {}, &SweptLeftover::path);
  EXPECT_EQ(swept, expected);
  expect_restore_files(true, "under the lease");
  EXPECT_TRUE(sweep_leftovers(database(), &**lease).empty());
}

}  // namespace
}  // namespace kiv::runtime
