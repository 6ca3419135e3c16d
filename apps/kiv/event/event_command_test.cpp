/*
 * Feeds whole command lines, given as word lists, through the routing and reading of arguments and
 * checks the typed record that comes out field by field. The first test of each command gives few
 * words, so what it expects beyond them are defaults. The later lines set the options and follow
 * each word to its field. Printed output is not looked at here.
 */
#include "kiv/event/event_command.hpp"

#include <gtest/gtest.h>

#include "kiv/catalog/object_command.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli::inline event {
namespace {

using namespace cli::testing::line_reading;

TEST(EventRecord, DefaultsOfAppendShowAndHistory) {
  const auto a = routed_record<runtime::events::AppendEventInput>(
      {"event", "append", "--type", "note", "--summary", "S", "--expected-revision", "3"});
  EXPECT_EQ(a.event_type, "note");
  EXPECT_EQ(a.importance, "normal");
  EXPECT_EQ(a.summary, "S");
  EXPECT_EQ(a.expected_revision, 3u);
  // Joining the optionals with || checks in one go that none is set; a failure does not tell which
  // one was.
  EXPECT_FALSE(a.work || a.session || a.branch || a.payload || a.payload_file);

  const auto s = routed_record<EventShowArgs>({"event", "show", kLowerUlid});
  EXPECT_EQ(s.id, kUlid);  // read in upper case
  EXPECT_FALSE(s.full);
  EXPECT_EQ(s.max_bytes, 65536u);

  const auto h = routed_record<EventHistoryArgs>({"event", "history"});
  EXPECT_FALSE(h.work || h.session || h.source || h.event_type || h.importance || h.branch);
  EXPECT_FALSE(h.main);
  // The two plain numbers have defaults, while the end of the window and the cursor are optionals,
  // so leaving them out differs from giving zero.
  EXPECT_EQ(h.window.after_revision, 0u);
  EXPECT_EQ(h.window.limit, 20u);
  EXPECT_FALSE(h.window.through_revision || h.window.cursor);
}

// A leading plus sign is accepted, so "+4" reads as 4. A limit of 0 arrives as 0 and is not
// replaced by the default of 20.
TEST(EventRecord, HistoryFiltersAndWindowReachTheirFields) {
  const auto h = routed_record<EventHistoryArgs>(
      {"event", "history", "--work", "W", "--session", kLowerUlid, "--event-type", "t", "--importance",
       "high", "--main", "--after-revision", "+4", "--through-revision", "9", "--limit", "0"});
  EXPECT_EQ(h.work, "W");
  EXPECT_EQ(h.session, std::string(kUlid));
  EXPECT_EQ(h.event_type, "t");
  EXPECT_EQ(h.importance, "high");
  EXPECT_TRUE(h.main);
  EXPECT_EQ(h.window.after_revision, 4u);
  EXPECT_EQ(h.window.through_revision, 9u);
  EXPECT_EQ(h.window.limit, 0u);

  const auto a = routed_record<runtime::events::AppendEventInput>(
      {"event", "append", "--work", "W", "--session", kUlid, "--branch", "b", "--type", "t", "--importance",
       "low", "--summary", "S", "--payload", "p.json", "--expected-revision", "0"});
  EXPECT_EQ(a.branch, "b");
  EXPECT_EQ(a.importance, "low");
  // The word after --payload is kept as a path in payload_file; the payload itself stays unset at
  // this stage.
  EXPECT_EQ(a.payload_file, "p.json");
  EXPECT_FALSE(a.payload);
}

TEST(ObjectRecord, ListDefaultsAndShowKindAliases) {
  const auto l = routed_record<ListArgs>({"object", "list", "goal"});
  EXPECT_EQ(l.kind, "goal");
  EXPECT_EQ(l.scope, "active");
  EXPECT_FALSE(l.cursor);
  EXPECT_EQ(l.limit, 20u);
  EXPECT_FALSE(l.cached);

  // An empty cursor is still a given cursor: the field holds "" instead of being unset as above.
  const auto empty_cursor = routed_record<ListArgs>({"object", "list", "work", "--cursor", ""});
  EXPECT_EQ(empty_cursor.cursor, "");

  // Three spellings must lead to the same kind; the word is added to the message to show which one
  // failed.
  for (std::string_view word : {"work", "work_item", "work-item"}) {
    EXPECT_EQ(routed_record<ObjectShowArgs>({"object", "show", word, "K"}).kind, ObjectKind::WorkItem)
        << word;
  }
  const auto s =
      routed_record<ObjectShowArgs>({"object", "show", "plan", "P-1", "--entity-revision", "3", "--full"});
  EXPECT_EQ(s.kind, ObjectKind::Plan);
  EXPECT_EQ(s.reference, "P-1");
  EXPECT_EQ(s.entity_revision, 3u);
  EXPECT_TRUE(s.full);
  EXPECT_FALSE(s.cached);
  EXPECT_EQ(s.max_bytes, 65536u);
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::event
// clang-format on
