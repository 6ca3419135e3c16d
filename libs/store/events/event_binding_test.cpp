/*
 * Exercises two guarantees on a real project store: existence tests are confined to one project,
 * and an event row with one unreadable column yields an error, not a partly filled record. The
 * second test writes damaged rows with raw SQL, after removing what would refuse them.
 */
#include "store/events/event_binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/row.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::events {
namespace {

class EventRowTest : public testing::ProjectStoreTest {};

TEST_F(EventRowTest, AnObjectOfAnotherProjectDoesNotExistHere) {
  EXPECT_TRUE(object_exists(store_.connection, "sources", p_, tid("SRC")));
  const std::string other = add_project("P2");
  // The id is the one just found under `p_`, so the project condition alone can make this lookup
  // fail.
  auto elsewhere = object_exists(store_.connection, "sources", other, tid("SRC"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(elsewhere.error().text, "sources " + tid("SRC"));
}

TEST_F(EventRowTest, AnUnreadableColumnFailsTheWholeRow) {
  // Rows a damaged store could hold; the table's checks would refuse them, and
  // so would the indexes that read the payload, which a damaged file keeps no
  // better than its rows.
  std::vector<std::string> payload_indexes;
  {
    // The names are collected in full and the statement leaves scope before any DROP INDEX runs,
    // so the schema is not changed while it is being read.
    auto names = store_.connection.query(
        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='events' AND sql LIKE "
        "'%payload_json%'");
    ASSERT_TRUE(names);
    while (*names->step()) payload_indexes.push_back(*names->get_text(0));
  }
  // An empty list would mean that the LIKE pattern matched nothing and the drops below did
  // nothing.
  ASSERT_FALSE(payload_indexes.empty());
  for (const std::string& name : payload_indexes) raw_exec("DROP INDEX " + name);
  // Each bad row has a single fault: E2 has a payload that does not parse, and E9 (revision -3) a
  // number that does not fit an unsigned revision.
  const struct {
    const char* payload;
    int revision;
  } rows[] = {{"{\"a\":1}", 1}, {"not json", 2}, {"{}", -3}};
  for (const auto& row : rows) {
    raw_exec(fmt::format(
        "PRAGMA ignore_check_constraints=ON; INSERT INTO events(id,project_id,event_type,importance,"
        "summary,payload_json,project_revision,created_at) VALUES('{}','{}','t','normal','s','{}',{},"
        "7)",
        tid(fmt::format("E{}", row.revision < 0 ? 9 : row.revision)), p_, row.payload, row.revision));
  }
  static const std::string kSelect =
      fmt::format("SELECT {} FROM events WHERE id=?1", event_row().select_list());
  auto read = [&](const std::string& id) -> core::Result<EventRecord> {
    KIV_TRY_ASSIGN(sqlite::Statement row, store_.connection.query(kSelect, id));
    // Dereferencing `found` below relies on the id having been inserted above; the damage must
    // surface as an error from read_first, not as an absent row.
    KIV_TRY_ASSIGN(std::optional<EventRecord> found, event_row().read_first(row));
    return std::move(*found);
  };
  auto good = read(tid("E1"));
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(good->payload, core::Json::parse(R"({"a":1})"));
  EXPECT_EQ(good->created_at, 7);
  for (const char* tag : {"E2", "E9"}) {
    auto bad = read(tid(tag));
    ASSERT_FALSE(bad) << tag;
    EXPECT_EQ(bad.error().kind, core::ErrorKind::Storage) << tag;
  }
}

}  // namespace
}  // namespace kiv::store::events
