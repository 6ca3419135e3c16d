#include "runtime/session/session_args.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::runtime::session {
namespace {

using core::Json;

constexpr const char* kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A tool call names only what it sets: absent lists, flags and limits take
// their defaults, and the selection's members stand beside the record's own.
// The end's outcome is always given: the command line's default gives it, and
// the end tool requires it.
TEST(SessionArgs, AToolCallsArgumentsReadWithTheirDefaults) {
  auto checkpoint = core::codec::read<CheckpointArgs>(Json{{"agent", "a"},
                                                           {"context_hash", "h"},
                                                           {"digest", "d"},
                                                           {"next_action", "n"},
                                                           {"expected_revision", 4}});
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  EXPECT_EQ(*checkpoint, (CheckpointArgs{.selection = {.agent = "a"},
                                         .context_hash = "h",
                                         .digest = "d",
                                         .next_action = "n",
                                         .expected_revision = 4}));

  auto end = core::codec::read<EndArgs>(
      Json{{"session", "01arz3ndektsv4rrffq69g5fav"}, {"expected_revision", 1}, {"outcome", "ended"}});
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(end->selection.session, kUlid);
  EXPECT_EQ(end->outcome, store::sessions::SessionEndOutcome::Ended);
  EXPECT_FALSE(core::codec::read<EndArgs>(Json{{"session", kUlid}, {"expected_revision", 1}}));

  auto history = core::codec::read<HistoryArgs>(Json{{"work", "W"}});
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(*history, (HistoryArgs{.work = "W"}));
  EXPECT_EQ(history->limit, 20u);

  // An absent limit is the program's default: the command line's 20, the list tool's page.
  auto list = core::codec::read<SessionListArgs>(Json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, SessionListArgs{});
  EXPECT_FALSE(list->limit);
}

TEST(SessionArgs, RefusedArguments) {
  const Json cases[] = {
      Json{{"work", "W"}, {"claim", "not-a-ulid"}, {"expected_revision", 1}},  // release
      Json{{"work", "W"}, {"expected_revision", 1}},                           // release without a claim
      Json{{"work", "W"}, {"claim", kUlid}, {"expected_revision", -1}},
      Json{{"work", "W"}, {"claim", kUlid}, {"expected_revision", 1}, {"note", "x"}},
  };
  for (const Json& c : cases) {
    SCOPED_TRACE(c.dump());
    EXPECT_FALSE(core::codec::read<ReleaseArgs>(c));
  }
  EXPECT_FALSE(core::codec::read<EndArgs>(Json{{"outcome", "Ended"}, {"expected_revision", 1}}));
}

TEST(SessionArgs, TheHistoryCursorReadsBackAsWritten) {
  const HistoryCursor cursor{
      .created_at = 1700, .event_id = kUlid, .project_id = kUlid, .project_revision = 9};
  const Json value = core::codec::to_json(cursor);
  EXPECT_EQ(
      value,
      (Json{{"created_at", 1700}, {"event_id", kUlid}, {"project_id", kUlid}, {"project_revision", 9}}));
  auto read = core::codec::read_text<HistoryCursor>(core::json::compact(value));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, cursor);
}

}  // namespace
}  // namespace kiv::runtime::session
