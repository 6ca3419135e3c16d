/*
 * Drives the claim, release, hand-off and history handlers against a project folder and checks
 * their text, JSON and errors. Sessions come from `start`, and the ids in one answer feed the next
 * call. Writes move the project's revision, so the helpers read the current one right before each
 * call. A hand-off also needs a checkpoint saved first, through `checkpoint_json`. The fixture
 * sets up its project anew for each test, so claims and revisions do not carry over.
 */
#include "kiv/work/work_claims.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json/value.hpp"
#include "kiv/testing/session_loop_project.hpp"

namespace kiv::cli::inline work {
namespace {

using core::Json;
using runtime::operations::Operation;
using runtime::session::ClaimArgs;
using runtime::session::HandoffArgs;
using runtime::session::HistoryArgs;
using runtime::session::ReleaseArgs;

// Wraps the three writing handlers so that a test gives only what varies. `claim` answers in JSON
// unless told otherwise, `release` and `handoff` in text.
class WorkClaimsTest : public testing::SessionLoopTest {
 protected:
  static std::string text(const Json& value) { return value.get<std::string>(); }

  // Without a TTL the claim has no expiry. The handler checks the value, so a test can pass 0 to
  // see it refused.
  testing::HandlerRun claim(const std::string& work, const std::string& session,
                            std::optional<uint64_t> ttl_ms = std::nullopt, bool json = true) {
    return run<Operation::WorkClaim>(run_work_claim,
                                     ClaimArgs{.work = work,
                                               .selection = {.session = session},
                                               .ttl_ms = ttl_ms,
                                               .expected_revision = revision()},
                                     json);
  }
  // The work item serves to select the session and is not derived from the claim, so a test can
  // pair a session on one item with a claim on another.
  testing::HandlerRun release(const std::string& work, const std::string& session, const std::string& id,
                              bool json = false) {
    return run<Operation::WorkRelease>(
        run_work_release,
        ReleaseArgs{
            .work = work, .selection = {.session = session}, .claim = id, .expected_revision = revision()},
        json);
  }
  // Acts on "a" in every case. Leaving out `to` gives the claim up instead of passing it to
  // another session.
  testing::HandlerRun handoff(const std::string& session, std::optional<std::string> to = std::nullopt,
                              bool json = false) {
    return run<Operation::WorkHandoff>(run_work_handoff,
                                       HandoffArgs{.work = "a",
                                                   .selection = {.session = session},
                                                   .to_session = std::move(to),
                                                   .expected_revision = revision()},
                                       json);
  }
};

// Claims, releases and claims again with one session, which shows that a released item can be
// taken once more.
TEST_F(WorkClaimsTest, ClaimAndReleaseByTheHoldingSession) {
  const std::string session = text(start("a")["session"]["id"]);
  // Read before the claim, so the expected `before + 1` also states that a claim moves the
  // revision by exactly one.
  const uint64_t before = revision();
  const auto text_run = claim("a", session, std::nullopt, false);
  ASSERT_TRUE(text_run.outcome) << text_run.outcome.error().display();
  // "Claim: " is 7 characters long and an id is 26, so this cuts the id out of the first line.
  const std::string id = text_run.out.substr(7, 26);
  EXPECT_EQ(text_run.out,
            "Claim: " + id + "\nSession: " + session + "\nRevision: " + std::to_string(before + 1) + "\n");

  const Json released = release("a", session, id, true).json();
  EXPECT_EQ(released["claim"]["status"], "released");
  EXPECT_EQ(released["event"]["type"], "claim.released");

  const Json claimed = claim("a", session).json();
  EXPECT_EQ(claimed["claim"]["status"], "active");
  EXPECT_EQ(claimed["claim"]["expires_at"], nullptr);
  EXPECT_EQ(claimed["event"]["type"], "work.claimed");
  // The answer must carry the revision after the write, the one the project has now.
  EXPECT_EQ(claimed["project_revision"], revision());

  // The claim taken above is still active here, yet the error is about the TTL.
  EXPECT_EQ(claim("a", session, 0).error(), "invalid input: claim TTL must be positive");
  EXPECT_EQ(claim("zzz", session).error(), "not found: work item zzz");
}

// Two refusals with different causes: first the wrong session, then the right session with a claim
// that is no longer active.
TEST_F(WorkClaimsTest, OnlyTheHolderReleasesAndOnlyAnActiveClaim) {
  const std::string holder = text(start("a")["session"]["id"]);
  const std::string other = text(start("b")["session"]["id"]);
  const std::string id = text(claim("a", holder).json()["claim"]["id"]);
  // `other` works on "b", so "b" is named to select it while the id belongs to a claim on "a". The
  // session is found, and the refusal is about who holds the claim.
  EXPECT_EQ(release("b", other, id).error(), "claim conflict: only the holding session can release a claim");
  const auto released = release("a", holder, id);
  ASSERT_TRUE(released.outcome) << released.outcome.error().display();
  EXPECT_EQ(released.out, "Claim: " + id + " (released)\nRevision: " + std::to_string(revision()) + "\n");
  // The holder is the same as in the release that worked, so this time the claim's status is what
  // stops it.
  EXPECT_EQ(release("a", holder, id).error(), "invalid transition: claim " + id + " is released");
}

// Giving back an expired claim succeeds, but it is recorded as an expiry in both the status and
// the event type.
TEST_F(WorkClaimsTest, AClaimReleasedAfterItsExpiryIsExpired) {
  const std::string session = text(start("a")["session"]["id"]);
  const std::string id = text(claim("a", session, 1).json()["claim"]["id"]);
  // The claim lives for 1 ms, so a sleep of at least 5 ms puts the release past its expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Json released = release("a", session, id, true).json();
  EXPECT_EQ(released["claim"]["status"], "expired");
  EXPECT_EQ(released["event"]["type"], "claim.expired");
}

// Covers the refusal without a checkpoint, a hand-off to nobody and one to a named session, all on
// the same work item.
TEST_F(WorkClaimsTest, HandoffNeedsACheckpointThenReleasesOrTransfers) {
  const std::string sender = text(start("a", true)["session"]["id"]);
  EXPECT_NE(handoff(sender).error().find("save a checkpoint with next action and open loops before handoff"),
            std::string::npos);
  // The same hand-off that was just refused goes through once this is saved; its next action and
  // open loops are what the text prints.
  const std::string checkpoint = text(checkpoint_json(sender)["checkpoint"]["id"]);
  const auto unassigned = handoff(sender);
  ASSERT_TRUE(unassigned.outcome) << unassigned.outcome.error().display();
  EXPECT_EQ(unassigned.out, "Handoff: " + sender +
                                " -> unassigned; claim released\nCheckpoint: " + checkpoint +
                                "\nNext: Write the parser\nOpen loops: tests; docs\nTransferred claim: none\n"
                                "Revision: " +
                                std::to_string(revision()) + "\n");

  // The hand-off above released the claim on "a", so a new session can start with one.
  const std::string second = text(start("a", true)["session"]["id"]);
  // Started without a claim, because `second` holds the one on "a" until it hands it over.
  const std::string receiver = text(start("a")["session"]["id"]);
  checkpoint_json(second);
  const Json handed = handoff(second, receiver, true).json();
  EXPECT_EQ(handed["handoff"]["from_session"]["status"], "incomplete");
  EXPECT_EQ(handed["handoff"]["to_session"]["id"], receiver);
  // The sender's claim is closed even though the work moves on to another session.
  EXPECT_EQ(handed["handoff"]["closed_claim_ids"].size(), 1u);
  EXPECT_EQ(handed["context_requires_refresh"], true);
  EXPECT_EQ(handed["event"]["type"], "session.handoff_received");
  // The event is recorded under the receiver, not under the session that handed the work over.
  EXPECT_EQ(handed["event"]["session_id"], receiver);
}

// The optional parts are null in the JSON, and the event type differs from that of a hand-off with
// a receiver.
TEST_F(WorkClaimsTest, AHandoffWithoutAReceiverHasNoTransfer) {
  const std::string sender = text(start("a", true)["session"]["id"]);
  checkpoint_json(sender);
  const Json handed = handoff(sender, std::nullopt, true).json();
  EXPECT_EQ(handed["handoff"]["to_session"], nullptr);
  EXPECT_EQ(handed["handoff"]["transferred_claim"], nullptr);
  EXPECT_EQ(handed["event"]["type"], "work.handoff");
}

// Reads the log in two pages, 20 events and then the remaining 5, and then tries paging arguments
// that are refused.
TEST_F(WorkClaimsTest, HistoryPagesContinueThroughTheirCursor) {
  const std::string session = text(start("a")["session"]["id"]);
  for (int i = 0; i < 12; ++i) {
    const std::string id = text(claim("a", session).json()["claim"]["id"]);
    ASSERT_TRUE(release("a", session, id).outcome);
  }  // 25 events of "a": the start, then a claim and a release each round
  // Adds activity on "b" after that of "a"; it would lengthen the second page if the history were
  // not limited to its work item.
  start("b");

  const Json first = run<Operation::WorkHistory>(run_work_history, HistoryArgs{.work = "a"}, true).json();
  // No limit is given, so 20 is the default page size.
  ASSERT_EQ(first["events"].size(), 20u);
  EXPECT_EQ(first["events"][0]["type"], "session.started");
  EXPECT_EQ(first["work"], "a");
  ASSERT_TRUE(first["next_cursor"].is_object()) << first;
  // The cursor names the last event of this page, at index 19, and the next page starts after it.
  EXPECT_EQ(first["next_cursor"]["event_id"], first["events"][19]["id"]);

  const std::string cursor = core::json::compact(first["next_cursor"]);
  const auto rest = run<Operation::WorkHistory>(run_work_history, HistoryArgs{.work = "a", .cursor = cursor});
  ASSERT_TRUE(rest.outcome) << rest.outcome.error().display();
  EXPECT_TRUE(rest.out.starts_with("Work: a\nRevision: " + std::to_string(revision()) + "\n")) << rest.out;
  EXPECT_TRUE(rest.out.ends_with(" claim.released Released runtime work claim\nNext cursor: null\n"))
      << rest.out;
  // Two head lines, five events (25 less the 20 already shown) and the cursor line, each with its
  // line end.
  EXPECT_EQ(std::count(rest.out.begin(), rest.out.end(), '\n'), 2 + 5 + 1);

  // The text is valid JSON but not the shape of a cursor, and the error is still of the Json kind.
  const auto not_a_cursor =
      run<Operation::WorkHistory>(run_work_history, HistoryArgs{.work = "a", .cursor = "{\"x\":1}"});
  EXPECT_EQ(not_a_cursor.outcome.error().kind, core::ErrorKind::Json) << not_a_cursor.error();
  // A cursor and a revision each say where to start, so giving both is refused even though the
  // cursor itself is good.
  EXPECT_NE(run<Operation::WorkHistory>(run_work_history,
                                        HistoryArgs{.work = "a", .after_revision = 3, .cursor = cursor})
                .error()
                .find("use either an event cursor or after_revision"),
            std::string::npos);
  EXPECT_EQ(run<Operation::WorkHistory>(run_work_history, HistoryArgs{.work = "a", .limit = 0}).error(),
            "invalid input: event limit must be 1..1000");
}

// Only a claim refreshes the sources: while the ledger cannot be read it
// fails, and the other three still work.
TEST_F(WorkClaimsTest, WithAnUnreadableSourceOnlyTheClaimFails) {
  const std::string session = text(start("a")["session"]["id"]);
  const std::string id = text(claim("a", session).json()["claim"]["id"]);
  // Saved before the hand-off at the end, which would be refused without a checkpoint.
  checkpoint_json(session);
  folder_.write("work.yaml", testing::kBrokenLedger);

  // Opening for a claim refreshes the sources, so the broken ledger stops it there.
  EXPECT_EQ(claim("a", session).outcome.error().kind, core::ErrorKind::SourceStale);
  EXPECT_TRUE(run<Operation::WorkHistory>(run_work_history, HistoryArgs{.work = "a"}).outcome);
  EXPECT_TRUE(release("a", session, id).outcome);
  // The line above released the session's claim, so this also shows a hand-off by a session that
  // holds none.
  EXPECT_TRUE(handoff(session).outcome);
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::work
// clang-format on
