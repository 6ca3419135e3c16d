/*
 * Checks that the kept event counts equal a fresh recount of the log, both in a live store and
 * after an upgrade from version 7. Two queries render the counts and the log as text of the same
 * form, one key=count entry per key in sorted order, so agreement is a plain string comparison.
 * The fixture tests write events by raw SQL and through append_event, then compare the two texts.
 * The upgrade test builds a version 7 store for each case, spoils it in a different way before
 * writing the log, migrates it, and compares the result with fixed expected text.
 */
#include "store/schema/event_counts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "store/events/events.hpp"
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
// Grouping is by the raw columns, where SQL puts NULLs into one group, and coalesce then prints
// that group as the '' the counts keep for an absent id. The key layout and the ORDER BY must stay
// the same as in kKeptCounts, or equal counts would give different text.
constexpr std::string_view kRecounted =
    "SELECT coalesce(group_concat(k,' '),'') FROM (SELECT project_id||','||coalesce(branch_id,'')||','||"
    "coalesce(work_item_id,'')||','||event_type||','||importance||'='||count(*) AS k FROM events "
    "GROUP BY project_id,branch_id,work_item_id,event_type,importance ORDER BY k)";

// Adds a second project, a second work item and a branch to the base fixture, so that each column
// of the counts' key can vary, absent ids included.
class EventCountsTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    p2_ = add_project("P2", 5);
    // Doubled braces are fmt's escape: '{{}}' reaches SQLite as the empty JSON object '{}'.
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
    // An absent id becomes the bare word NULL, not an empty string, so the trigger's coalesce is
    // what has to turn it into ''. The quotes are added here, which is why the two id placeholders
    // below stand without them.
    auto quoted = [](const std::optional<std::string>& id) {
      return id ? "'" + *id + "'" : std::string("NULL");
    };
    // The number n serves both as the event's project_revision and as part of its id: n = 7 gives
    // the id built from R007. A test must therefore not use a number twice.
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,work_item_id,branch_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{}','{}',{},{},'{}','{}','s','{{}}',{},0)",
        tid(fmt::format("R{:03}", n)), project, quoted(work_item), quoted(branch), type, importance, n));
  }

  // Ids start with A where raw_event's start with R, so both writers may use the same numbers in
  // one log.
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
    // Without the commit the transaction object goes out of scope at the end of this method and
    // its events are rolled back. A failed ASSERT here leaves this method only; the calling test
    // goes on.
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

  void expect_counts_agree() {
    auto kept = store_.connection.query_value<std::string>(kKeptCounts);
    auto recounted = store_.connection.query_value<std::string>(kRecounted);
    ASSERT_TRUE(kept) << kept.error().text;
    ASSERT_TRUE(recounted) << recounted.error().text;
    // The recount is '' for an empty log, so without this check two empty texts would pass as
    // agreement.
    EXPECT_FALSE(recounted->empty());
    EXPECT_EQ(*kept, *recounted);
  }

  std::string p2_;
};

TEST_F(EventCountsTest, CountsFollowTheLogWhoeverWritesIt) {
  const std::string w1 = tid("W1"), w2 = tid("W2"), b1 = tid("B1");
  // Several projects, branches, work items and importances, through the one
  // append, a rolled-back append and a writer that bypasses the append path.
  int n = 0;
  // Two branch values, three work item values, two importances and two types make 24 events under
  // 24 different keys, one event each.
  for (auto branch : {std::optional<std::string>(), std::optional<std::string>(b1)})
    for (auto work :
         {std::optional<std::string>(), std::optional<std::string>(w1), std::optional<std::string>(w2)})
      for (std::string_view importance : {"normal", "high"}) {
        raw_event(++n, p_, "note.added", importance, branch, work);
        raw_event(++n, p_, "source.refreshed", importance, branch, work);
      }
  raw_event(++n, p2_, "note.added", "critical", std::nullopt, std::nullopt);
  // The first and third records hit keys that already hold one event and raise them to 2, the
  // trigger's conflict path; the second opens a new key.
  append_all({record(1, "note.added", "high", b1, w2),
              record(2, "task.flagged", "critical", std::nullopt, w1),
              record(3, "note.added", "normal", std::nullopt, std::nullopt)});
  // Its key already stands at 1, so a count that outlived the rollback would show as 2 against a
  // recount of 1.
  append_all({record(6, "note.added", "normal", std::nullopt, w2)}, false);
  expect_counts_agree();
  EXPECT_EQ(store_.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE id=?1", tid("A006")),
            0);
  auto copy = opening::snapshot_into_memory(store_, opening::memory_copy_limit());
  ASSERT_TRUE(copy) << copy.error().text;
  // The two fallbacks differ, so two failed queries cannot compare as equal.
  EXPECT_EQ(copy->connection.query_value<std::string>(kKeptCounts).value_or("?"),
            store_.connection.query_value<std::string>(kKeptCounts).value_or(""));
}

// The counts and the open checkpoint attempts of a store at version 7 are
// made anew from its log by the upgrade, whatever that store held under the
// counts' names: nothing, the objects its first append made, or stale or
// foreign ones. The indexes those releases made on first use are replaced by
// the shipped definitions.
TEST(EventCountsUpgrade, TheUpgradeCountsTheWholeLogAndItsOpenAttempts) {
  const std::string p = testing::id26("P");
  // The stored definitions carry no trailing semicolon, so the format adds one after each; a case
  // can then append further SQL directly.
  const std::string version_7_counts =
      fmt::format("{};\n{};", kVersion7EventCountsTable, kVersion7EventCountsTrigger);
  struct Case {
    const char* what;
    std::string before;  // run on the version 7 store before its log is written
  };
  const Case cases[] = {
      {"nothing made yet", ""},
      {"the counts of its first append", version_7_counts},
      {"stale counts",
       version_7_counts + "INSERT INTO event_counts VALUES('" + p + "','','','note.added','high',9)"},
      {"a table of another shape", "CREATE TABLE event_counts(x)"},
      {"indexes made on first use, one of them under another definition",
       "CREATE INDEX mcp_wait_id ON "
       "events(project_id,json_extract(payload_json,'$.wait.id'),project_revision) "
       "WHERE event_type IN ('mcp.wait_created','mcp.wait_replied');"
       "CREATE INDEX mcp_session_events ON events(project_id,event_type,session_id,project_revision);"
       "CREATE INDEX execution_journal ON events(project_id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = testing::memory_connection();
    testing::build_store_at_version(connection, 7);
    // Runs before the log is written, so a version 7 trigger counts the inserts below. In the
    // stale case it raises the planted 9 to 10, while the log holds one such event.
    if (!c.before.empty()) testing::exec_ok(connection, c.before);
    testing::exec_ok(connection,
                     "INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                     "VALUES(?1,'k','n','/r','source_first',3)",
                     p);
    // Events 1 and 2 are normal and event 3 is high, which gives the expected normal=2 and high=1.
    for (int i = 1; i <= 3; ++i)
      testing::exec_ok(connection,
                       "INSERT INTO events(id,project_id,event_type,importance,summary,payload_json,"
                       "project_revision,created_at) VALUES(?1,?2,'note.added',?3,'s','{}',?4,0)",
                       testing::id26(fmt::format("E{}", i)), p, i == 3 ? "high" : "normal", i);
    // Three checkpoint attempts: one completed, one abandoned, one still open.
    for (auto [id, type, payload] :
         {std::tuple{"A1", "checkpoint.started", "{}"}, std::tuple{"A2", "checkpoint.started", "{}"},
          std::tuple{"A3", "checkpoint.started", "{}"},
          std::tuple{"C1", "checkpoint.created", R"({"attempt_id":"A1000000000000000000000000"})"},
          std::tuple{"C2", "checkpoint.abandoned", R"({"attempt_id":"A2000000000000000000000000"})"}})
      testing::exec_ok(connection,
                       "INSERT INTO events(id,project_id,event_type,importance,summary,payload_json,"
                       "project_revision,created_at) VALUES(?1,?2,?3,'normal','s',?4,3,0)",
                       testing::id26(id), p, std::string(type), std::string(payload));
    // The connection is moved into the migration; from here on the store is reached through the
    // returned one.
    auto migrated = schema::migrate(std::move(connection), false);
    ASSERT_TRUE(migrated) << migrated.error().text;
    sqlite::Connection& m = *migrated;
    // The three commas in a row stand for the empty branch and work item keys. Entries sort as
    // text, so high comes before normal.
    EXPECT_EQ(
        m.query_value<std::string>(kKeptCounts),
        fmt::format("{0},,,checkpoint.abandoned,normal=1 {0},,,checkpoint.created,normal=1 "
                    "{0},,,checkpoint.started,normal=3 {0},,,note.added,high=1 {0},,,note.added,normal=2",
                    p));
    // The receipts name A1 and A2 in their attempt_id, spelled out at the full length that id26
    // produces, so A3 alone stays open.
    EXPECT_EQ(m.query_value<std::string>("SELECT group_concat(attempt_id) FROM open_checkpoint_attempts"),
              testing::id26("A3"));

    // One more append shows that the upgraded store's trigger works: the high count must go from 1
    // to 2 as the log grows.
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
    EXPECT_EQ(m.query_value<std::string>(kKeptCounts).value_or("?"),
              m.query_value<std::string>(kRecounted).value_or(""));
    EXPECT_EQ(m.query_value<int64_t>("SELECT count(*) FROM sqlite_master WHERE name='mcp_session_events'"),
              0);
    // Catches what the counts cannot show, such as an execution_journal index left under the
    // definition planted by the last case.
    auto differences = schema::compare_with_shipped_schema(m, schema::kSchemaVersion);
    ASSERT_TRUE(differences);
    EXPECT_TRUE(differences->empty());
  }
}

}  // namespace
}  // namespace kiv::store::schema
