/*
 * Checks the change report at two levels: change_detail_json and pending_source_rows on hand-built
 * values, then run_source_changes on a project folder. The command test is one sequence: it reads
 * a healthy project, resumes from its revision, breaks the ledger and refreshes, then reads again.
 * Later steps depend on the folder state left by earlier ones, so their order matters.
 */
#include "kiv/sources/source_changes_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"

namespace kiv::cli::inline sources {
namespace {
namespace source_changes_handler_tests {

using core::Json;

Json parsed(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  // A helper that returns a value can't use ASSERT, so bad JSON records a failure and carries on
  // with a default value.
  return value ? *value : Json();
}

store::events::EventRecord source_event(std::string type, std::string_view payload) {
  return store::events::EventRecord{.id = "01BX5ZZKBKACTAV9WEVGEMMVRZ",
                                    .event_type = std::move(type),
                                    .payload = parsed(payload),
                                    .project_revision = 4,
                                    .created_at = 10};
}

TEST(SourceChangeRecord, WhatEachPayloadTells) {
  // content_changed is a Json, not a bool, so that a row can expect null for an unsupported
  // payload.
  struct Case {
    std::string type;
    std::string payload;
    bool supported;
    Json content_changed;
    bool freshness_changed;
    bool observation_only;
  };
  // Shared members of before and after; the same text on both sides means no change in fingerprint
  // or freshness.
  const std::string a = R"("fingerprint":"sha256:a","freshness":"fresh")";
  // The two source.registered rows differ in change_schema alone: 1 is supported and gives
  // content_changed true, 2 gives null. freshness_changed is true in both, because a missing
  // `before` compares as null against fresh.
  const std::vector<Case> cases = {
      // A re-index that found the same bytes is an observation only.
      {"source.indexed", R"({"change_schema":1,"changes":[],"before":{)" + a + "},\"after\":{" + a + "}}",
       true, false, false, true},
      {"source.indexed", R"({"change_schema":1,"changes":[{}],"before":{)" + a + "},\"after\":{" + a + "}}",
       true, false, false, false},
      {"source.indexed",
       R"({"change_schema":1,"changes":[],"before":{)" + a +
           R"(},"after":{"fingerprint":"sha256:b","freshness":"stale"}})",
       true, true, true, false},
      // An emptied fingerprint is no content the consumer could read.
      {"source.indexed",
       R"({"change_schema":1,"changes":[],"before":{)" + a + R"(},"after":{"fingerprint":""}})", true, false,
       true, true},
      {"source.registered", R"({"change_schema":1,"changes":[],"after":{)" + a + "}}", true, true, true,
       false},
      {"source.registered", R"({"change_schema":2,"changes":[],"after":{)" + a + "}}", false, nullptr, true,
       false},
      {"source.retired", R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})", false, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    const ChangeDetail detail = change_detail_json(source_event(c.type, c.payload));
    EXPECT_EQ(detail.supported, c.supported);
    EXPECT_EQ(detail.value["change_details_available"], c.supported);
    EXPECT_EQ(detail.value["content_changed"], c.content_changed);
    EXPECT_EQ(detail.value["freshness_changed"], c.freshness_changed);
    EXPECT_EQ(detail.value["observation_only"], c.observation_only);
    // Holds because the other types in the table are registered and retired; a source.configured
    // row would need its own expected value.
    EXPECT_EQ(detail.value["membership_changed"], c.type != "source.indexed");
    EXPECT_EQ(detail.value["detail_command"],
              parsed(R"(["event","show","01BX5ZZKBKACTAV9WEVGEMMVRZ","--full","--max-bytes","16777216"])"));
  }
}

TEST(SourceChangeRecord, PendingRowsStopAtTheLimit) {
  // One source more than the limit, so the last row kept is s49 and s50 is dropped.
  std::vector<store::records::Source> sources(51);
  for (size_t i = 0; i < sources.size(); ++i) sources[i].locator = "s" + std::to_string(i);
  const Json rows = pending_source_rows(sources, kPendingSourceRows);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.back()["locator"], "s49");
  // No freshness was set, so this is the value of a default-built Source.
  EXPECT_EQ(rows.back()["freshness"], "stale");
}

testing::HandlerRun changes(const std::string& project, std::vector<std::string_view> args) {
  // Callers pass options only; the command words go in front, as in `source changes --limit 0`.
  args.insert(args.begin(), {"source", "changes"});
  using runtime::operations::Operation;
  // The callable given to run_read_handler takes two arguments, so the lambda supplies the
  // operation's handler as the third.
  return testing::run_read_handler<read_history_window, [](Frame& frame, const ChangesArgs& input) {
    return run_source_changes(frame, input, runtime::operations::handler_of<Operation::SourceChanges>);
  }>(project, false, args);
}

// A ledger that no longer parses leaves its source stale: the window prints in
// full, then the consumer is told not to acknowledge it.
TEST(SourceChangesCommand, AStaleSourcePrintsTheWindowThenFails) {
  testing::ProjectFolder folder;
  folder.make_project("work_items:\n  - {id: W-1, title: One, status: ready}\n");
  const uint64_t revision = folder.revision();

  const testing::HandlerRun clean = changes(folder.project(), {});
  ASSERT_TRUE(clean.outcome) << clean.outcome.error().display() << clean.out;
  const Json window = parsed(clean.out);
  EXPECT_EQ(window["ok"], true);
  EXPECT_EQ(window["next_after_revision_when_processed"], revision);
  ASSERT_FALSE(window["changes"].empty());
  EXPECT_EQ(window["changes"][0]["event_type"], "source.registered");
  EXPECT_EQ(window["changes"][0]["change_details_available"], true);

  // Starting after the newest revision leaves no events, and an empty window is still a success.
  const std::string at = std::to_string(revision);
  const testing::HandlerRun paged = changes(folder.project(), {"--after-revision", at});
  ASSERT_TRUE(paged.outcome) << paged.outcome.error().display();
  EXPECT_EQ(parsed(paged.out)["changes"], Json::array());

  folder.write("work.yaml", testing::kBrokenLedger);
  folder.refresh();
  const std::string after = std::to_string(folder.revision());
  // No event lies after this revision, yet the window fails: pending sources come from current
  // state, not from the events in the window.
  const testing::HandlerRun stale = changes(folder.project(), {"--after-revision", after});
  const Json printed = parsed(stale.out);
  EXPECT_EQ(printed["ok"], false);
  EXPECT_EQ(printed["changes"], Json::array());
  EXPECT_EQ(printed["pending_source_total"], 1);
  EXPECT_EQ(printed["next_after_revision_when_processed"], nullptr);
  ASSERT_FALSE(stale.outcome);
  EXPECT_EQ(stale.outcome.error().kind, core::ErrorKind::SourceStale);

  for (std::string_view limit : {"0", "101"}) {
    EXPECT_EQ(changes(folder.project(), {"--limit", limit}).error(),
              "invalid input: source change limit must be 1..100");
  }
  // The upper bound is given so that the line meets the cursor's requirement and fails on the
  // cursor's JSON itself.
  EXPECT_EQ(changes(folder.project(), {"--cursor", "{}", "--through-revision", "1"}).error(),
            "invalid input: invalid source event cursor JSON");
}

}  // namespace source_changes_handler_tests
}  // namespace
// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
