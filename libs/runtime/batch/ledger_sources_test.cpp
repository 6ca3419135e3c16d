#include "runtime/batch/ledger_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::runtime::batch {
namespace {

using Strings = std::vector<std::string>;

store::records::Source source(std::string id, std::string domain, std::string role) {
  return {.id = std::move(id), .domain = std::move(domain), .role = std::move(role)};
}

Strings ids(const std::vector<store::records::Source>& sources) {
  Strings out;
  for (const auto& s : sources) out.push_back(s.id);
  return out;
}

const std::vector<store::records::Source> kSources = {
    source("L1", "ledger", "supporting"), source("G1", "goal", "primary"), source("L2", "ledger", "primary"),
    source("L3", "ledger", "primary")};

TEST(LedgerSources, CreationTakesTheRequestedLedgerOrThePrimaryOnes) {
  struct Case {
    std::optional<std::string_view> requested;
    Strings expected;
  };
  const Case cases[] = {
      {std::nullopt, {"L2", "L3"}},
      {"L1", {"L1"}},  // a requested ledger need not be primary
      {"G1", {}},      // nor can a non-ledger be requested
      {"X", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(creation_ledger_sources(kSources, c.requested)), c.expected)
        << c.requested.value_or("none");
}

TEST(LedgerSources, OtherLedgersAreThoseTheBatchDoesNotChange) {
  EXPECT_EQ(ids(other_ledger_sources(kSources, {"L2", "G1"})), (Strings{"L1", "L3"}));
  EXPECT_EQ(ids(other_ledger_sources(kSources, {})), (Strings{"L1", "L2", "L3"}));
}

core::WorkItem item(std::string source_id, std::string key, std::string title) {
  core::WorkItem item;
  item.meta.source_ref.source_id = std::move(source_id);
  item.meta.external_key = std::move(key);
  item.title = std::move(title);
  return item;
}

TEST(LedgerSources, OtherSourceWorkItemsAreKeyedWithTheLaterItemWinning) {
  const auto items = other_source_work_items({item("S1", "W-1", "own"), item("S2", "W-2", "first"),
                                              item("S3", "W-2", "later"), item("S2", "W-0", "x")},
                                             "S1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.begin()->first, "W-0");
  EXPECT_EQ(items.at("W-2").title, "later");
}

TEST(LedgerSources, DependencyEdgesOnWorkItemsAreAppendedInOrder) {
  const auto edge = [](std::string relation, core::EntityKind from, core::EntityKind to, std::string key) {
    return core::Edge{
        .from_kind = from, .relation = std::move(relation), .to_kind = to, .to_key = std::move(key)};
  };
  using K = core::EntityKind;
  std::vector<core::Edge> edges = {edge("supports", K::WorkItem, K::Goal, "kept")};
  collect_depends_on_edges(
      edges,
      {edge("depends_on", K::WorkItem, K::WorkItem, "a"), edge("supports", K::WorkItem, K::WorkItem, "no"),
       edge("depends_on", K::Plan, K::WorkItem, "b"), edge("depends_on", K::WorkItem, K::Goal, "no")});
  Strings keys;
  for (const auto& e : edges) keys.push_back(e.to_key);
  EXPECT_EQ(keys, (Strings{"kept", "a", "b"})) << "the origin kind is not tested";
}

}  // namespace
}  // namespace kiv::runtime::batch
