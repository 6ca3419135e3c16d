/*
 * Checks the freshness refusals with their exact texts, then the claim queries and the small
 * predicates. The first test gives one item several reasons to be refused, so it shows both what
 * the flag filters out and which refusal wins. The second uses a started session as the holder of
 * a real claim.
 */
#include "store/work_action/work_action_checks.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::work_action {
namespace {

using store::testing::exec_ok;

class WorkActionChecksTest : public sessions::testing::SessionStore {
 protected:
  // ASSERT macros need a function returning void, so a failed lookup is recorded with EXPECT and
  // an empty item is returned to let the test go on.
  core::WorkItem work(const std::string& key) {
    auto found = projection::find_projected_work_item(c(), P, key);
    EXPECT_TRUE(found) << found.error().display();
    return found ? found->record : core::WorkItem{};
  }
};

TEST_F(WorkActionChecksTest, FreshnessGateRefusals) {
  item("A");
  item("B", "draft");
  exec_ok(c(),
          "UPDATE work_items SET payload_json=json_set(payload_json,'$.blocker','waiting') WHERE "
          "external_key='A'");
  depends("A", "B");
  struct Case {
    bool ignore_own_blocker;
    std::string message;
  };
  // A has a blocker text of its own and an unfinished dependency. The flag removes the first entry
  // only: two blockers without it, one with it.
  const std::vector<Case> cases = {
      {false,
       R"([{"code":"active_blocker","work_item_key":"A","detail":"waiting"},)"
       R"({"code":"dependency_not_completed","work_item_key":"B","detail":"required dependency has source status draft"}])"},
      {true,
       R"([{"code":"dependency_not_completed","work_item_key":"B","detail":"required dependency has source status draft"}])"},
  };
  for (const auto& test : cases) {
    auto r = require_fresh_work(c(), P, rev(), work("A"), std::nullopt, test.ignore_own_blocker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::DependencyBlocked);
    EXPECT_EQ(r.error().text, test.message);
  }
  EXPECT_EQ(check_active_blocker(work("A")).error().text,
            "work has an active blocker; resolve it before completion");
  // Both earlier reasons still stand, so the message below shows that staleness replaces the
  // blocker list.
  exec_ok(c(), "UPDATE sources SET freshness='stale' WHERE id=?1", S);
  EXPECT_EQ(require_fresh_work(c(), P, rev(), work("A"), std::nullopt, true).error().text,
            "work or a required dependency source is not fresh");
}

TEST_F(WorkActionChecksTest, ClaimQueriesAndPredicates) {
  auto s = started(request("w1", true));
  auto now = *core::now_unix_millis();
  EXPECT_TRUE(*held_claim_exists(c(), P, W1, now));
  // The one live claim belongs to this session, so excluding that session leaves none, while the
  // query for its own claim finds it.
  EXPECT_FALSE(*other_session_claim_exists(c(), P, W1, now, s.session.id));
  EXPECT_TRUE(*own_claim_exists(c(), P, W1, now, s.session));
  EXPECT_FALSE(*fresh_rules_source_exists(c(), P));
  EXPECT_TRUE(context_profile_is_minimal({core::Json{{"context_profile", "minimal"}}}));
  // One configuration that is not an object is enough to make the whole set not minimal.
  EXPECT_FALSE(context_profile_is_minimal({core::Json{{"context_profile", "minimal"}}, core::Json::array()}));
  EXPECT_TRUE(is_intake_path("a/.kiv/intake/goal.md"));
  EXPECT_FALSE(is_intake_path("a/.KIV/intake/goal.md"));
}

}  // namespace
}  // namespace kiv::store::work_action
