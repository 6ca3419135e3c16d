#include "context/compile/goal_context.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::context::compile {
namespace {

using core::testing::j;

core::Json goal_payload() {
  return j(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"G-1","revision":3,
               "source_ref":{"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW","locator":"goals.yaml","source_revision":2,
                             "source_fingerprint":"sha256:ab","pointer":"/goals/0","start_line":null},
               "title":"Ship","status":"active","success_criteria":["users can pay"],"kind":"goal",
               "acceptance":["x"]})");
}

core::Json with(core::Json value, const char* key, core::Json member) {
  value[key] = std::move(member);
  return value;
}

core::Json without(core::Json value, const char* key) {
  value.erase(key);
  return value;
}

TEST(GoalRecordReading, AcceptsTheStoredFormAndReportsTheFirstFault) {
  auto goal = core::codec::read<core::Goal>(goal_payload());
  ASSERT_TRUE(goal) << goal.error().text;
  EXPECT_EQ(goal->meta.external_key, "G-1");
  EXPECT_FALSE(goal->priority);
  EXPECT_EQ(goal->summary, "");
  EXPECT_FALSE(goal->meta.source_ref.start_line);
  EXPECT_FALSE(goal->meta.source_ref.end_line);
  EXPECT_FALSE(core::codec::read<core::Goal>(with(goal_payload(), "priority", nullptr))->priority);
  EXPECT_TRUE(core::codec::read<core::Goal>(with(goal_payload(), "success_criteria", j("[]")))
                  ->success_criteria.empty());
  EXPECT_EQ(core::codec::read<core::Goal>(with(goal_payload(), "revision", 0))->meta.revision, 0u);
  // A source reference of seven values (no section fingerprint) reads.
  EXPECT_TRUE(core::codec::read<core::Goal>(with(
      goal_payload(), "source_ref", j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAW","g.yaml",1,"f",null,null,null])"))));

  struct Case {
    core::Json payload;
    std::string_view message;
  };
  const Case failing[] = {
      {with(goal_payload(), "priority", 3), "expected a string"},
      {with(goal_payload(), "summary", nullptr), "expected a string"},
      {without(goal_payload(), "success_criteria"), "missing field `success_criteria`"},
      {without(without(goal_payload(), "title"), "id"), "missing field `title`"},
      {with(goal_payload(), "revision", -1), "expected u64"},
      {with(goal_payload(), "revision", 1.5), "expected u64"},
      {with(goal_payload(), "source_ref", j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAW","g.yaml",1,"f",null,null])")),
       "struct SourceRef with 8 elements"},
      {j("[]"), "expected struct Goal"},
  };
  for (const Case& c : failing) {
    auto read = core::codec::read<core::Goal>(c.payload);
    ASSERT_FALSE(read) << c.payload.dump();
    EXPECT_EQ(read.error().kind, core::ErrorKind::Json);
    EXPECT_NE(read.error().text.find(c.message), std::string::npos) << read.error().text;
  }
}

TEST(GoalState, DraftsBlanksStaleSourcesAndTheIntakePlaceholderAreIncomplete) {
  auto make = [](std::string title, std::string status, core::SourceFreshness freshness,
                 std::string locator) {
    ContextGoal goal;
    goal.goal.title = std::move(title);
    goal.goal.status = std::move(status);
    goal.source.freshness = freshness;
    goal.source.locator = std::move(locator);
    return goal;
  };
  const auto fresh = core::SourceFreshness::Fresh;
  struct Case {
    ContextGoal goal;
    bool incomplete;
  };
  const Case cases[] = {
      {make("Ship", "active", fresh, "goals.yaml"), false},
      {make("Ship", " Draft ", fresh, "goals.yaml"), true},
      {make("Ship", "NEEDS_CONFIRMATION", fresh, "goals.yaml"), true},
      {make("Ship", "  ", fresh, "goals.yaml"), true},
      {make(" ", "active", fresh, "goals.yaml"), true},
      {make("Ship", "active", core::SourceFreshness::Stale, "goals.yaml"), true},
      {make("Establish a verified project baseline", "active", fresh, "C:\\p\\.kiv\\intake\\goals.yaml"),
       true},
      {make("Establish a verified project baseline", "active", fresh, "docs/goals.yaml"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(goal_state_incomplete(c.goal), c.incomplete)
        << c.goal.goal.title << " / " << c.goal.goal.status;
  EXPECT_TRUE(is_runtime_intake_path("/p/.kiv/intake/x.yaml"));
  EXPECT_FALSE(is_runtime_intake_path("/p/.kiv/intakes/x.yaml"));
}

}  // namespace
}  // namespace kiv::context::compile
