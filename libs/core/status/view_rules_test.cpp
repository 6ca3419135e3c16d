/*
 * Checks the view rules on small tables of literal inputs, each row paired with the expected
 * verdict. Many rows are near misses in letter case, spacing or path, since the rules compare text
 * exactly. The template helpers are run with and without a projection and over different element
 * types.
 */
#include "core/status/view_rules.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace kiv::core::status {
namespace {

using KeySet = std::set<std::string, std::less<>>;

// Sets just the external key and the milestone, the two parts of an item that selects_work reads.
WorkItem item(std::string key, std::optional<std::string> milestone) {
  WorkItem w;
  w.meta.external_key = std::move(key);
  w.milestone = std::move(milestone);
  return w;
}

TEST(StatusViewRules, WorkSelectionIntersectsKeysGoalAndMilestone) {
  const WorkItem w1_m1 = item("W-1", "M1");
  const WorkItem w2_none = item("W-2", std::nullopt);
  // Each row gives one selection and its verdict for both items. Parts not named in a row keep
  // their empty defaults, so a row tests the named parts alone; the row with all three drops W-2
  // only because that item has no milestone.
  struct Case {
    std::string name;
    WorkSelection selection;
    bool w1_m1, w2_none;
  } cases[] = {
      {"empty selection takes everything", {}, true, true},
      {"work keys", {.work_keys = {"W-2", "W-9"}}, false, true},
      {"work keys compare exactly", {.work_keys = {"w-1", "W-1 "}}, false, false},
      {"goal yields W-1", {.goal_work_keys = KeySet{"W-1"}}, true, false},
      {"goal yielding nothing selects nothing", {.goal_work_keys = KeySet{}}, false, false},
      {"milestone never matches an item without one", {.milestone = "M1"}, true, false},
      {"another milestone", {.milestone = "M2"}, false, false},
      {"all three must hold",
       {.work_keys = {"W-1", "W-2"}, .goal_work_keys = KeySet{"W-1", "W-2"}, .milestone = "M1"},
       true,
       false},
      {"key outside the goal", {.work_keys = {"W-1"}, .goal_work_keys = KeySet{"W-2"}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selects_work(c.selection, w1_m1), c.w1_m1) << c.name;
    EXPECT_EQ(selects_work(c.selection, w2_none), c.w2_none) << c.name;
  }
}

// A plan keyed by its file's URL: an item may name it by the file's path in the project.
TEST(StatusViewRules, AMilestoneNamedByItsPathInTheProjectSelectsItsPlan) {
  // The selection holds the plan's full URL, while items may hold either that URL or a path below
  // the root.
  const WorkSelection plan{.milestone = "file:///work/p/PLAN.md#one", .milestone_root = "/work/p"};
  EXPECT_TRUE(selects_work(plan, item("W-1", "PLAN.md#one")));
  EXPECT_TRUE(selects_work(plan, item("W-2", "file:///work/p/PLAN.md#one")));
  EXPECT_FALSE(selects_work(plan, item("W-3", "PLAN.md#two")));
  // Resolves to a file in docs, so the same file name and fragment are not enough to match.
  EXPECT_FALSE(selects_work(plan, item("W-4", "docs/PLAN.md#one")));
  EXPECT_FALSE(selects_work(plan, item("W-5", std::nullopt)));
  // Without the root, only the key itself matches.
  EXPECT_FALSE(selects_work({.milestone = plan.milestone}, item("W-1", "PLAN.md#one")));
}

TEST(StatusViewRules, EntriesKeepProjectAndSelectedKeys) {
  const KeySet selected = {"W-1"};
  const KeySet none;
  // W-1 is kept by the set and W-2 by the single selected key passed below; "Project" and the
  // empty key match neither these nor the fixed entry.
  const std::pair<std::string_view, bool> summary[] = {{"project", true}, {"W-1", true},      {"W-2", true},
                                                       {"W-3", false},    {"Project", false}, {"", false}};
  for (const auto& [key, kept] : summary) EXPECT_EQ(keeps_summary_entry(key, selected, "W-2"), kept) << key;
  EXPECT_TRUE(keeps_summary_entry("project", none, std::nullopt));
  // The same key is dropped once nothing selects it, so an empty selection here keeps only the
  // project entry, unlike an empty work selection.
  EXPECT_FALSE(keeps_summary_entry("W-2", none, std::nullopt));

  // W-1 comes from the first set and G-1 from the second, showing that either one is enough.
  const std::pair<std::string_view, bool> actions[] = {
      {"project", true}, {"W-1", true}, {"G-1", true}, {"W-2", false}};
  for (const auto& [key, kept] : actions)
    EXPECT_EQ(keeps_action_entry(key, selected, KeySet{"G-1"}), kept) << key;
}

TEST(StatusViewRules, DoctorIsCleanOnlyWithInfoFindings) {
  struct Finding {
    std::string code, severity;
  };
  // A single "warning" beside an "info" spoils the verdict, and "Info" does too because the case
  // differs.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},         {{"info", "info"}, true}, {{"info", "warning"}, false},
      {{"error"}, false}, {{"Info"}, false},
  };
  for (const auto& [severities, clean] : cases) {
    std::vector<Finding> findings;
    for (const std::string& s : severities) findings.push_back({"code", s});
    // Reads the severity through a member pointer; the next check passes the bare strings and
    // relies on the default identity projection. Both must agree.
    EXPECT_EQ(diagnosis_clean(findings, &Finding::severity), clean) << ::testing::PrintToString(severities);
    EXPECT_EQ(diagnosis_clean(severities), clean);
  }
}

TEST(StatusViewRules, ActiveSessionsCountOnlyTheExactState) {
  // Only the first and last entries count: "Active" differs in case and "active " has a trailing
  // space.
  const std::vector<std::string_view> states = {"active",  "merged",    "Active",
                                                "active ", "abandoned", "active"};
  EXPECT_EQ(count_active_sessions(states), 2u);
  EXPECT_EQ(count_active_sessions(std::vector<std::string>{}), 0u);
}

}  // namespace
}  // namespace kiv::core::status
