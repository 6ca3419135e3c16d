/*
 * Runs the history handler on a project folder made for the test and checks how pages join up. It
 * counts all events first, then asks for a page of exactly that size and one that is an event
 * shorter, and follows the cursor of the short page to the end.
 */
#include "kiv/event/event_handlers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"

namespace kiv::cli::inline event {
namespace {
namespace event_handlers_tests {

using core::Json;
using testing::HandlerRun;
using testing::ProjectFolder;

constexpr std::string_view kWork = "work_items:\n  - {id: W-1, title: One, status: ready}\n";

// Takes args by value, so putting the two command words in front does not touch the caller's list.
HandlerRun event_history(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), {"event", "history"});
  return testing::run_read_handler<read_event_history_args, [](Frame& frame, const EventHistoryArgs& input) {
    return run_event_history(frame, input,
                             runtime::operations::handler_of<runtime::operations::Operation::EventHistory>);
  }>(project, json, args);
}

TEST(EventHistoryPage, ACursorOnlyWhenMoreEventsExist) {
  ProjectFolder folder;
  folder.make_project(kWork);
  const Json all = event_history(folder.project(), true, {"--limit", "1000"}).json();
  const size_t total = all["events"].size();
  // With fewer than two events, a page of total - 1 would hold nothing and the cursor test would
  // prove little.
  ASSERT_GE(total, 2u) << all;
  EXPECT_EQ(all["payloads_included"], false);
  EXPECT_EQ(all["query"]["branch"]["scope"], "any");

  // A full page alone must not produce a cursor: with 5 events, a limit of 5 gives null and a
  // limit of 4 gives a cursor.
  const std::string exact = std::to_string(total);
  EXPECT_EQ(event_history(folder.project(), true, {"--limit", exact}).json()["next_cursor"], nullptr);

  const std::string one_less = std::to_string(total - 1);
  const HandlerRun first = event_history(folder.project(), false, {"--limit", one_less});
  ASSERT_TRUE(first.outcome) << first.outcome.error().display();
  // Searches from the end, since the cursor line closes the text.
  const auto at = first.out.rfind("\nnext_cursor: ");
  ASSERT_NE(at, std::string::npos) << first.out;
  // The marker is 14 characters long with its newline; taking off 15 also drops the final newline.
  // With size 100 and at 60, the cursor is the 25 characters from 74 to 98.
  const std::string cursor = first.out.substr(at + 14, first.out.size() - at - 15);
  const Json rest = event_history(folder.project(), true, {"--cursor", cursor}).json();
  ASSERT_EQ(rest["events"].size(), 1u);
  EXPECT_EQ(rest["events"][0]["id"], all["events"][total - 1]["id"]);
  EXPECT_EQ(rest["next_cursor"], nullptr);
  EXPECT_EQ(rest["query"]["cursor"]["project_id"], folder.project_id());

  // This cursor is valid JSON but of the wrong shape, so it must fail as a Json error before any
  // output.
  const HandlerRun bad = event_history(folder.project(), false, {"--cursor", "{\"project_id\":1}"});
  ASSERT_FALSE(bad.outcome);
  EXPECT_EQ(bad.outcome.error().kind, core::ErrorKind::Json);
  EXPECT_EQ(bad.out, "");
}

}  // namespace event_handlers_tests
}  // namespace
// clang-format off
}  // namespace kiv::cli::event
// clang-format on
