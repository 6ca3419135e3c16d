#include "store/projection/projected_query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cross_check.hpp"
#include "core/secrets/classifier.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/statement_probe.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::projection {
namespace {

class ProjectedQueryTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    put("W1", "W1", "SRC");
    put("W2", "A2", "SRC");
    put("W3", "A3", "OLD");     // retired source
    put("W4", "A4", "SRC", 0);  // inactive row
  }
  void put(const char* tag, const char* key, const char* source, int active = 1) {
    raw_exec(testing::insert_work_item_sql(p_, tid(tag), key, tid(source),
                                           testing::work_item_payload(tid(tag), key, tid(source)), active));
  }
  std::vector<std::string> keys(const ProjectedQuery& query) {
    auto rows = query_projected_work_items(store_.connection, p_, query);
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.record.meta.external_key);
    return out;
  }
};

TEST_F(ProjectedQueryTest, ActiveRowsOfActiveSourcesByKey) {
  EXPECT_EQ(keys({}), (std::vector<std::string>{"A2", "W1"}));
  EXPECT_EQ(keys({.reference = "A3"}), std::vector<std::string>{});
  EXPECT_EQ(keys({.reference = "A4"}), std::vector<std::string>{});
  // An id is no reference unless ids are matched too.
  EXPECT_EQ(keys({.reference = tid("W2")}), std::vector<std::string>{});
  EXPECT_EQ(keys({.reference = tid("W2"), .by_id = true}), std::vector<std::string>{"A2"});

  auto found = find_projected_work_item(store_.connection, p_, "W1");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->record.meta.id, tid("W1"));
  EXPECT_EQ(found->source->id, tid("SRC"));
  EXPECT_EQ(found->source->freshness, core::SourceFreshness::Fresh);
  EXPECT_EQ(found->project_revision, 20u);
  auto missing = find_projected_work_item(store_.connection, p_, tid("W2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "WorkItem " + tid("W2"));
}

// In a cross-checked build a fast path that gives other than its slow twin stops the process: a gate that
// refuses even a clean payload (which no gate may) makes the screened read and the long way differ.
TEST_F(ProjectedQueryTest, ACrossCheckedBuildStopsWhereTheScreenedReadAndTheLongWayDiffer) {
  if (!core::kCrossCheck) GTEST_SKIP() << "the slow twins run only in a cross-checked build";
  const SourceReviewGate refuse_all = [](sqlite::Connection&, const records::Source&,
                                         const core::Json&) -> core::Status {
    return core::fail(core::Error::context_incomplete("refused"));
  };
  for (const ProjectedQuery& query : {ProjectedQuery{}, ProjectedQuery{.reference = "W1"}})
    EXPECT_DEATH((void)query_projected_work_items(store_.connection, p_, query, refuse_all),
                 "cross-check failed: the screened read of a projected payload");
}

TEST_F(ProjectedQueryTest, RowsOfSeveralSourcesEachCarryTheirOwnSource) {
  // A second active source with its own columns, whose rows interleave with SRC's in key order.
  raw_exec(fmt::format(
      "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,freshness,"
      "config_json) "
      "VALUES('{}','{}','work','supporting','two.md','markdown','b',3,'fp2','stale','{{\"k\":1}}')",
      tid("SEC"), p_));
  put("W6", "A1", "SEC");
  put("W7", "A25", "SEC");
  auto rows = query_projected_work_items(store_.connection, p_);
  ASSERT_TRUE(rows) << rows.error().display();
  auto shared_source_of = [&](const std::string& tag) {
    std::shared_ptr<const records::Source> one;
    for (const auto& row : *rows)
      if (row.record.meta.id == tid(tag)) one = row.source;
    return one;
  };
  auto source_of = [&](const std::string& tag) { return *shared_source_of(tag); };
  // Each row's source as a query for that row alone reads it.
  const std::pair<const char*, const char*> tags_and_keys[] = {
      {"W6", "A1"}, {"W2", "A2"}, {"W7", "A25"}, {"W1", "W1"}};
  for (const auto& [tag, key] : tags_and_keys) {
    SCOPED_TRACE(tag);
    auto alone = find_projected_work_item(store_.connection, p_, key);
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_EQ(source_of(tag), *alone->source);
  }
  // The rows of one source share its one record.
  EXPECT_EQ(shared_source_of("W6"), shared_source_of("W7"));
  EXPECT_EQ(shared_source_of("W1"), shared_source_of("W2"));
  EXPECT_NE(shared_source_of("W1"), shared_source_of("W7"));
  EXPECT_EQ(source_of("W7").id, tid("SEC"));
  EXPECT_EQ(source_of("W7").adapter, "b");
  EXPECT_EQ(source_of("W7").config, core::Json({{"k", 1}}));
  EXPECT_EQ(source_of("W2").id, tid("SRC"));
  EXPECT_EQ(keys({}), (std::vector<std::string>{"A1", "A2", "A25", "W1"}));
}

TEST_F(ProjectedQueryTest, GenericObjectsMatchKeyOrId) {
  // One row's key is another row's id: both come back, and the caller reports the ambiguity.
  put("W5", tid("W1").c_str(), "SRC");
  auto rows = query_projected_objects(store_.connection, p_, core::EntityKind::WorkItem,
                                      {.reference = tid("W1"), .by_id = true});
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].record["external_key"], tid("W1"));
  EXPECT_EQ((*rows)[1].record["external_key"], "W1");
}

TEST_F(ProjectedQueryTest, ScopedRowsFollowTheVisibilityTable) {
  auto unscoped_connection = query_projected_work_items(store_.connection, p_, {.scoped = true});
  ASSERT_FALSE(unscoped_connection);
  EXPECT_EQ(unscoped_connection.error().kind, core::ErrorKind::Storage);

  ASSERT_TRUE(store_.connection.exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT, id TEXT)"));
  ASSERT_TRUE(store_.connection.execute(
      "INSERT INTO temp.kiv_read_visibility VALUES('work_items',?1),('goals',?2)", tid("W2"), tid("W1")));
  EXPECT_EQ(keys({.scoped = true}), std::vector<std::string>{"A2"});
}

TEST_F(ProjectedQueryTest, PayloadsOfEverySizeReadBackWhole) {
  // Many rows, one of them with a payload of some 75 KB, each read back whole and as its own record.
  auto list_size = [](int i) -> size_t { return i == 150 ? 3000 : static_cast<size_t>(i % 7); };
  for (int i = 0; i < 300; ++i) {
    const std::string key = fmt::format("B{:03}", i);
    raw_exec(testing::insert_work_item_sql(
        p_, tid(key), key, tid("SRC"),
        testing::work_item_payload(tid(key), key, tid("SRC"), "ready", list_size(i))));
  }
  auto rows = query_projected_work_items(store_.connection, p_);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 302u);
  for (int i = 0; i < 300; ++i) {
    const auto& item = (*rows)[static_cast<size_t>(i) + 1].record;  // after A2
    SCOPED_TRACE(item.meta.external_key);
    EXPECT_EQ(item.meta.id, tid(fmt::format("B{:03}", i)));
    EXPECT_EQ(item.title, fmt::format("Work B{:03}", i));
    const size_t n = list_size(i);
    ASSERT_EQ(item.paths.size(), n);
    if (n > 0) {
      EXPECT_EQ(item.paths.back(), fmt::format("src/path-{}", n - 1));
    }
  }
}

// Rows the screen sends the long way are read after the listing's statement is done, each in its place
// among the rows read straight, and the list holds room for the listed rows only.
TEST_F(ProjectedQueryTest, RowsReadTheLongWayKeepTheirPlace) {
  constexpr std::string_view kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  std::string many = "BEGIN;";
  for (int i = 0; i < 40; ++i) {
    const std::string tag = fmt::format("K{:02}", i), key = fmt::format("L-{:02}", i);
    std::string payload = testing::work_item_payload(tid(tag), key, tid(i % 2 ? "SRC" : "OLD"));
    if (i % 13 == 5) {
      const std::string empty = "\"next_action\":\"\"";
      payload.replace(payload.find(empty), empty.size(), fmt::format("\"next_action\":\"use {}\"", kToken));
    }
    many += testing::insert_work_item_sql(p_, tid(tag), key, tid(i % 2 ? "SRC" : "OLD"), payload);
  }
  raw_exec(many + "COMMIT;");
  // The gate admits every payload after asking the store about it, as a stored review is read.
  std::vector<std::string> asked;
  const SourceReviewGate admit = [&](sqlite::Connection& connection, const records::Source&,
                                     const core::Json& payload) -> core::Status {
    KIV_TRY(connection.query_value<int64_t>("SELECT count(*) FROM work_items"));
    if (core::secrets::classify_value(payload)) asked.push_back(payload["external_key"].get<std::string>());
    return {};
  };
  auto rows = query_projected_work_items(store_.connection, p_, {}, admit);
  ASSERT_TRUE(rows) << rows.error().display();
  std::vector<std::string> keys, expected = {"A2"};
  for (int i = 1; i < 40; i += 2) expected.push_back(fmt::format("L-{:02}", i));
  expected.push_back("W1");
  for (const auto& row : *rows) keys.push_back(row.record.meta.external_key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(asked, (std::vector<std::string>{"L-05", "L-31"}));
  for (const auto& row : *rows) {
    SCOPED_TRACE(row.record.meta.external_key);
    const bool sensitive = row.record.meta.external_key == "L-05" || row.record.meta.external_key == "L-31";
    EXPECT_EQ(row.record.next_action, sensitive ? fmt::format("use {}", kToken) : "");
    EXPECT_EQ(row.source->id, tid("SRC"));
  }
  // The retired source's rows and the inactive one take no room in the list.
  EXPECT_EQ(rows->capacity(), rows->size());
}

TEST_F(ProjectedQueryTest, OneBadRowFailsTheQuery) {
  struct Case {
    std::string sql;
    core::ErrorKind kind;
    std::string_view message;
  };
  const std::string item = fmt::format("UPDATE work_items SET payload_json='{{}}' WHERE id='{}'", tid("W2"));
  const Case cases[] = {
      {fmt::format("UPDATE work_items SET payload_json='[]' WHERE id='{}'", tid("W2")), core::ErrorKind::Json,
       "invalid type: sequence"},
      {item, core::ErrorKind::Json, "missing field `title`"},
      {fmt::format(
           "UPDATE work_items SET payload_json=replace(payload_json,'\"ready\"','\"done\"') WHERE id='{}'",
           tid("W2")),
       core::ErrorKind::Json, "unknown variant `done`"},
      {fmt::format("PRAGMA ignore_check_constraints=1; UPDATE sources SET freshness='Stale' WHERE id='{}'",
                   tid("SRC")),
       core::ErrorKind::Storage, "column 9"},
      // An access token in a payload that no content review covers.
      {fmt::format("UPDATE work_items SET payload_json=replace(payload_json,'\"next_action\":\"\"',"
                   "'\"next_action\":\"use ghp_abcdefghijklmnopqrstuvwxyz0123456789\"') WHERE id='{}'",
                   tid("W2")),
       core::ErrorKind::ContextIncomplete,
       "source projection contains unreviewed or stale sensitive content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    raw_exec(c.sql);
    auto rows = query_projected_work_items(store_.connection, p_);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, c.kind);
    EXPECT_NE(rows.error().text.find(c.message), std::string::npos) << rows.error().text;
    raw_exec("PRAGMA ignore_check_constraints=1; UPDATE sources SET freshness='fresh'");
    put("W2", "A2", "SRC");
  }
}

TEST_F(ProjectedQueryTest, ASourceThatNoRowNamesIsNeverRead) {
  // A broken active source with no active row fails nothing; the same break on a source whose rows are
  // read fails the whole listing and a lookup alike.
  raw_exec(
      fmt::format("PRAGMA ignore_check_constraints=1; INSERT INTO "
                  "sources(id,project_id,domain,role,locator,format,adapter,"
                  "freshness) VALUES('{}','{}','work','supporting','x.md','markdown','a','Stale')",
                  tid("BAD"), p_));
  EXPECT_EQ(keys({}), (std::vector<std::string>{"A2", "W1"}));
  put("W8", "A8", "BAD");
  auto rows = query_projected_work_items(store_.connection, p_);
  auto one = find_projected_work_item(store_.connection, p_, "A8");
  ASSERT_FALSE(rows);
  ASSERT_FALSE(one);
  EXPECT_EQ(rows.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(one.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(rows.error().text, one.error().text);
  EXPECT_EQ(keys({.reference = "W1"}), std::vector<std::string>{"W1"});
}

// The listing of current work seeks the claimed and in-progress rows by status: its steps are those of
// the current rows, however many other items the project holds, and it keeps the whole listing's order,
// records and scoping.
TEST_F(ProjectedQueryTest, CurrentWorkIsSoughtByStatusNotListed) {
  auto put_status = [&](const std::string& tag, const std::string& key, std::string_view status) {
    raw_exec(testing::insert_work_item_sql(p_, tid(tag), key, tid("SRC"),
                                           testing::work_item_payload(tid(tag), key, tid("SRC"), status)));
    raw_exec(fmt::format("UPDATE work_items SET status='{}' WHERE id='{}'", status, tid(tag)));
  };
  put_status("C1", "C-2", "in_progress");
  put_status("C2", "C-1", "claimed");
  put_status("C3", "C-3", "blocked");
  auto current_keys = [&](bool scoped) {
    std::vector<std::string> out;
    auto rows = query_projected_work_items(store_.connection, p_, {.scoped = scoped, .current_work = true});
    EXPECT_TRUE(rows) << rows.error().display();
    if (rows)
      for (const auto& row : *rows) out.push_back(row.record.meta.external_key);
    return out;
  };
  auto sought_steps = [&] {
    testing::StatementProbe probe(store_.connection);
    EXPECT_EQ(current_keys(false), (std::vector<std::string>{"C-1", "C-2"}));
    return probe.steps();
  };
  const int64_t few = sought_steps();
  std::string many = "BEGIN;";
  for (int i = 0; i < 3000; ++i) {
    const std::string tag = fmt::format("R{}", i), key = fmt::format("R-{:04}", i);
    many += testing::insert_work_item_sql(p_, tid(tag), key, tid("SRC"),
                                          testing::work_item_payload(tid(tag), key, tid("SRC")));
  }
  raw_exec(many + "COMMIT;");
  const int64_t after = sought_steps();
  // A cross-checked build also reads the whole listing beside the sought rows, whose steps grow
  // with the items.
  if (!core::kCrossCheck) {
    EXPECT_EQ(after, few);
  }

  // The whole listing's current items, record for record.
  auto all = query_projected_work_items(store_.connection, p_);
  auto current = query_projected_work_items(store_.connection, p_, {.current_work = true});
  ASSERT_TRUE(all && current);
  std::vector<core::WorkItem> kept;
  for (const auto& row : *all)
    if (row.record.status == core::WorkStatus::Claimed || row.record.status == core::WorkStatus::InProgress)
      kept.push_back(row.record);
  ASSERT_EQ(kept.size(), current->size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], (*current)[i].record);

  // Scoped: only the visible ones.
  ASSERT_TRUE(store_.connection.exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT, id TEXT)"));
  ASSERT_TRUE(
      store_.connection.execute("INSERT INTO temp.kiv_read_visibility VALUES('work_items',?1)", tid("C1")));
  EXPECT_EQ(current_keys(true), std::vector<std::string>{"C-2"});

  // Current work is a listing of work items only.
  auto keyed = query_projected_work_items(store_.connection, p_, {.reference = "C-1", .current_work = true});
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().kind, core::ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace kiv::store::projection
