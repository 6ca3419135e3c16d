#include "core/organization/action_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kiv::core::organization {
namespace {

TEST(ActionAreaRank, FixedAreasByExactName) {
  const std::pair<std::string_view, int> cases[] = {
      {"sources", 0}, {"goals", 1},   {"work", 2}, {"dependencies", 3}, {"evidence", 4}, {"Sources", 5},
      {"source", 5},  {"recheck", 5}, {"", 5},     {"work ", 5},        {"WORK", 5},     {"evidences", 5}};
  for (const auto& [area, rank] : cases) EXPECT_EQ(action_area_rank(area), rank) << area;
}

// An action as the diagnosis produced it: its area and its place in the produced list.
struct Action {
  std::string id;
  int produced = 0;
};

std::vector<std::string> ordered(std::vector<std::string> areas) {
  std::vector<Action> actions;
  for (size_t i = 0; i < areas.size(); ++i) actions.push_back({areas[i], static_cast<int>(i)});
  order_by_area(actions, &Action::id);
  std::vector<std::string> out;
  for (const Action& a : actions) out.push_back(a.id + "#" + std::to_string(a.produced));
  return out;
}

TEST(OrderByArea, FixedOrderThenOtherAreasStably) {
  struct Case {
    std::vector<std::string> produced;
    std::vector<std::string> expected;
  } cases[] = {
      {{"evidence", "work", "sources", "goals"}, {"sources#2", "goals#3", "work#1", "evidence#0"}},
      // Equal areas keep the produced order, whatever stood between them.
      {{"work", "evidence", "sources", "work", "goals", "work"},
       {"sources#2", "goals#4", "work#0", "work#3", "work#5", "evidence#1"}},
      // Every other area shares the last place and keeps its order; a capital letter makes another area.
      {{"zeta", "Sources", "evidence", "alpha", "dependencies"},
       {"dependencies#4", "evidence#2", "zeta#0", "Sources#1", "alpha#3"}},
      {{"evidence", "sources", "custom"}, {"sources#1", "evidence#0", "custom#2"}},
      {{"goals"}, {"goals#0"}},
      {{}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ordered(c.produced), c.expected) << ::testing::PrintToString(c.produced);
}

TEST(OrderByArea, PlainAreaNames) {
  std::vector<std::string_view> areas = {"rest", "evidence", "dependencies", "sources"};
  order_by_area(areas);
  EXPECT_EQ(areas, (std::vector<std::string_view>{"sources", "dependencies", "evidence", "rest"}));
}

}  // namespace
}  // namespace kiv::core::organization
