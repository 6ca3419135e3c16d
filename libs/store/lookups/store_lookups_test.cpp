#include "store/lookups/store_lookups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/sqlite/transaction.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::lookups {
namespace {

class StoreLookupsTest : public testing::ProjectStoreTest {};

TEST_F(StoreLookupsTest, ClaimExpiryTellsNoRowFromNoExpiry) {
  auto& c = store_.connection;
  auto claim = [&](const char* expires) {
    raw_exec(fmt::format(
        "DELETE FROM claims; INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,"
        "acquired_at,expires_at,revision) VALUES('{}','{}','{}','{}','a','active',1,{},1)",
        tid("C1"), p_, tid("W1"), tid("S1"), expires));
  };
  EXPECT_EQ(*active_claim_expiry(c, p_, tid("S1"), 100), std::nullopt);
  claim("NULL");
  auto unbounded = active_claim_expiry(c, p_, tid("S1"), 100);
  ASSERT_TRUE(unbounded && unbounded->has_value());
  EXPECT_EQ(**unbounded, std::nullopt);
  claim("100");  // expiring exactly now no longer counts
  EXPECT_EQ(*active_claim_expiry(c, p_, tid("S1"), 100), std::nullopt);
  EXPECT_EQ(**active_claim_expiry(c, p_, tid("S1"), 99), 100);
}

TEST_F(StoreLookupsTest, ExistenceTests) {
  auto& c = store_.connection;
  std::string other = add_project("P2");
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b',0,'active',1)",
                  tid("B1"), other));
  EXPECT_FALSE(*branch_exists(c, p_, tid("B1")));
  EXPECT_TRUE(*branch_exists(c, other, tid("B1")));
  EXPECT_FALSE(*event_identity_exists(c, p_, tid("EV"), 1, 5));
  EXPECT_EQ(*enable_wal(c), "wal");
  EXPECT_EQ(sqlite_version(c)->rfind("3.", 0), 0u);
}

TEST_F(StoreLookupsTest, BumpAddsOneInsideTheWriteTransaction) {
  auto& c = store_.connection;
  EXPECT_EQ(bump_project_revision(c, p_).error().kind, core::ErrorKind::Storage);
  {
    auto tx = sqlite::Transaction::begin(c, sqlite::TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_EQ(*bump_project_revision(c, p_), 21u);
    auto unknown = bump_project_revision(c, tid("P9"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "not found: project " + tid("P9"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(raw_int("SELECT project_revision FROM projects WHERE id='" + p_ + "'"), 21);
}

}  // namespace
}  // namespace kiv::store::lookups
