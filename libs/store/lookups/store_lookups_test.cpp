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

TEST_F(StoreLookupsTest, LatestEventIsTheNewestOfItsProjectOnly) {
  auto& c = store_.connection;
  const std::string other = add_project("P2");
  auto event = [&](const std::string& project, const char* tag, int revision, int created_at) {
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,created_at) "
        "VALUES('{}','{}','note.x','normal','{{}}',{},{})",
        tid(tag), project, revision, created_at));
  };
  raw_exec("DELETE FROM events");
  EXPECT_EQ(*latest_event_id(c, p_), std::nullopt);
  event(p_, "E1", 3, 50);
  event(p_, "E2", 2, 90);  // later, but at an older revision
  event(other, "E3", 9, 99);
  EXPECT_EQ(*latest_event_id(c, p_), tid("E1"));
  event(p_, "E4", 3, 60);  // the same revision, made after
  EXPECT_EQ(*latest_event_id(c, p_), tid("E4"));
  EXPECT_EQ(*latest_event_id(c, other), tid("E3"));
}

TEST_F(StoreLookupsTest, SchemaStampMovesWithTheSchemaAndItsVersion) {
  auto& c = store_.connection;
  auto before = schema_stamp(c);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->substr(before->find('.')), ".8");
  raw_exec("CREATE TABLE bench_extra(n INTEGER)");
  EXPECT_NE(*schema_stamp(c), *before);
}

TEST_F(StoreLookupsTest, NextClaimExpiryIsTheFirstAtOrAfterTheTimeOfClaimsNotReleased) {
  auto& c = store_.connection;
  raw_exec("DELETE FROM claims");
  auto claim = [&](const char* tag, const char* status, const char* expires, const char* released) {
    raw_exec(fmt::format(
        "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,"
        "released_at,revision) VALUES('{}','{}','{}','{}','a','{}',1,{},{},1)",
        tid(tag), p_, tid("W1"), tid("S1"), status, expires, released));
  };
  EXPECT_EQ(*next_claim_expiry(c, p_, 0), std::nullopt);
  claim("C1", "active", "NULL", "NULL");
  claim("C2", "released", "150", "120");
  EXPECT_EQ(*next_claim_expiry(c, p_, 0), std::nullopt);
  claim("C3", "expired", "300", "NULL");
  claim("C4", "released", "200", "NULL");
  EXPECT_EQ(*next_claim_expiry(c, p_, 0), 200);
  EXPECT_EQ(*next_claim_expiry(c, p_, 200), 200);  // expiring at the time itself still counts
  EXPECT_EQ(*next_claim_expiry(c, p_, 201), 300);
  EXPECT_EQ(*next_claim_expiry(c, p_, 301), std::nullopt);
  EXPECT_EQ(*next_claim_expiry(c, add_project("P3"), 0), std::nullopt);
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
