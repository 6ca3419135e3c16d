#include "store/opening/store_doctor.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "store/opening/store_open.hpp"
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

// Writes `damage` over the bytes of the file at `offset`.
void damage_file(const std::filesystem::path& file, int64_t offset, std::string_view damage) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(offset);
  out.write(damage.data(), static_cast<std::streamsize>(damage.size()));
}

// Both kinds of diagnosis find an index entry whose key no longer matches its
// row, which a check of the pages alone passes, and a damaged page; only the
// doctor's reads the table sizes.
TEST_F(StoreDoctorTest, EveryDiagnosisFindsDamagedPagesAndIndexEntriesThatDisagreeWithTheirRows) {
  raw_exec(
      "CREATE TABLE marks(k TEXT); CREATE INDEX marks_k ON marks(k); INSERT INTO marks "
      "VALUES('needle-aaaa')");
  const int64_t page_size = raw_int("PRAGMA page_size");
  const int64_t index_page = raw_int("SELECT pageno FROM dbstat WHERE name='marks_k'");
  const auto check = [&](TableSizes sizes) {
    auto connection = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(connection);
    auto report = doctor_check(*connection, sizes);
    EXPECT_TRUE(report) << report.error().text;
    return report ? *report : DatabaseReport{};
  };
  EXPECT_EQ(check(TableSizes::Skipped).integrity, std::vector<std::string>{"ok"});
  EXPECT_TRUE(check(TableSizes::Skipped).largest_tables.empty());
  EXPECT_FALSE(check(TableSizes::Read).largest_tables.empty());

  // The index's own copy of the key, a letter changed: every page still reads.
  std::string page(static_cast<size_t>(page_size), '\0');
  {
    std::ifstream in(db_, std::ios::binary);
    in.seekg((index_page - 1) * page_size);
    in.read(page.data(), page_size);
  }
  const size_t key = page.find("needle-aaaa");
  ASSERT_NE(key, std::string::npos);
  damage_file(db_, (index_page - 1) * page_size + static_cast<int64_t>(key) + 7, "b");
  {
    auto connection = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(connection);
    EXPECT_EQ(*connection->query_value<std::string>("PRAGMA quick_check"), "ok");
  }
  for (TableSizes sizes : {TableSizes::Skipped, TableSizes::Read}) {
    const std::vector<std::string> found = check(sizes).integrity;
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found[0].find("missing from index marks_k"), std::string::npos) << found[0];
  }

  // The index page's type byte overwritten: the page no longer reads as a B-tree page, and no
  // diagnosis passes the store (a finding, or a diagnosis that fails on it).
  damage_file(db_, (index_page - 1) * page_size, std::string(1, '\x01'));
  for (TableSizes sizes : {TableSizes::Skipped, TableSizes::Read}) {
    auto connection = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(connection);
    auto damaged = doctor_check(*connection, sizes);
    EXPECT_TRUE(!damaged || !damaged->ok) << static_cast<int>(sizes);
  }
}

// The diagnosis beside a read gives what the diagnosis on the read gives, whether it runs on a
// second connection (a store read in place) or on the read itself (a copy in memory): an intact store
// passes, an index entry that disagrees with its row is found.
TEST_F(StoreDoctorTest, TheDiagnosisBesideAReadIsTheDiagnosisOfTheRead) {
  add_project("P1", 2);
  // What the roads read of a diagnosis: its verdict and what it found (a connection to the file alone
  // names the log mode the file's header names, not the one the store runs in).
  const auto found = [](const core::Result<DatabaseReport>& report) {
    EXPECT_TRUE(report) << report.error().text;
    if (!report) return std::string();
    DatabaseReport shown = *report;
    shown.journal_mode.clear();
    return core::codec::to_text(shown);
  };
  const auto both = [&](StoreHandle& held) {
    const std::string direct = found(doctor_check(held.connection, TableSizes::Skipped));
    DiagnosisBeside beside(held);
    return std::pair(direct, found(beside.verdict()));
  };
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    auto held = in_memory ? open_read_snapshot(db_, memory_copy_limit()) : open_read_in_place(db_);
    ASSERT_TRUE(held) << held.error().text;
    const auto [direct, verdict] = both(*held);
    EXPECT_EQ(verdict, direct);
    EXPECT_NE(verdict.find("\"ok\":true"), std::string::npos) << verdict;
  }
  // A project id changed in the index of project roots alone: every page still reads.
  const int64_t page_size = raw_int("PRAGMA page_size");
  const int64_t index_page = raw_int("SELECT pageno FROM dbstat WHERE name='sqlite_autoindex_projects_1'");
  std::string page(static_cast<size_t>(page_size), '\0');
  {
    std::ifstream in(db_, std::ios::binary);
    in.seekg((index_page - 1) * page_size);
    in.read(page.data(), page_size);
  }
  const std::string id = [&] {
    auto connection = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
    return connection ? connection->query_value<std::string>("SELECT id FROM projects").value_or("") : "";
  }();
  const size_t at = page.find(id);
  ASSERT_NE(at, std::string::npos);
  damage_file(db_, (index_page - 1) * page_size + static_cast<int64_t>(at) + 3, "Z");
  auto damaged = open_read_in_place(db_);
  ASSERT_TRUE(damaged) << damaged.error().text;
  const auto [direct, verdict] = both(*damaged);
  EXPECT_EQ(verdict, direct);
  EXPECT_NE(verdict.find("\"ok\":false"), std::string::npos) << verdict;
  // A diagnosis not asked for is stopped, not waited out.
  { DiagnosisBeside abandoned(*damaged); }
}

// A check of named tables looks at their rows, indexes and foreign keys alone.
TEST_F(StoreDoctorTest, ATableCheckLooksAtTheNamedTablesAlone) {
  raw_exec(
      "PRAGMA foreign_keys=0; INSERT INTO "
      "sources(id,project_id,domain,role,locator,format,adapter,freshness) "
      "VALUES('01ARZ3NDEKTSV4RRFFQ69G5FAV','01ARZ3NDEKTSV4RRFFQ69G5FAW','d','primary','l','f','a','fresh')");
  auto connection = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(connection);
  constexpr std::string_view kProjects[] = {"projects"};
  constexpr std::string_view kBoth[] = {"projects", "sources"};
  auto projects = check_tables(*connection, kProjects);
  ASSERT_TRUE(projects) << projects.error().text;
  EXPECT_TRUE(projects->empty());
  auto both = check_tables(*connection, kBoth);
  ASSERT_TRUE(both) << both.error().text;
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ(both->at(0), "sources: row 1 breaks a foreign key into projects");
  constexpr std::string_view kNotATable[] = {"projects\"; DROP TABLE x; --"};
  auto refused = check_tables(*connection, kNotATable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RuleViolation);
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
