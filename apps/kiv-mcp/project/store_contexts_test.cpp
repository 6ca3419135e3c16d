#include "kiv-mcp/project/store_contexts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "context/testing/store_project.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/kept_reads.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/migrations.hpp"
#include "store/testing/sqlite_locks.hpp"

namespace kiv::mcp::project::store_contexts_test {
namespace {

namespace fs = std::filesystem;

// The refusal of an older store names what the server's calls can do about it: a store it may only read is
// made writable, no tool upgrades it; one it may write is upgraded by the next call. Other errors pass.
TEST(StoreContexts, AnOlderStoreIsNamedWithTheWayOnThisServerHas) {
  auto dir = platform::PrivateTempDir::create("kiv-mcp-older-");
  ASSERT_TRUE(dir);
  const fs::path root = fs::canonical(dir->path());
  fs::create_directory(root / ".kiv");
  const fs::path database = root / ".kiv" / "state.db";
  std::ofstream(database) << "";
  const auto reworded = [&] {
    return reword_older_schema(root, store::opening::older_schema_error(7, "read snapshot requires it")).text;
  };
  const std::string head = fmt::format(
      "read snapshot requires it: database is intact at schema 7, older than this program's schema {}; ",
      store::schema::kSchemaVersion);
  EXPECT_EQ(reworded(), head + std::string(kNextCallUpgrades));
  ::chmod(database.c_str(), 0444);
  EXPECT_EQ(reworded(), head + std::string(kReadOnlyStoreUpgrade));
  EXPECT_EQ(reworded().find("kiv_source_reindex"), std::string::npos);
  ::chmod(database.c_str(), 0644);

  EXPECT_EQ(reword_older_schema(root, core::Error::storage("disk I/O error")).text, "disk I/O error");
}

// Every way a call opens its project's store, beside the read connection the server keeps between calls
// (open, idle, holding SQLite's shared lock on the store as every connection in WAL mode does): after
// each, the server still holds SQLite's locks on the store and its index. Without them another client
// closing its connection would checkpoint and reset the log under the kept connection.
TEST(StoreContexts, EveryOpeningOfACallLeavesTheServerItsLocksOnTheStore) {
  context::testing::StoreProject project;
  project.write("work.yaml", "work_items:\n  - {id: A, title: A, status: ready}\n");
  project.write_manifest(
      "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
      "\"yaml-ledger-v1\"\n");
  ASSERT_TRUE(project.snapshot());
  project.store.close();
  const fs::path& root = project.root();
  const fs::path database = root / ".kiv" / "state.db";
  const auto revision = [&]() -> uint64_t {
    auto read = open_store_for_read(root);
    EXPECT_TRUE(read) << read.error().display();
    return read ? read->project.project_revision : 0;
  };
  const auto done = [](const auto& answered) -> core::Status {
    if (!answered) return core::fail(answered.error());
    return {};
  };
  struct Opening {
    const char* name;
    std::function<core::Status()> open;
  };
  const std::vector<Opening> openings = {
      {"read_project_id", [&] { return done(read_project_id(root)); }},
      {"upgrade_store_for_read", [&] { return upgrade_store_for_read(root); }},
      {"open_store_for_read", [&] { return done(open_store_for_read(root)); }},
      {"upgrade_store_for_write", [&] { return upgrade_store_for_write(root); }},
      {"open_store_for_write", [&] { return done(open_store_for_write(root, revision())); }},
      {"open_store_as_recorded", [&] { return done(open_store_as_recorded(root, nullptr)); }},
  };
  store::opening::keep_read_connections(4);
  for (const Opening& opening : openings) {
    {
      // A read in place whose connection the server keeps when it closes.
      auto read = open_store_for_read(root);
      ASSERT_TRUE(read) << read.error().display();
    }
    ASSERT_EQ(store::testing::sqlite_locks_of(database), store::testing::kSqliteLocksHeld)
        << "before " << opening.name;
    const core::Status opened = opening.open();
    EXPECT_TRUE(opened) << opening.name << ": " << opened.error().display();
    EXPECT_EQ(store::testing::sqlite_locks_of(database), store::testing::kSqliteLocksHeld)
        << "after " << opening.name;
    // The kept connections closed: the next opening is checked beside a connection that locked afresh.
    store::opening::keep_read_connections(0);
    store::opening::keep_read_connections(4);
  }
  store::opening::keep_read_connections(0);
}

}  // namespace
}  // namespace kiv::mcp::project::store_contexts_test
