#include "store/opening/store_doctor.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/codec/record.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::opening {
namespace {

class StoreDoctorTest : public testing::StoreFileTest {};

TEST_F(StoreDoctorTest, HealthyStoreReportsOk) {
  auto report = open_for_doctor(db_);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->application_id, 0x4B495631);
  EXPECT_EQ(report->schema_version, 8);
  EXPECT_EQ(report->integrity, std::vector<std::string>{"ok"});
  EXPECT_EQ(report->foreign_key_violations, 0u);
  EXPECT_EQ(report->migrations.size(), 8u);
  EXPECT_TRUE(report->schema_issues.empty());
  EXPECT_EQ(report->journal_mode, "wal");
  EXPECT_TRUE(report->foreign_keys);
  EXPECT_EQ(report->busy_timeout_ms, 5000);
  EXPECT_EQ(report->sqlite_version, "3.53.2");
  // The store's pages, and its largest tables with their indexes, largest first.
  EXPECT_EQ(report->store_bytes,
            static_cast<uint64_t>(raw_int("PRAGMA page_count") * raw_int("PRAGMA page_size")));
  ASSERT_EQ(report->largest_tables.size(), kLargestTables);
  uint64_t listed = 0;
  for (size_t i = 0; i < report->largest_tables.size(); ++i) {
    listed += report->largest_tables[i].bytes;
    if (i > 0) {
      EXPECT_GE(report->largest_tables[i - 1].bytes, report->largest_tables[i].bytes);
    }
  }
  EXPECT_LE(listed, report->store_bytes);
  raw_exec(
      "CREATE TABLE padding(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<64) "
      "INSERT INTO padding SELECT randomblob(4000) FROM n; CREATE INDEX padding_x ON padding(x)");
  auto grown = open_for_doctor(db_);
  ASSERT_TRUE(grown);
  ASSERT_FALSE(grown->largest_tables.empty());
  EXPECT_EQ(grown->largest_tables[0].name, "padding");
  EXPECT_GT(grown->largest_tables[0].bytes, 2u * 64 * 4000);  // the table and its index

  const std::string text = core::codec::to_text(*report);
  EXPECT_EQ(
      text.rfind("{\"ok\":true,\"application_id\":1263097393,\"schema_version\":8,\"sqlite_version\":", 0),
      0u)
      << text;
  EXPECT_EQ(text.find("foreign_key_check_error"), std::string::npos);
  EXPECT_NE(text.find("\"migrations\":[{\"version\":1,\"name\":\"catalog\",\"applied_at\":"),
            std::string::npos);
}

TEST_F(StoreDoctorTest, ProblemsAreFindingsNotFailures) {
  raw_exec(
      "PRAGMA foreign_keys=0; INSERT INTO "
      "sources(id,project_id,domain,role,locator,format,adapter,freshness) "
      "VALUES('01ARZ3NDEKTSV4RRFFQ69G5FAV','01ARZ3NDEKTSV4RRFFQ69G5FAW','d','primary','l','f','a','fresh')");
  auto orphan = open_for_doctor(db_);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->foreign_key_violations, 1u);
  EXPECT_FALSE(orphan->ok);

  raw_exec("DELETE FROM sources; PRAGMA user_version=9");
  auto future = open_for_doctor(db_);
  ASSERT_TRUE(future);
  EXPECT_FALSE(future->ok);
  EXPECT_EQ(future->schema_issues,
            (std::vector<std::string>{"unsupported schema version 9",
                                      "migration catalog does not match the supported schema"}));

  raw_exec("PRAGMA user_version=7; DROP TABLE schema_migrations");
  auto no_catalog = open_for_doctor(db_);
  ASSERT_TRUE(no_catalog);
  EXPECT_TRUE(no_catalog->migrations.empty());
  ASSERT_GE(no_catalog->schema_issues.size(), 2u);
  EXPECT_EQ(no_catalog->schema_issues[no_catalog->schema_issues.size() - 2],
            "migration catalog cannot be read");
  EXPECT_EQ(no_catalog->schema_issues.back(), "migration catalog does not match the supported schema");
}

TEST_F(StoreDoctorTest, ForeignDatabaseAndMissingFileAreRefused) {
  raw_exec("PRAGMA application_id=42");
  auto foreign = open_for_doctor(db_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(foreign.error().text, "not an KIV database");

  auto missing = open_for_doctor(dir_.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::store::opening
