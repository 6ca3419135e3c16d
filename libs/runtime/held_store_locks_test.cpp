// Every road of the runtime that opens a project's store for writing, and the
// backup, check, restore preview, doctor, source configuration and
// relocation roads, run while the process holds a connection of the store as
// both programs do (a command its write's, the server the connections it
// keeps): after each, the process still holds SQLite's shared lock on the
// store and its lock on the store's index. A descriptor of the process's own
// on either file, once closed, would have released them, and any other
// client closing its connection could then checkpoint and reset the log
// under the connection still open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "context/testing/store_project.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/onboarding/source_configuration.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/relocation/relocation_operations.hpp"
#include "runtime/relocation/relocation_plan.hpp"
#include "runtime/runtime_snapshot/runtime_backup.hpp"
#include "runtime/runtime_snapshot/runtime_restore.hpp"
#include "runtime/runtime_snapshot/snapshot_check.hpp"
#include "runtime/testing/writer_roads.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"
#include "store/testing/sqlite_locks.hpp"

namespace kiv::runtime {
namespace held_store_locks_test {
namespace {

namespace fs = std::filesystem;
using store::testing::kSqliteLocksHeld;
using store::testing::sqlite_locks_of;

struct Road {
  const char* name;
  std::function<core::Status()> run;
};

// The status of a road that answers something else.
template <class T>
core::Status done(core::Result<T> answered) {
  if (!answered) return core::fail(std::move(answered.error()));
  return {};
}

TEST(HeldStoreLocks, EveryRoadLeavesTheProcessItsLocksOnTheStore) {
  context::testing::StoreProject project;
  auto project_id = testing::write_road_project(project);
  ASSERT_TRUE(project_id) << project_id.error().display();
  // Each road runs beside a connection of its own, opened once no other is open: a lock the process lost
  // stays lost while any connection of the store is open, and would be blamed on the roads after.
  project.store.close();
  const fs::path root = project.root();
  const fs::path state = root / ".kiv";
  const fs::path database = state / "state.db";

  auto elsewhere = platform::PrivateTempDir::create("kiv-held-locks-");
  ASSERT_TRUE(elsewhere);
  const fs::path backup = fs::canonical(elsewhere->path()) / "bk";
  const auto revision = [&]() -> core::Result<uint64_t> {
    KIV_TRY_ASSIGN(store::opening::StoreHandle read, store::opening::open_for_read(database));
    KIV_TRY_ASSIGN(store::sources::ProjectRecord row, store::sources::find_project_by_id(read, *project_id));
    return row.project_revision;
  };
  const auto ledger_source = [&]() -> core::Result<store::records::Source> {
    KIV_TRY_ASSIGN(store::opening::StoreHandle read, store::opening::open_for_read(database));
    return testing::source_ending(read, *project_id, "work.yaml");
  };
  // A manifest of the same sources in another order, for a configuration to replace the mapping with.
  project.write(
      "reordered.toml",
      "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = "
      "\"adr\"\nadapter = \"markdown-directory-v1\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = "
      "\"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");

  const std::vector<Road> roads = {
      {"open_for_write", [&] { return done(store::opening::open_for_write(database)); }},
      {"open_for_migration", [&] { return done(store::opening::open_for_migration(database)); }},
      {"header_names_current_schema",
       [&]() -> core::Status {
         if (!store::opening::header_names_current_schema(database))
           return core::fail(core::Error::storage("the header does not name the current schema"));
         return {};
       }},
      {"upgrade_store_for_write", [&] { return upgrade_store_for_write(database); }},
      {"open_write_store", [&] { return done(open_write_store(database)); }},
      {"open_recorded_write", [&] { return done(open_recorded_write(root, database)); }},
      {"open_write",
       [&]() -> core::Status {
         KIV_TRY_ASSIGN(const uint64_t at, revision());
         return done(open_write(root, database, at));
       }},
      {"open_indexing_store", [&] { return done(open_indexing_store(database)); }},
      {"open_refreshed_read", [&] { return done(open_refreshed_read(root, database)); }},
      {"open_read_store held up to date",
       [&] { return done(open_read_store(database, ReadHold::HeldUpToDate)); }},
      {"backup", [&] { return done(runtime_snapshot::backup(root, state, {.output = backup.string()})); }},
      {"check", [&] { return done(runtime_snapshot::verify_snapshot(backup)); }},
      {"restore preview",
       [&] { return done(runtime_snapshot::restore_preview(root, state, backup, nullptr)); }},
      {"doctor", [&] { return done(doctor::diagnose_project(root, database, 1048576)); }},
      {"source configure preview and accept",
       [&]() -> core::Status {
         KIV_TRY_ASSIGN(onboarding::SourceConfiguration preview,
                        onboarding::configure_sources(root, {.manifest = "reordered.toml"}));
         const std::string fingerprint = preview.plan.value("fingerprint", "");
         KIV_TRY_ASSIGN(
             onboarding::SourceConfiguration accepted,
             onboarding::configure_sources(
                 root, {.manifest = "reordered.toml", .accept = true, .expected_preview = fingerprint}));
         return accepted.indexed;
       }},
      {"relocation preview and accept",
       [&]() -> core::Status {
         KIV_TRY_ASSIGN(store::records::Source ledger, ledger_source());
         fs::create_directories(root / "ledger");
         fs::rename(root / "work.yaml", root / "ledger" / "work.yaml");
         KIV_TRY_ASSIGN(core::Json plan, relocation::validate_relocation(
                                             root, {.source = ledger.id, .to = "ledger/work.yaml"}));
         return done(relocation::preview_or_accept_relocation(
             root, state,
             {.source = ledger.id,
              .to = "ledger/work.yaml",
              .accept = true,
              .expected_preview = plan["fingerprint"].get<std::string>()}));
       }},
  };
  for (const Road& road : roads) {
    // The connection the road runs beside, as a command's write or the server's kept read, which has read
    // the store.
    auto held = store::opening::open_for_write(database);
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_TRUE(held->connection.query_value<int64_t>("SELECT count(*) FROM events"));
    ASSERT_EQ(sqlite_locks_of(database), kSqliteLocksHeld) << "before " << road.name;
    const core::Status ran = road.run();
    EXPECT_TRUE(ran) << road.name << ": " << ran.error().display();
    EXPECT_EQ(sqlite_locks_of(database), kSqliteLocksHeld) << "after " << road.name;
    // It still reads the store as it stands.
    EXPECT_TRUE(held->connection.query_value<int64_t>("SELECT count(*) FROM events")) << road.name;
  }
  auto checked = store::opening::open_for_read(database);
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(*checked->connection.query_value<std::string>("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace held_store_locks_test
}  // namespace kiv::runtime
