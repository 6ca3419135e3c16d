/*
 * Tests blocker collection, request validation, the readiness sort key and the split listing
 * against a seeded store. Each test adds rows through the fixture's helpers or direct SQL, calls
 * the library functions and compares codes, detail texts or key order. State builds up inside a
 * test, so its statements depend on their order. The fixture's own items w1 and w2 also show up in
 * the listing results.
 */
#include "store/work/work_readiness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/sessions/testing/session_fixture.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::store::work {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

class WorkReadinessTest : public sessions::testing::SessionStore {
 protected:
  // Flattens each blocker to "code:key" so a test can compare the whole list, order included, in
  // one expression. Every successful call also checks that ready is true exactly when there are no
  // blockers. A failed collection is recorded as a test failure and yields an empty list.
  std::vector<std::string> codes(const std::string& key, int64_t now = 1000) {
    auto r = collect_work_blockers(c(), P, key, std::nullopt, now, 0);
    EXPECT_TRUE(r) << r.error().text;
    std::vector<std::string> out;
    if (r) {
      EXPECT_EQ(r->ready, r->blockers.empty());
      for (const auto& b : r->blockers) out.push_back(b.code + ":" + b.work_item_key);
    }
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(WorkReadinessTest, DependencyChainsMissingKeysAndCycles) {
  item("A");
  item("B");
  depends("A", "B");
  depends("B", "C");  // C is in no source
  // Blockers are gathered along the whole chain: B is A's direct dependency, while C is reached
  // only through B.
  EXPECT_EQ(codes("A"), (V{"dependency_not_completed:B", "missing_dependency:C"}));

  item("X");
  item("Y");
  item("Z", "completed");
  depends("X", "Y");
  depends("Y", "X");
  // Z is completed, so this required edge adds nothing to the expected list.
  depends("X", "Z");
  // Were this edge required, B and its missing C would join X's blockers.
  depends("X", "B", 0);  // optional: ignored
  // Both members of the cycle are reported, but X, the item asked about, is not listed as its own
  // unfinished dependency.
  EXPECT_EQ(codes("X"), (V{"dependency_cycle:X", "dependency_cycle:Y", "dependency_not_completed:Y"}));

  item("Q");
  depends("Q", "X");  // reaches the cycle without being on it
  auto q = codes("Q");
  EXPECT_EQ(std::count(q.begin(), q.end(), "dependency_cycle:Q"), 0);
  EXPECT_EQ(collect_work_blockers(c(), P, "NONE", std::nullopt, 0, 0).error().text, "WorkItem NONE");
}

TEST_F(WorkReadinessTest, StatusFreshnessAndClaims) {
  const std::vector<std::pair<std::string, V>> cases = {
      {"planned", {}},
      {"ready", {}},
      {"claimed", {"status_not_selectable:T"}},
      {"draft", {"status_not_selectable:T"}},
      {"unknown", {"unknown_status:T"}},
  };
  for (const auto& [status, expected] : cases) {
    item("T", status);
    EXPECT_EQ(codes("T"), expected) << status;
  }
  // T returns to a status that does not block, so the stale source is the single blocker expected
  // below.
  item("T");
  exec_ok(c(), "UPDATE sources SET freshness='stale' WHERE id=?1", S);
  auto stale = collect_work_blockers(c(), P, "T", std::nullopt, 1000, 0);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->blockers.size(), 1u);
  EXPECT_EQ(stale->blockers[0].detail, "source " + S + " is Stale");
  // Freshness is restored so that the claim is the only thing left that can block T.
  exec_ok(c(), "UPDATE sources SET freshness='fresh' WHERE id=?1", S);

  add_session(id26("0S1"), item_id("T"));
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,1000,1)",
          id26("0C1"), P, item_id("T"), id26("0S1"));
  EXPECT_TRUE(codes("T", 1000).empty()) << "a claim expiring at the evaluation time is not live";
  // One unit before expires_at, 999 against 1000, the same claim is live: it blocks T and is
  // returned in active_claims.
  auto held = collect_work_blockers(c(), P, "T", std::nullopt, 999, 0);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->blockers.size(), 1u);
  EXPECT_EQ(held->blockers[0].detail, "claimed by agent in session " + id26("0S1"));
  EXPECT_EQ(held->active_claims.size(), 1u);
}

TEST_F(WorkReadinessTest, RequestValidationAndListingOrder) {
  EXPECT_EQ(validate_readiness_request(c(), P, std::nullopt, -1).error().text,
            "evaluation time cannot be negative");
  EXPECT_EQ(validate_readiness_request(c(), P, id26("0B9"), 0).error().text, "active branch " + id26("0B9"));
  // Zero is the lowest evaluation time accepted, next to the -1 refused above.
  EXPECT_TRUE(validate_readiness_request(c(), P, std::nullopt, 0));

  auto work = [](std::string key, std::optional<std::string> priority, std::optional<int64_t> score) {
    core::WorkItem w;
    w.meta.external_key = std::move(key);
    w.priority = std::move(priority);
    w.score = score;
    return w;
  };
  std::vector<core::WorkItem> items = {work("n", std::nullopt, std::nullopt),
                                       work("b", "P1", std::nullopt),
                                       work("c", "P0", 2),
                                       work("a", "P0", std::nullopt),
                                       work("d", "P0", 5),
                                       work("e", "P0", 5)};
  std::sort(items.begin(), items.end(),
            [](const auto& x, const auto& y) { return readiness_sort_key(x) < readiness_sort_key(y); });
  std::string order;
  for (const auto& w : items) order += w.meta.external_key;
  // Priority decides first, then the higher score, then the key. Among the P0 items d and e tie at
  // 5 and fall back to key order, c follows with 2, and a comes after them for lack of a score. P1
  // is next, and the item without a priority is last.
  EXPECT_EQ(order, "decabn");
}

TEST_F(WorkReadinessTest, SplitListingLeavesFinishedWorkOutAndOrdersByPriority) {
  auto keys = [](const std::vector<ListedReadiness>& list) {
    std::string out;
    for (const auto& r : list) out += r.item().record.meta.external_key + " ";
    return out;
  };
  auto prioritised = [&](const std::string& key, const char* priority) {
    item(key);
    // The row must exist before this runs, because the UPDATE only patches the payload that item
    // wrote.
    exec_ok(c(),
            "UPDATE work_items SET payload_json=json_set(payload_json,'$.priority',?1) WHERE external_key=?2",
            std::string(priority), key);
  };
  prioritised("R1", "P1");
  item("R2");
  prioritised("R3", "P0");
  item("CMP", "completed");
  item("CNX", "cancelled");
  item("BKD", "blocked");
  auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error().display();
  // R3 is P0 and R1 is P1, so they lead, and R2, given no priority here, follows. CMP and CNX are
  // in neither list.
  EXPECT_EQ(keys(listing->ready), "R3 R1 R2 w1 w2 ");
  EXPECT_EQ(keys(listing->blocked), "BKD ");
  EXPECT_EQ(listing->project_revision, rev());
  EXPECT_EQ(list_work_items_with_readiness(store, P, std::nullopt, -1).error().text,
            "evaluation time cannot be negative");
  auto one = evaluate_work_readiness(store, P, "BKD", std::nullopt, 1000);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->ready);
  // The plain listing does keep finished work: the six items added here plus w1 and w2.
  EXPECT_EQ(list_work_items(store, P)->size(), 8u);
}

}  // namespace
}  // namespace kiv::store::work
