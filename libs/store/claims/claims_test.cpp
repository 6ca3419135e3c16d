/*
 * Checks claims from two sides: the expiry arithmetic as a pure function, and claiming, releasing
 * and listing against the fixture's store. Sessions are opened through the fixture, while states
 * that would need waiting or an awkward clock, such as a claim already past its expiry, are
 * written straight into the tables with SQL. Writes pass a revision read from the store just
 * before, so that a refusal comes from the rule under test and not from a stale revision.
 */
#include "store/claims/claims.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/codec/record.hpp"
#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::claims {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

class ClaimsTest : public sessions::testing::SessionStore {};

TEST(ClaimExpiry, TtlRules) {
  EXPECT_EQ(*claim_expiry(100, std::nullopt), std::nullopt);
  EXPECT_EQ(*claim_expiry(100, 1), 101);
  // Held unsigned, so that max + 1 below is 2^63, one past the signed range, and not a signed
  // overflow.
  const uint64_t max = std::numeric_limits<int64_t>::max();
  // The two overflow texts mark different limits: max + 1 does not fit a signed 64-bit number at
  // all, while max fits but lies past kMaxClaimTtlMs.
  const std::vector<std::pair<uint64_t, std::string>> refused = {
      {0, "claim TTL must be positive"},
      {max + 1, "claim TTL overflow"},
      {max, "claim expiration overflow"},
  };
  for (const auto& [ttl, message] : refused) {
    auto r = claim_expiry(100, ttl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, message);
  }
  // The longest TTL that callers admit fits at the latest time the clock can read, and no longer one does,
  // whenever it is asked for: the limit does not move with the clock.
  EXPECT_EQ(*claim_expiry(core::kLatestClockMillis, kMaxClaimTtlMs), std::numeric_limits<int64_t>::max());
  // At 100 the sum itself would still fit, so the refusal there has to come from the fixed limit
  // and not from the addition.
  for (const int64_t now : {int64_t{100}, core::kLatestClockMillis}) {
    EXPECT_EQ(claim_expiry(now, kMaxClaimTtlMs + 1).error().text, "claim expiration overflow") << now;
  }
  EXPECT_EQ(*claim_expiry(100, kMaxClaimTtlMs), static_cast<int64_t>(kMaxClaimTtlMs) + 100);
}

TEST_F(ClaimsTest, ClaimingOwnWorkAgainConflictsWithItsOwnClaim) {
  auto s = started(request("w1"));
  auto first = claim_work(store, P, rev(), s.session.id, std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->value.expires_at, std::nullopt);
  EXPECT_EQ(first->event.event_type, "work.claimed");
  EXPECT_EQ(first->event.payload["expired_claim_ids"], core::Json::array());
  EXPECT_TRUE(first->event.payload["expires_at"].is_null());

  // Kept to show that the refused claim below leaves the project revision where it was.
  const uint64_t before = rev();
  auto again = claim_work(store, P, before, s.session.id, 60000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::ClaimConflict);
  // The conflict text is the serialised list of the claims in the way, here the session's own
  // first claim exactly as claim_work returned it.
  EXPECT_EQ(again.error().text, core::codec::to_text(std::vector<ClaimRecord>{first->value}));
  EXPECT_EQ(rev(), before);

  // The item is still held, so this call breaks two rules at once; RevisionConflict shows that the
  // revision is compared before the claim is looked at.
  auto stale = claim_work(store, P, before - 1, s.session.id, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
}

TEST_F(ClaimsTest, PastExpiryClaimIsExpiredAndReplaced) {
  auto s = started(request("w1"));
  // A claim taken at 0 that expired at 1 is past its expiry on a present-day clock, yet still
  // "active" because nothing has closed it.
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,1,1)",
          id26("0C1"), P, W1, s.session.id);
  exec_ok(c(), "UPDATE work_items SET status='claimed' WHERE id=?1",
          W1);  // status column only; payload says ready
  auto claim = claim_work(store, P, rev(), s.session.id, 5000);
  ASSERT_TRUE(claim) << claim.error().text;
  EXPECT_EQ(claim->event.payload["expired_claim_ids"], core::Json::array({id26("0C1")}));
  EXPECT_EQ(claim->value.expires_at, claim->value.acquired_at + 5000);
  auto old = get_claim(c(), P, id26("0C1"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "expired");
  // Inserted at revision 1; expiring it is one change, hence 2. No release time is set, since
  // nobody gave the claim up.
  EXPECT_EQ(old->revision, 2u);
  EXPECT_EQ(old->released_at, std::nullopt);
}

TEST_F(ClaimsTest, RefusalsByReadiness) {
  auto s = started(request("w1"));
  work_source(W1, "stale");
  auto stale = claim_work(store, P, rev(), s.session.id, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(stale.error().text, "work w1 or its dependencies are not fresh");
  // Fresh again, so that the next refusal can only come from the dependency.
  work_source(W1, "fresh");

  depends("w1", "GONE");
  auto blocked = claim_work(store, P, rev(), s.session.id, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, core::ErrorKind::DependencyBlocked);
  EXPECT_EQ(
      blocked.error().text,
      R"([{"code":"missing_dependency","work_item_key":"GONE","detail":"required dependency is absent from )"
      R"(active source projections"}])");
  // Neither refusal left a claim row behind.
  EXPECT_EQ(count("SELECT count(*) FROM claims"), 0);

  auto unbound = started(request());
  auto r = claim_work(store, P, rev(), unbound.session.id, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "claim requires a work-bound session");
}

TEST_F(ClaimsTest, ReleaseRules) {
  // The second argument has the session start take the claim itself, so no claim_work call is
  // needed.
  auto holder = started(request("w1", true));
  ASSERT_TRUE(holder.claim);
  const std::string id = holder.claim->id;
  auto other = started(request("w2", false, "other"));

  auto foreign = release_claim(store, P, rev(), other.session.id, id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, core::ErrorKind::ClaimConflict);
  EXPECT_EQ(foreign.error().text, "only the holding session can release a claim");

  auto released = release_claim(store, P, rev(), holder.session.id, id);
  ASSERT_TRUE(released) << released.error().text;
  EXPECT_EQ(released->value.status, "released");
  EXPECT_EQ(released->event.event_type, "claim.released");
  EXPECT_EQ(released->event.payload, (core::Json{{"claim_id", id}, {"agent_id", "agent"}}));
  EXPECT_TRUE(released->value.released_at);

  // A closed claim cannot be closed again, even by its holder, and the text names the status it
  // already has.
  auto twice = release_claim(store, P, rev(), holder.session.id, id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "claim " + id + " is released");

  // Past its expiry, a release records expiry instead.
  auto second = claim_work(store, P, rev(), holder.session.id, 1000);
  ASSERT_TRUE(second) << second.error().text;
  // Moves the expiry back to the moment of taking, which spares the test waiting out the 1000 ms.
  exec_ok(c(), "UPDATE claims SET expires_at=acquired_at WHERE id=?1", second->value.id);
  auto expired = release_claim(store, P, rev(), holder.session.id, second->value.id);
  ASSERT_TRUE(expired) << expired.error().text;
  EXPECT_EQ(expired->value.status, "expired");
  EXPECT_EQ(expired->value.released_at, std::nullopt);
  EXPECT_EQ(expired->event.event_type, "claim.expired");

  auto listed = list_session_claims(store, P, holder.session.id);
  ASSERT_TRUE(listed);
  // Closed claims stay in the list: one of these is released, the other expired.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, id);
  // A known session without claims gives an empty list, whereas an unknown session is an error.
  EXPECT_TRUE(list_session_claims(store, P, other.session.id)->empty());
  EXPECT_EQ(list_session_claims(store, P, id26("0S9")).error().kind, core::ErrorKind::NotFound);
}

// Claims taken within one millisecond list in the order they were taken, whatever their ids say.
TEST_F(ClaimsTest, ClaimsOfOneMillisecondListInTheOrderTaken) {
  auto s = started(request("w1"));
  // Neither ascending nor descending, and all taken at time 5: sorting by id would put 0C1 first,
  // so only insertion order gives this sequence.
  const std::vector<std::string> taken = {id26("0C9"), id26("0C5"), id26("0C7"), id26("0C1")};
  for (const std::string& id : taken)
    exec_ok(c(),
            "INSERT INTO "
            "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,released_at,revision) "
            "VALUES(?1,?2,?3,?4,'agent','released',5,5,1)",
            id, P, W1, s.session.id);
  auto listed = list_session_claims(store, P, s.session.id);
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> ids;
  for (const ClaimRecord& claim : *listed) ids.push_back(claim.id);
  EXPECT_EQ(ids, taken);
}

}  // namespace
}  // namespace kiv::store::claims
