// The store depends on features of the pinned SQLite release; Debian's older
// library answers unixepoch('subsec') with NULL, which would silently disable
// the claim-expiry triggers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

TEST(PinnedSqlite, VersionAndFeatures) {
  EXPECT_EQ(std::string(sqlite3_libversion()), "3.53.2");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select sqlite_version(), unixepoch('subsec'), json_valid('{}')", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "3.53.2");
  EXPECT_NE(sqlite3_column_type(st, 1), SQLITE_NULL);
  EXPECT_EQ(sqlite3_column_int(st, 2), 1);
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_exec(db, "create virtual table t using fts5(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
