/*
 * Runs hand-offs against the shared session fixture and checks the returned records, the stored
 * events and the project revision. Each test starts its sessions through the fixture, gives the
 * sender a checkpoint by direct SQL and then hands off with or without a receiving session. The
 * checkpoint has to come first, because a hand-off without one is refused. A hand-off with a
 * receiver stores two events at one new revision, and one without a receiver stores a single
 * event.
 */
#include "store/sessions/handoff.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"
#include "store/claims/claims.hpp"
#include "store/sessions/testing/session_fixture.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::sessions {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

class HandoffTest : public testing::SessionStore {
 protected:
  // Saves a checkpoint for the session as its latest one.
  std::string checkpoint(const std::string& session_id, const std::string& tag) {
    // The tag keeps ids apart when one test saves several checkpoints in the same store, as the
    // two rounds of BothRecordsStoreTheHandoffExactly do.
    const std::string id = id26("0C" + tag);
    exec_ok(
        c(),
        "INSERT INTO "
        "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
        "changed_entities_json,revision,created_at) VALUES(?1,?2,0,'h','d','continue','[\"loop\"]','[]',1,0)",
        id, session_id);
    // The inserted row alone does not make this the latest checkpoint; the session's own
    // last_checkpoint_id does.
    exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", id, session_id);
    return id;
  }
};

TEST_F(HandoffTest, WithoutReceiverEndsSenderWithOneEvent) {
  auto sender = started(request("w1", true));
  // No checkpoint exists yet either, so this message also shows that the TTL rule is reported
  // ahead of the missing checkpoint.
  EXPECT_EQ(hand_off_work(store, P, rev(), sender.session.id, std::nullopt, 5).error().text,
            "claim TTL requires a receiving session");
  auto missing = hand_off_work(store, P, rev(), sender.session.id, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_EQ(missing.error().text, "save a checkpoint with next action and open loops before handoff");

  const std::string cp = checkpoint(sender.session.id, "1");
  // Read after both refusals, so the hand-off itself must account for the single step to before +
  // 1.
  const uint64_t before = rev();
  auto r = hand_off_work(store, P, before, sender.session.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->transfer.from_session.status, "incomplete");
  EXPECT_EQ(r->transfer.from_session.end_project_revision, before + 1);
  EXPECT_EQ(r->transfer.closed_claim_ids, std::vector<std::string>{sender.claim->id});
  EXPECT_FALSE(r->transfer.transferred_claim);
  EXPECT_EQ(r->event.event_type, "work.handoff");
  EXPECT_EQ(r->event.importance, "high");
  EXPECT_TRUE(r->event.payload["to_session_id"].is_null());
  EXPECT_EQ(r->event.payload["checkpoint_id"], cp);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_type='work.handoff'"), 1);
  // With nobody to take it over, the sender's claim ends as released.
  EXPECT_EQ(claims::get_claim(c(), P, sender.claim->id)->status, "released");
}

TEST_F(HandoffTest, ReceiverTakesOverTheClaim) {
  auto sender = started(request("w1", true));
  // The receiver starts without a claim, since the sender already holds the one on w1 and a second
  // would be refused.
  auto receiver = started(request("w1", false, "next"));
  auto elsewhere = started(request("w2", false, "next"));
  checkpoint(sender.session.id, "1");
  // The first id fails for being the sender itself, the second for being bound to w2; both get the
  // same message.
  for (const std::string& bad : {sender.session.id, elsewhere.session.id}) {
    auto r = hand_off_work(store, P, rev(), sender.session.id, bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "receiving session must be different and bound to the same work and branch");
  }
  // Having received nothing is a success holding an empty optional, not an error, hence the two
  // separate checks.
  auto none = received_handoff_checkpoint(store, P, receiver.session.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const uint64_t before = rev();
  auto r = hand_off_work(store, P, before, sender.session.id, receiver.session.id, 60000);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->transfer.transferred_claim);
  EXPECT_EQ(r->transfer.transferred_claim->session_id, receiver.session.id);
  EXPECT_EQ(r->transfer.transferred_claim->agent_id, "next");
  // The time to live counts from the moment the receiver's claim was acquired.
  EXPECT_EQ(r->transfer.transferred_claim->expires_at, r->transfer.transferred_claim->acquired_at + 60000);
  EXPECT_EQ(r->event.event_type, "session.handoff_received");
  EXPECT_EQ(r->event.session_id, receiver.session.id);
  // The sender's event and the receiver's notice share the one new revision, and the distinct
  // count of 1 shows that their payloads are identical.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE project_revision=" + std::to_string(before + 1)), 2);
  EXPECT_EQ(count("SELECT count(DISTINCT payload_json) FROM events WHERE project_revision=" +
                  std::to_string(before + 1)),
            1);
  EXPECT_EQ(rev(), before + 1);

  auto received = received_handoff_checkpoint(store, P, receiver.session.id);
  ASSERT_TRUE(received) << received.error().text;
  ASSERT_TRUE(*received);
  EXPECT_EQ((*received)->next_action, "continue");
}

// The sender's record and the receiver's notice store one payload, byte for
// byte: without a receiver its session and claim are null.
TEST_F(HandoffTest, BothRecordsStoreTheHandoffExactly) {
  // Both rounds use one store. The first hand-off releases the claim on w1, which lets the second
  // round's sender claim the same work again.
  for (bool with_receiver : {false, true}) {
    SCOPED_TRACE(with_receiver ? "receiver" : "no receiver");
    auto sender = started(request("w1", true));
    std::optional<StartedSession> receiver;
    if (with_receiver) receiver = started(request("w1", false, "next"));
    const std::string cp = checkpoint(sender.session.id, with_receiver ? "2" : "1");
    const uint64_t before = rev();
    auto r = hand_off_work(store, P, before, sender.session.id,
                           receiver ? std::optional<std::string>(receiver->session.id) : std::nullopt,
                           std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    const auto& transferred = r->transfer.transferred_claim;
    const core::Json expected{
        {"from_session_id", sender.session.id},
        {"to_session_id", receiver ? core::Json(receiver->session.id) : core::Json(nullptr)},
        {"checkpoint_id", cp},
        {"closed_claim_ids", core::Json::array({sender.claim->id})},
        {"transferred_claim_id", transferred ? core::Json(transferred->id) : core::Json(nullptr)},
        {"next_action", "continue"},
        {"open_loops", core::Json::array({"loop"})},
        {"context_requires_refresh", true}};
    // Reading only at before + 1 leaves out the events of this round's session starts, which lie
    // at earlier revisions.
    const std::vector<std::string> payloads = store::testing::payloads_at_revision(c(), before + 1);
    for (const std::string& payload : payloads) EXPECT_EQ(payload, core::json::compact(expected));
    // Without the size check the loop above would also pass on an empty list.
    EXPECT_EQ(payloads.size(), with_receiver ? 2 : 1);
  }
}

}  // namespace
}  // namespace kiv::store::sessions
