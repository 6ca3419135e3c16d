#include "store/schema/event_counts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "store/events/events.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/migrate.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/transaction.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::schema {
namespace {

using events::append_event;
using events::EventRecord;

// Every key of the counts with its number, as kept and as recounted from the log.
constexpr std::string_view kKeptCounts =
    "SELECT coalesce(group_concat(k,' '),'') FROM (SELECT "
    "project_id||','||branch_key||','||work_item_key||','"
    "||event_type||','||importance||'='||event_count AS k FROM event_counts ORDER BY k)";
constexpr std::string_view kRecounted =
    "SELECT coalesce(group_concat(k,' '),'') FROM (SELECT project_id||','||coalesce(branch_id,'')||','||"
    "coalesce(work_item_id,'')||','||event_type||','||importance||'='||count(*) AS k FROM events "
    "GROUP BY project_id,branch_id,work_item_id,event_type,importance ORDER BY k)";

class EventCountsTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    p2_ = add_project("P2", 5);
    raw_exec(fmt::format(
        "INSERT INTO "
        "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
        "payload_json,updated_at,raw_status,status) VALUES('{}','{}','W2','{}','{{}}',1,1,'{{}}',0,'ready',"
        "'ready');"
        "INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
        "VALUES('{}','{}','b',0,'active',1)",
        tid("W2"), p_, tid("SRC"), tid("B1"), p_));
  }

  // An event written by hand, as by a program that knows nothing of the counts.
  void raw_event(int n, std::string_view project, std::string_view type, std::string_view importance,
                 std::optional<std::string> branch, std::optional<std::string> work_item) {
    auto quoted = [](const std::optional<std::string>& id) {
      return id ? "'" + *id + "'" : std::string("NULL");
    };
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,work_item_id,branch_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{}','{}',{},{},'{}','{}','s','{{}}',{},0)",
        tid(fmt::format("R{:03}", n)), project, quoted(work_item), quoted(branch), type, importance, n));
  }

  EventRecord record(int n, std::string_view type, std::string_view importance,
                     std::optional<std::string> branch, std::optional<std::string> work_item) {
    EventRecord r;
    r.id = tid(fmt::format("A{:03}", n));
    r.project_id = p_;
    r.branch_id = std::move(branch);
    r.work_item_id = std::move(work_item);
    r.event_type = std::string(type);
    r.importance = std::string(importance);
    r.summary = "s";
    r.payload = core::Json::object();
    r.project_revision = static_cast<uint64_t>(n);
    return r;
  }

  // Appends through the one insert, in one transaction committed or not.
  void append_all(const std::vector<EventRecord>& records, bool commit = true) {
    auto tx = sqlite::Transaction::begin(store_.connection, sqlite::TransactionMode::Immediate);
    ASSERT_TRUE(tx) << tx.error().text;
    for (const EventRecord& r : records) {
      auto written = append_event(store_.connection, r);
      ASSERT_TRUE(written) << written.error().text;
    }
    if (commit) {
      ASSERT_TRUE(tx->commit());
    }
  }

  bool ready() {
    auto r = event_counts_ready(store_.connection);
    EXPECT_TRUE(r) << r.error().text;
    return r && *r;
  }

  void expect_counts_agree() {
    auto kept = store_.connection.query_value<std::string>(kKeptCounts);
    auto recounted = store_.connection.query_value<std::string>(kRecounted);
    ASSERT_TRUE(kept) << kept.error().text;
    ASSERT_TRUE(recounted) << recounted.error().text;
    EXPECT_FALSE(recounted->empty());
    EXPECT_EQ(*kept, *recounted);
  }

  std::string p2_;
};

TEST_F(EventCountsTest, CountsFollowTheLogFromTheFirstAppendOn) {
  const std::string w1 = tid("W1"), w2 = tid("W2"), b1 = tid("B1");
  // A log written before the counts existed: several projects, branches, work items and importances.
  int n = 0;
  for (auto branch : {std::optional<std::string>(), std::optional<std::string>(b1)})
    for (auto work :
         {std::optional<std::string>(), std::optional<std::string>(w1), std::optional<std::string>(w2)})
      for (std::string_view importance : {"normal", "high"}) {
        raw_event(++n, p_, "note.added", importance, branch, work);
        raw_event(++n, p_, "note.added", importance, branch, work);
        raw_event(++n, p_, "source.refreshed", importance, branch, work);
      }
  raw_event(++n, p2_, "note.added", "critical", std::nullopt, std::nullopt);
  EXPECT_FALSE(ready());

  // The first append creates the counts from the log and counts itself.
  append_all(
      {record(1, "note.added", "high", b1, w2), record(2, "task.flagged", "critical", std::nullopt, w1)});
  ASSERT_TRUE(ready());
  expect_counts_agree();

  // Later appends in every key, a rolled-back one, and a writer that bypasses the append path.
  append_all({record(3, "note.added", "normal", std::nullopt, std::nullopt),
              record(4, "note.added", "normal", b1, w1), record(5, "task.flagged", "low", b1, std::nullopt)});
  append_all({record(6, "note.added", "normal", std::nullopt, w2)}, false);
  raw_event(++n, p_, "note.added", "normal", b1, w2);
  raw_event(++n, p2_, "note.added", "critical", std::nullopt, std::nullopt);
  expect_counts_agree();
  EXPECT_EQ(store_.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE id=?1", tid("A006")),
            0);

  // The extra objects keep the store at its shipped schema: it verifies, opens and passes the doctor as
  // before, and a snapshot carries the counts along with the log.
  auto differences = schema::compare_with_shipped_schema(store_.connection, schema::kSchemaVersion);
  ASSERT_TRUE(differences);
  EXPECT_TRUE(differences->empty());
  EXPECT_TRUE(opening::open_for_write(db_));
  auto doctor = opening::doctor_check(store_.connection);
  ASSERT_TRUE(doctor) << doctor.error().text;
  EXPECT_TRUE(doctor->ok);
  auto copy = opening::snapshot_into_memory(store_, opening::kReadSnapshotLimit);
  ASSERT_TRUE(copy) << copy.error().text;
  EXPECT_EQ(event_counts_ready(copy->connection), true);
  EXPECT_EQ(copy->connection.query_value<std::string>(kKeptCounts).value_or("?"),
            store_.connection.query_value<std::string>(kKeptCounts).value_or(""));
}

TEST_F(EventCountsTest, ALogWalkIsSkippedOnlyWhenTrustedCountsHoldNoSuchEvent) {
  const std::string w1 = tid("W1"), w2 = tid("W2");
  auto may_hold = [&](std::string_view project, std::initializer_list<std::string_view> types,
                      std::optional<std::string> work) {
    auto held = log_may_hold_events(store_.connection, std::string(project), types, work);
    EXPECT_TRUE(held) << held.error().text;
    return !held || *held;
  };
  // Before the counts exist every answer sends the reader to the log.
  raw_event(1, p_, "task.flagged", "normal", std::nullopt, w1);
  EXPECT_TRUE(may_hold(p_, {"note.added"}, std::nullopt));

  append_all({record(2, "note.added", "high", tid("B1"), w2)});
  raw_event(3, p2_, "task.closed", "normal", std::nullopt, std::nullopt);
  struct Case {
    std::string project;
    std::initializer_list<std::string_view> types;
    std::optional<std::string> work;
    bool expected;
  };
  const Case cases[] = {
      {p_, {"note.added"}, std::nullopt, true},
      {p_, {"task.flagged"}, std::nullopt, true},  // counted from the log when the counts were made
      {p_, {"task.closed"}, std::nullopt, false},  // another project's event
      {p2_, {"task.closed"}, std::nullopt, true},
      {p_, {"task.closed", "note.added"}, std::nullopt, true},
      {p_, {"note.added"}, w2, true},
      {p_, {"note.added"}, w1, false},
      {p_, {"task.flagged"}, w1, true},
      {p_, {"task.flagged"}, w2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_hold(c.project, c.types, c.work), c.expected)
        << c.project << " " << *c.types.begin() << " " << c.work.value_or("-");
}

TEST_F(EventCountsTest, ObjectsAlteredByHandAreNeitherTrustedNorReplaced) {
  const std::vector<std::string> altered = {
      "CREATE TABLE event_counts(x)",
      "CREATE TABLE notes(x); CREATE TRIGGER event_counts_append AFTER INSERT ON events BEGIN "
      "INSERT INTO notes VALUES(1); END",
  };
  for (const std::string& sql : altered) {
    SCOPED_TRACE(sql);
    auto tx = sqlite::Transaction::begin(store_.connection, sqlite::TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_.connection.exec(sql));
    ASSERT_TRUE(ensure_event_counts(store_.connection));
    EXPECT_FALSE(ready());
    auto schema = store_.connection.query_value<std::string>(
        "SELECT group_concat(sql,';') FROM sqlite_master WHERE name IN "
        "('event_counts','event_counts_append')");
    ASSERT_TRUE(schema);
    EXPECT_EQ(*schema, sql.substr(sql.rfind("CREATE")));
    tx->rollback();
  }
}

TEST_F(EventCountsTest, AnUpgradedOlderStoreGetsItsCountsOnItsFirstAppend) {
  auto c = testing::memory_connection();
  testing::build_store_at_version(c, 6);
  const std::string p = testing::id26("P");
  testing::exec_ok(c,
                   "INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                   "VALUES(?1,'k','n','/r','source_first',3)",
                   p);
  for (int i = 1; i <= 3; ++i)
    testing::exec_ok(c,
                     "INSERT INTO events(id,project_id,event_type,importance,summary,payload_json,"
                     "project_revision,created_at) VALUES(?1,?2,'note.added',?3,'s','{}',?4,0)",
                     testing::id26(fmt::format("E{}", i)), p, i == 3 ? "high" : "normal", i);
  auto migrated = schema::migrate(std::move(c), false);
  ASSERT_TRUE(migrated) << migrated.error().text;
  sqlite::Connection& m = *migrated;

  auto tx = sqlite::Transaction::begin(m, sqlite::TransactionMode::Immediate);
  ASSERT_TRUE(tx);
  EventRecord r;
  r.id = testing::id26("E4");
  r.project_id = p;
  r.event_type = "note.added";
  r.importance = "high";
  r.summary = "s";
  r.payload = core::Json::object();
  r.project_revision = 4;
  ASSERT_TRUE(append_event(m, r));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(m.query_value<std::string>(kKeptCounts),
            fmt::format("{0},,,note.added,high=2 {0},,,note.added,normal=2", p));
  EXPECT_EQ(m.query_value<std::string>(kKeptCounts).value_or("?"),
            m.query_value<std::string>(kRecounted).value_or(""));
}

}  // namespace
}  // namespace kiv::store::schema
