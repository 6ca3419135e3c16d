#include "store/opening/internal/settled_image.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "store/opening/internal/preview_snapshot.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::opening::internal {
namespace {

namespace fs = std::filesystem;

class SettledImageTest : public testing::StoreFileTest {
 protected:
  sqlite::Connection live() {
    auto opened = open_live_for_copy(db_);
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? std::move(*opened) : sqlite::Connection{};
  }
};

int64_t settled_int(sqlite::Connection& c, std::string_view sql) {
  auto v = c.query_value<int64_t>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text;
  return v ? *v : -1;
}

// A store whose log is wholly checkpointed is read in one go; the copy is an
// ordinary private in-memory store that can grow and roll back, and the file
// never sees any of it.
TEST_F(SettledImageTest, SettledStoreBecomesAPrivateInMemoryStore) {
  const std::string project = add_project("P1", 2);
  const auto file_bytes = fs::file_size(db_);
  sqlite::Connection source = live();
  std::optional<sqlite::Connection> copy = copy_settled_image(source);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(sqlite3_get_autocommit(source.raw()), 0) << "the read transaction must end";

  EXPECT_EQ(*copy->query_value<std::string>("PRAGMA journal_mode"), "memory");
  EXPECT_EQ(*copy->query_value<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(*copy->query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project), 2);
  auto grown = copy->exec(
      "CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 4000) "
      "INSERT INTO pad SELECT randomblob(1000) FROM n");
  ASSERT_TRUE(grown) << grown.error().text;
  ASSERT_TRUE(copy->exec("BEGIN; DELETE FROM pad; UPDATE projects SET project_revision=9; ROLLBACK"));
  EXPECT_EQ(settled_int(*copy, "SELECT count(*) FROM pad"), 4000);
  EXPECT_EQ(settled_int(*copy, "SELECT project_revision FROM projects"), 2);

  StoreHandle handle(std::move(*copy));
  EXPECT_TRUE(require_in_memory_store(handle));
  EXPECT_EQ(fs::file_size(db_), file_bytes);
  EXPECT_EQ(raw_int("SELECT count(*) FROM sqlite_schema WHERE name='pad'"), 0);
}

// Whenever the file alone cannot be shown to hold the state, nothing is read
// and the connection is left as it was found; the page-by-page copy then
// carries the log.
TEST_F(SettledImageTest, OtherwiseTheCopyIsLeftToThePageByPagePath) {
  const std::string project = add_project("P1", 2);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; UPDATE projects SET project_revision=3",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  {
    sqlite::Connection source = live();
    ASSERT_TRUE(source.exec("BEGIN; SELECT count(*) FROM projects"));
    EXPECT_FALSE(log_wholly_checkpointed(source));
    ASSERT_TRUE(source.exec("COMMIT"));
    EXPECT_FALSE(copy_settled_image(source).has_value());
    EXPECT_NE(sqlite3_get_autocommit(source.raw()), 0);
    StoreHandle through_pages(std::move(source));
    auto copied = snapshot_into_memory(through_pages, memory_copy_limit());
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(settled_int(copied->connection, "SELECT project_revision FROM projects"), 3);
  }
  {
    // Once checkpointed, the same state is read in one go.
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite::Connection settled = live();
    // An open transaction of the caller is never ended under it.
    ASSERT_TRUE(settled.exec("BEGIN; SELECT count(*) FROM projects"));
    EXPECT_TRUE(log_wholly_checkpointed(settled));
    EXPECT_FALSE(copy_settled_image(settled).has_value());
    EXPECT_EQ(sqlite3_get_autocommit(settled.raw()), 0);
    ASSERT_TRUE(settled.exec("COMMIT"));
    auto fast = copy_settled_image(settled);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(settled_int(*fast, "SELECT project_revision FROM projects"), 3);
  }
  sqlite3_close(writer);

  // A store with a rollback journal has no log index to consult.
  raw_exec("PRAGMA journal_mode=DELETE");
  sqlite::Connection rollback = live();
  EXPECT_FALSE(copy_settled_image(rollback).has_value());
}

// A copy taken while another process commits holds each transaction whole
// or not at all, whichever path made it; the writer checkpoints after every
// commit so that both paths are taken.
TEST_F(SettledImageTest, CopiesTakenDuringCommitsAreWholeTransactions) {
  raw_exec(
      "CREATE TABLE side_a(v INTEGER); CREATE TABLE side_b(v INTEGER); CREATE TABLE side_log(pad BLOB);"
      "INSERT INTO side_a VALUES(0); INSERT INTO side_b VALUES(0);");
  constexpr int kCommits = 1000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "PRAGMA wal_autocheckpoint=1; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      ::_exit(3);
    }
    for (int i = 0; i < kCommits; ++i) {
      if (sqlite3_exec(db,
                       "BEGIN IMMEDIATE; UPDATE side_a SET v=v+1; "
                       "INSERT INTO side_log VALUES(randomblob(6000)); UPDATE side_b SET v=v+1; COMMIT",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        ::_exit(4);
      }
    }
    sqlite3_close(db);
    ::_exit(0);
  }

  int64_t last = 0;
  int copies = 0;
  const auto check = [&](sqlite::Connection& copy) {
    const int64_t a = settled_int(copy, "SELECT v FROM side_a");
    EXPECT_EQ(settled_int(copy, "SELECT v FROM side_b"), a);
    EXPECT_EQ(settled_int(copy, "SELECT count(*) FROM side_log"), a);
    EXPECT_GE(a, last);
    last = a;
    ++copies;
  };
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    sqlite::Connection source = live();
    if (auto fast = copy_settled_image(source)) check(*fast);
    StoreHandle handle(std::move(source));
    auto copied = snapshot_into_memory(handle, memory_copy_limit());
    ASSERT_TRUE(copied) << copied.error().text;
    check(copied->connection);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(copies, 0);

  // Once the log is checkpointed, the last copy is read in one go.
  raw_exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite::Connection source = live();
  auto settled = copy_settled_image(source);
  ASSERT_TRUE(settled.has_value());
  check(*settled);
  EXPECT_EQ(last, kCommits);
}

}  // namespace
}  // namespace kiv::store::opening::internal
