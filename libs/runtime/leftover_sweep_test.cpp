#include "runtime/leftover_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "platform/testing/temp_folders.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "runtime/testing/own_temp_directory.hpp"
#include "runtime/testing/session_project.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/runtime_guard.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestore = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kStaging = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
// Restores killed before their journal, and after their prepared one; a completed one; a pending one.
constexpr std::string_view kUnjournaled = "01ARZ3NDEKTSV4RRFFQ69G5FB0";
constexpr std::string_view kPrepared = "01ARZ3NDEKTSV4RRFFQ69G5FB1";
constexpr std::string_view kCompleted = "01ARZ3NDEKTSV4RRFFQ69G5FB2";
constexpr std::string_view kPending = "01ARZ3NDEKTSV4RRFFQ69G5FB3";

// A file below a restore directory, and what a sweep under the lease makes of it: nothing (it stays),
// an abandoned staging, or a rollback copy of a restore that never began.
struct RestoreFile {
  std::string relative;
  std::optional<LeftoverKind> swept;
};

// What a killed restore leaves (its stagings: store-sized ones and those of its journal and marker;
// and the rollback copies of one that never became pending) beside what every pending or completed
// restore keeps and what is not a restore's at all, which stay.
std::vector<RestoreFile> restore_files() {
  const std::string id(kRestore);
  const std::string ulid(kStaging);
  const std::string unjournaled(kUnjournaled);
  const std::string prepared(kPrepared);
  constexpr auto kStaged = LeftoverKind::RestoreStaging;
  constexpr auto kUnbegun = LeftoverKind::UnbegunRollback;
  return {
      {id + "/candidate.db-" + ulid + ".tmp", kStaged},
      {id + "/rollback/state.db-" + ulid + ".tmp", kStaged},
      {id + "/rollback/state.db-wal-" + ulid + ".tmp", kStaged},
      {id + "/receipt-" + ulid + ".tmp", kStaged},
      {id + "/state.db-restore.pending-" + ulid + ".tmp", kStaged},
      {id + "/receipt.json", {}},  // unreadable: tells nothing, so its copies stay
      {id + "/candidate.db", {}},
      {id + "/state.db-restore.pending", {}},
      {id + "/receipt-not-a-ulid.tmp", {}},
      {id + "/state.db-" + ulid + ".tmp", {}},
      {id + "/rollback/receipt-" + ulid + ".tmp", {}},
      {id + "/rollback/state.db", {}},
      {id + "/rollback/other.db-" + ulid + ".tmp", {}},
      {id + "/candidate.db-not-a-ulid.tmp", {}},
      {id + "/rollback/candidate.db-" + ulid + ".tmp", {}},
      {"notes/candidate.db-" + ulid + ".tmp", {}},
      {"notes/receipt-" + ulid + ".tmp", {}},
      {unjournaled + "/receipt-" + ulid + ".tmp", kStaged},
      {unjournaled + "/rollback/state.db", kUnbegun},
      {unjournaled + "/rollback/state.db-wal", kUnbegun},
      {unjournaled + "/rollback/state.db-" + ulid + ".tmp", kStaged},
      {unjournaled + "/rollback/notes.txt", {}},
      {prepared + "/rollback/state.db", kUnbegun},
      {std::string(kCompleted) + "/rollback/state.db", {}},
      {std::string(kPending) + "/rollback/state.db", kUnbegun},  // unless the marker names it
  };
}

// The journal of restore `id` in `phase`, as a restore writes it.
std::string journal_text(std::string_view id, std::string_view phase) {
  runtime_snapshot::RestoreJournal journal;
  journal.id = id;
  journal.phase = phase;
  journal.project_id = std::string(kStaging);
  journal.preview = core::Json::object();
  for (std::string_view name : runtime_snapshot::kDatabaseFiles) journal.before_database[std::string(name)];
  auto text = runtime_snapshot::write_restore_journal_text(journal);
  EXPECT_TRUE(text) << text.error().display();
  return text ? *text : std::string();
}

class LeftoverSweepTest : public testing::SessionProjectTest {
 protected:
  fs::path database() const { return root_ / source::snapshot::kStoreRelativePath; }
  fs::path restores() const { return root_ / ".kiv" / "restores"; }
  fs::path marker() const { return root_ / ".kiv" / "state.db-restore.pending"; }
  void plant_restore_files() const {
    for (const RestoreFile& file : restore_files()) {
      fs::create_directories((restores() / file.relative).parent_path());
      std::ofstream(restores() / file.relative) << "a store";
    }
    for (const auto& [id, phase] : {std::pair{kPrepared, runtime_snapshot::kPhasePrepared},
                                    {kCompleted, runtime_snapshot::kPhaseCompleted},
                                    {kPending, runtime_snapshot::kPhasePrepared}})
      std::ofstream(restores() / std::string(id) / "receipt.json") << journal_text(id, phase);
  }
  // Every planted file is there, but those of the kinds in `swept`.
  void expect_restore_files(const std::vector<LeftoverKind>& swept, const std::string& road) const {
    for (const RestoreFile& file : restore_files()) {
      const bool gone = file.swept && std::ranges::find(swept, *file.swept) != swept.end();
      EXPECT_EQ(fs::exists(restores() / file.relative), !gone) << road << ": " << file.relative;
    }
  }
  // What a sweep under the lease removes of the planted files (each "a store", 7 bytes), but those of
  // restore `kept`.
  std::vector<SweptLeftover> swept_under_lease(std::string_view kept = {}) const {
    std::vector<SweptLeftover> expected;
    for (const RestoreFile& file : restore_files())
      if (file.swept && (kept.empty() || !file.relative.starts_with(kept)))
        expected.push_back({*file.swept, restores() / file.relative, 7});
    std::ranges::sort(expected, {}, &SweptLeftover::path);
    return expected;
  }
};

// Each opening that writes the store sweeps the folders of killed commands
// and the stagings of killed restores, and nothing else: a folder whose owner
// runs, a folder of the user's named as the program's are, a journal, a
// published rollback copy or candidate stay.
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
    const std::vector<fs::path> users = platform::testing::plant_users_folders(temp.path());
    plant_restore_files();
    ASSERT_TRUE(open(database())) << road;
    EXPECT_FALSE(fs::exists(copy)) << road;
    EXPECT_FALSE(fs::exists(preview)) << road;
    EXPECT_EQ(platform::testing::users_folders_changed(users), std::vector<std::string>{}) << road;
    EXPECT_TRUE(fs::is_directory(live->path())) << road;
    expect_restore_files({LeftoverKind::RestoreStaging, LeftoverKind::UnbegunRollback}, road);
    fs::remove_all(restores());
  }
}

// The sweep says what it removed; the stagings go only under the store's
// lease, which a restore that runs holds alone (so no write opens then).
TEST_F(LeftoverSweepTest, StagingsGoOnlyUnderTheLeaseAndEachRemovalIsNamed) {
  const testing::OwnTempDirectory temp;
  const fs::path copy = temp.abandoned("kiv-copy-", 4096);
  const std::vector<fs::path> users = platform::testing::plant_users_folders(temp.path());
  plant_restore_files();
  store_.close();
  {
    auto restoring = store::opening::probe_runtime_lease(database());
    ASSERT_TRUE(restoring) << restoring.error().display();
    EXPECT_FALSE(open_write_store(database()));
    EXPECT_TRUE(fs::exists(copy));
    expect_restore_files({}, "while a restore runs");
  }
  EXPECT_EQ(sweep_leftovers(database(), nullptr),
            (std::vector<SweptLeftover>{{LeftoverKind::PrivateFolder, copy, 4096}}));
  EXPECT_EQ(platform::testing::users_folders_changed(users), std::vector<std::string>{});
  expect_restore_files({}, "without a lease");

  auto lease = store::opening::check_runtime_restore(database(), true);
  ASSERT_TRUE(lease && *lease);
  std::vector<SweptLeftover> swept = sweep_leftovers(database(), &**lease);
  std::ranges::sort(swept, {}, &SweptLeftover::path);
  EXPECT_EQ(swept, swept_under_lease());
  expect_restore_files({LeftoverKind::RestoreStaging, LeftoverKind::UnbegunRollback}, "under the lease");
  EXPECT_TRUE(sweep_leftovers(database(), &**lease).empty());
}

// A recovery sweeps under its exclusive lease while a marker stands: the
// restore it names keeps its rollback copies, whatever its journal says; a
// marker that cannot be read keeps every restore's, as nothing can be told.
TEST_F(LeftoverSweepTest, TheRestoreTheMarkerNamesKeepsItsRollback) {
  const testing::OwnTempDirectory temp;
  store_.close();
  plant_restore_files();
  auto recovering = store::opening::probe_runtime_lease(database());
  ASSERT_TRUE(recovering) << recovering.error().display();
  std::ofstream(marker()) << "not a restore id";
  std::vector<SweptLeftover> swept = sweep_leftovers(database(), &*recovering);
  std::vector<SweptLeftover> staged = swept_under_lease();
  std::erase_if(staged, [](const SweptLeftover& s) { return s.kind != LeftoverKind::RestoreStaging; });
  std::ranges::sort(swept, {}, &SweptLeftover::path);
  EXPECT_EQ(swept, staged);
  expect_restore_files({LeftoverKind::RestoreStaging}, "beside an unreadable marker");

  plant_restore_files();
  fs::remove(marker());
  std::ofstream(marker()) << kPending;
  swept = sweep_leftovers(database(), &*recovering);
  std::ranges::sort(swept, {}, &SweptLeftover::path);
  EXPECT_EQ(swept, swept_under_lease(kPending));
  EXPECT_TRUE(fs::exists(restores() / std::string(kPending) / "rollback" / "state.db"));
}

}  // namespace
}  // namespace kiv::runtime
