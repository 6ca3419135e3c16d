/*
 * These tests drive `list_events_page`, its history wrapper `list_events_entry` and
 * `event_payload_size` against rows written straight into the `events` table. Each test inserts
 * events with `add_event`, reads them through `page` or a wrapper, and compares ids, cursors or
 * error texts. The expectations rest on the fixture's project standing at revision 20, which
 * inserting events this way does not move. Together they pin the accepted query ranges, the log
 * order, the resumption after a cursor, the filters, and the equality of whole and references-only
 * pages apart from their payloads.
 */
#include "store/catalog/event_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::catalog {
namespace {

using events::EventRecord;

class EventPageTest : public testing::ProjectStoreTest {
 protected:
  // Writes the row by plain SQL, so a test can choose any revision, time and payload. The payload
  // is spliced between single quotes and so must not contain one itself. An empty `branch` becomes
  // an unquoted NULL, which is what the Main branch filter looks for; any other tag becomes a
  // quoted id.
  void add_event(std::string_view tag, std::string_view type, int revision, int64_t created_at = 0,
                 std::string_view payload = "{}", std::string_view branch = "") {
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,work_item_id,branch_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{}','{}','{}',{},'{}','normal','s','{}',{},{})",
        tid(tag), p_, tid("W1"), branch.empty() ? std::string("NULL") : "'" + tid(branch) + "'", type,
        payload, revision, created_at));
  }
  // Reads with whole payloads and without the visibility restriction, so only the query and
  // `source_only` decide which events come back.
  core::Result<EventPage> page(const EventPageQuery& q, bool source_only = false) {
    return list_events_page(store_.connection, p_, q, source_only, false);
  }
  std::vector<std::string> ids(const EventPage& p) {
    std::vector<std::string> out;
    for (const EventRecord& e : p.events) out.push_back(e.id);
    return out;
  }
};

TEST_F(EventPageTest, RefusesBadQueries) {
  add_event("E1", "note.added", 3);
  // Matches E1 in all four parts; 0 is the creation time `add_event` gives by default. The cases
  // below change one part at a time to make it invalid.
  const EventCursor cursor{p_, 3, 0, tid("E1")};
  struct Case {
    EventPageQuery query;
    std::string text;
  };
  // The range cases sit just past a bound: 21 is one above the project's revision 20, through 1
  // ends before after 2 begins, and through 2 ends before the cursor's revision 3. A cursor with
  // creation time 99 names a real event id but not its position, so it is refused as well.
  const std::vector<Case> cases = {
      {{.limit = 0}, "event limit must be 1..1000"},
      {{.limit = 1001}, "event limit must be 1..1000"},
      {{.cursor = cursor, .after_revision = 1, .limit = 5}, "use either an event cursor or after_revision"},
      {{.event_type = " ", .limit = 5}, "invalid event type or importance filter"},
      {{.importance = "urgent", .limit = 5}, "invalid event type or importance filter"},
      {{.through_revision = 21, .limit = 5},
       "event revision range is outside the current project/cursor bounds"},
      {{.through_revision = 1, .after_revision = 2, .limit = 5},
       "event revision range is outside the current project/cursor bounds"},
      {{.cursor = cursor, .through_revision = 2, .limit = 5},
       "event revision range is outside the current project/cursor bounds"},
      {{.cursor = EventCursor{p_, 3, 99, tid("E1")}, .limit = 5},
       "event cursor does not identify an existing event"},
      {{.cursor = EventCursor{tid("P2"), 3, 0, tid("E1")}, .limit = 5},
       "event cursor belongs to another project"},
      {{.branch = BranchFilter::branch(tid("B9")), .limit = 5}, "branches " + tid("B9")},
  };
  for (const Case& c : cases) {
    auto r = page(c.query);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  // The accepted side of the same bounds: a revision equal to the project's 20, and limits of 1000
  // and 1.
  EXPECT_TRUE(page({.cursor = cursor, .through_revision = 20, .limit = 1000}));
  EXPECT_TRUE(page({.limit = 1}));
}

TEST_F(EventPageTest, CursorNeitherRepeatsNorSkipsEqualPositions) {
  // Four events share revision and time and are inserted out of id order, so only the id can order
  // them. E0 has a later time but an earlier revision and must still come first.
  for (const char* tag : {"E4", "E2", "E3", "E1"}) add_event(tag, "note.added", 5, 100);
  add_event("E0", "note.added", 4, 900);

  // The limit equals the number of events, so a full page alone must not produce a cursor.
  auto exact = page({.limit = 5});
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(ids(*exact), (std::vector<std::string>{tid("E0"), tid("E1"), tid("E2"), tid("E3"), tid("E4")}));
  EXPECT_FALSE(exact->next_cursor);
  EXPECT_EQ(exact->project_revision, 20u);

  std::vector<std::string> seen;
  // Pages of two give E0 E1, then E2 E3, then E4. Both page breaks involve events of revision 5 at
  // time 100, where a cursor comparing only revision and time would skip the rest or return them
  // again.
  EventPageQuery q{.limit = 2};
  for (;;) {
    auto p = page(q);
    ASSERT_TRUE(p) << p.error().text;
    for (auto& id : ids(*p)) seen.push_back(id);
    if (!p->next_cursor) break;
    EXPECT_EQ(p->next_cursor->event_id, p->events.back().id);
    q.cursor = p->next_cursor;
  }
  EXPECT_EQ(seen, ids(*exact));
}

TEST_F(EventPageTest, BranchAndSourceFilters) {
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b',0,'active',1)",
                  tid("B1"), p_));
  // E1 names SRC in its payload but has no "source." type, so the source filter below must leave
  // it out. E2 differs in being on a branch, and E3 in naming another source.
  add_event("E1", "session.started", 1, 0, fmt::format(R"({{"source_id":"{}"}})", tid("SRC")));
  add_event("E2", "source.changed", 2, 0, fmt::format(R"({{"source_id":"{}"}})", tid("SRC")), "B1");
  add_event("E3", "source.changed", 3, 0, fmt::format(R"({{"source_id":"{}"}})", tid("OLD")));

  EXPECT_EQ(ids(*page({.branch = BranchFilter::main(), .limit = 10})),
            (std::vector<std::string>{tid("E1"), tid("E3")}));
  EXPECT_EQ(ids(*page({.branch = BranchFilter::branch(tid("B1")), .limit = 10})),
            (std::vector<std::string>{tid("E2")}));
  EXPECT_EQ(ids(*page({.limit = 10}, true)), (std::vector<std::string>{tid("E2"), tid("E3")}));
  EXPECT_EQ(ids(*page({.source_id = tid("SRC"), .limit = 10})), (std::vector<std::string>{tid("E2")}));
  // The lower bound is exclusive and the upper inclusive: after 1 through 2 leaves revision 2
  // alone.
  EXPECT_EQ(ids(*page({.through_revision = 2, .after_revision = 1, .limit = 10})),
            (std::vector<std::string>{tid("E2")}));

  // The payload is `{"source_id":"` (14 bytes), a 26-character id and `"}` (2 bytes), 42 in all.
  EXPECT_EQ(*event_payload_size(store_.connection, p_, tid("E1")), 42);
  EXPECT_EQ(event_payload_size(store_.connection, p_, tid("E9")).error().text, "event " + tid("E9"));
}

// The history views read of each payload only the references they print: the
// same events, with every other member left unread.
TEST_F(EventPageTest, AHistoryPageReadsOnlyThePayloadsReferences) {
  std::string changes = "[";
  for (int i = 0; i < 2000; ++i)
    changes += fmt::format(R"({}{{"id":"{}","action":"updated"}})", i ? "," : "", i);
  changes += "]";
  add_event("E1", "source.projected", 1, 0,
            fmt::format(R"({{"changes":{},"source_id":"{}","source_revision":4}})", changes, tid("SRC")));
  // The numeric `artifact_id` must come back as null, since a reference is a text or null, and
  // `session_delta` must not appear at all.
  add_event(
      "E2", "checkpoint.created", 2, 0,
      fmt::format(R"({{"checkpoint_id":"{}","artifact_id":7,"session_delta":{{"schema":1}}}})", tid("K1")));
  add_event("E3", "note.added", 3);
  // A projection of one of the project's sources names it through the projections' index; the
  // source of E1 is none of them, so its payload is read.
  raw_exec(
      fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
                  "VALUES('{}','{}','work','primary','file://w.md','markdown','md','fresh')",
                  tid("SRC2"), p_));
  add_event("E4", "source.projected", 4, 0,
            fmt::format(R"({{"changes":{},"source_id":"{}","source_revision":1}})", changes, tid("SRC2")));
  auto whole = page({.limit = 10});
  auto history = list_events_entry(store_, p_, {.limit = 10});
  ASSERT_TRUE(whole && history) << history.error().display();
  ASSERT_EQ(ids(*history), ids(*whole));
  // All three members are expected on every event, with null standing for one that the payload
  // lacks or holds as something other than text.
  const auto references = [](const core::Json& source, const core::Json& checkpoint,
                             const core::Json& artifact) {
    return core::Json{{"artifact_id", artifact}, {"checkpoint_id", checkpoint}, {"source_id", source}};
  };
  EXPECT_EQ(history->events[0].payload, references(tid("SRC"), nullptr, nullptr));
  EXPECT_EQ(history->events[1].payload, references(nullptr, tid("K1"), nullptr));
  EXPECT_EQ(history->events[2].payload, references(nullptr, nullptr, nullptr));
  EXPECT_EQ(history->events[3].payload, references(tid("SRC2"), nullptr, nullptr));
  EXPECT_EQ(whole->events[0].payload.at("changes").size(), 2000u);
  // `std::tie` holds references, so the comparison is by value over every listed column while both
  // pages are still alive. The payload is left out because it differs by design.
  const auto columns = [](const EventRecord& e) {
    return std::tie(e.id, e.project_id, e.work_item_id, e.session_id, e.branch_id, e.event_type, e.importance,
                    e.summary, e.project_revision, e.created_at);
  };
  // The ids were asserted equal above, so both pages have the same length and the index is valid
  // for each.
  for (size_t i = 0; i < whole->events.size(); ++i)
    EXPECT_TRUE(columns(history->events[i]) == columns(whole->events[i])) << i;
}

}  // namespace
}  // namespace kiv::store::catalog
