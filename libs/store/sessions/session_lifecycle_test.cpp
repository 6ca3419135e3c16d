/*
 * Exercises session starts and ends against the shared fixture, covering refusals, stored
 * payloads, claims and conversation bindings. The fixture's start returns the result for tests
 * that expect a refusal, while started yields the session directly for setup. Most checks compare
 * what a call returned with what the store holds afterwards, through row counts, lookups or raw
 * payload text. Sessions that claim work are ended before another session claims the same work,
 * because a live claim blocks it.
 */
#include "store/sessions/session_lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "store/claims/claims.hpp"
#include "store/client/mcp_session_binding.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::sessions {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

class SessionLifecycleTest : public testing::SessionStore {};

TEST_F(SessionLifecycleTest, RequestChecksBeforeAnyWrite) {
  struct Case {
    SessionStartRequest request;
    std::string message;
  };
  // Each case begins as a valid request and is then changed, so the expected message can be traced
  // to the change alone.
  auto with = [](auto change) {
    SessionStartRequest r = request("w1");
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {with([](auto& r) { r.agent_id = "   "; }), "session requires agent, provider and model"},
      {with([](auto& r) { r.model = ""; }), "session requires agent, provider and model"},
      {with([](auto& r) { r.ttl_ms = 10; }), "claim TTL requires claim acquisition"},
      {with([](auto& r) {
         // A TTL of 0 is allowed here because a claim is requested, which leaves the missing work
         // item as the reason for refusal.
         r.claim = true;
         r.ttl_ms = 0;
         r.work.reset();
       }),
       "claim requires a work item"},
  };
  for (const auto& test : cases) {
    auto r = start(test.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, test.message);
  }
  // The revision is still 0, so none of the refused requests wrote an event.
  EXPECT_EQ(rev(), 0u);
}

TEST_F(SessionLifecycleTest, StartRecordsRevisionMembershipAndClaim) {
  // Starting from 7 separates the two revisions: the session must record 7 as read, and its event
  // must land on 8.
  exec_ok(c(), "UPDATE projects SET project_revision=7 WHERE id=?1", P);
  SessionStartRequest r = request("w1", true);
  r.ttl_ms = 60000;
  auto s = start(r);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->session.start_project_revision, 7u);
  EXPECT_EQ(s->session.work_item_id, W1);
  EXPECT_EQ(s->event.project_revision, 8u);
  EXPECT_EQ(s->event.event_type, "session.started");
  EXPECT_EQ(s->event.payload["start_project_revision"], 7);
  // The session joins the workstream of its work item without the request naming one.
  EXPECT_EQ(s->event.payload["workstream_binding"]["workstream_id"], A);
  ASSERT_TRUE(s->claim);
  EXPECT_EQ(s->event.payload["claim_id"], s->claim->id);
  EXPECT_EQ(s->event.payload["expires_at"], s->claim->acquired_at + 60000);
  EXPECT_EQ(count("SELECT count(*) FROM session_workstreams"), 1);
  // The returned record is assembled in memory, so the stored row is read back to show that the
  // two agree.
  auto stored = get_session(c(), P, s->session.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->start_project_revision, 7u);
  EXPECT_EQ(stored->agent_id, "agent");
}

// A start stores, byte for byte, the session's members and workstream binding,
// and with a claim its id, the claims it expired and its expiry (null without
// a TTL); a later claim of the work stores the same claim members.
TEST_F(SessionLifecycleTest, StartsAndClaimsStoreTheirPayloadsExactly) {
  // Reads the raw text from the table, not the returned event, so that formatting and key order
  // are compared as well.
  auto stored = [&](const std::string& event_id) {
    return *c().query_value<std::string>("SELECT payload_json FROM events WHERE id=?1", event_id);
  };
  // Loads the membership from the store, so the payload is held against what was really saved for
  // the session.
  auto binding_of = [&](const std::string& session_id) {
    return core::codec::to_json(*scope_membership::load_session_workstreams(c(), P, session_id));
  };
  struct Case {
    std::string name;
    SessionStartRequest request;
    std::optional<core::session::McpSessionBinding> binding;
  };
  SessionStartRequest with_ttl = request("w2", true);
  with_ttl.ttl_ms = 60000;
  for (const Case& k :
       {Case{"no claim", request("w1"), std::nullopt},
        Case{"claim without expiry", request("w1", true), core::session::McpSessionBinding{"c", "v"}},
        Case{"claim with expiry", with_ttl, std::nullopt}}) {
    SCOPED_TRACE(k.name);
    // The revision before the start is also the start_project_revision expected in the payload.
    const uint64_t before = rev();
    auto s = start(k.request, k.binding);
    ASSERT_TRUE(s) << s.error().display();
    core::Json expected{{"agent_id", "agent"},
                        {"provider", "prov"},
                        {"model", "model"},
                        {"start_project_revision", before},
                        {"workstream_binding", binding_of(s->session.id)}};
    // The key is absent when no binding was passed; it is not stored as null.
    if (k.binding) expected["mcp_binding"] = core::codec::to_json(*k.binding);
    if (s->claim) {
      expected["claim_id"] = s->claim->id;
      expected["expired_claim_ids"] = core::Json::array();
      // With a claim the key is present either way: a number when a TTL was given, null when not.
      expected["expires_at"] = s->claim->expires_at ? core::Json(*s->claim->expires_at) : core::Json(nullptr);
    }
    EXPECT_EQ(stored(s->event.id), core::json::compact(expected));
    // Ending the session releases its claim. Otherwise the claim on w1 from the second case would
    // block the claim_work calls further down.
    ASSERT_TRUE(end_session(store, P, rev(), s->session.id, SessionEndOutcome::Ended));
  }

  // Here the session starts without a claim and takes one in a separate write. That event's
  // payload also names the agent.
  for (std::optional<uint64_t> ttl : {std::optional<uint64_t>(), std::optional<uint64_t>(5000)}) {
    auto s = started(request("w1"));
    auto claimed = claims::claim_work(store, P, rev(), s.session.id, ttl);
    ASSERT_TRUE(claimed) << claimed.error().display();
    const core::Json expected{
        {"claim_id", claimed->value.id},
        {"expired_claim_ids", core::Json::array()},
        {"agent_id", "agent"},
        {"expires_at",
         claimed->value.expires_at ? core::Json(*claimed->value.expires_at) : core::Json(nullptr)}};
    EXPECT_EQ(stored(claimed->event.id), core::json::compact(expected));
    // Frees w1 for the second round, which claims the same work again.
    ASSERT_TRUE(end_session(store, P, rev(), s.session.id, SessionEndOutcome::Ended));
  }
}

TEST_F(SessionLifecycleTest, FailedStartsLeaveNothing) {
  // Nothing but the source's freshness differs from a start that would succeed, and no claim is
  // involved.
  work_source(W1, "stale");
  auto stale = start(request("w1"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(stale.error().text, "session work source is not fresh");
  // Restored so that the refusals below have other causes.
  work_source(W1, "fresh");

  auto holder = started(request("w1", true));
  // This start fails at the claim, after its session row was already inserted, so the counts below
  // depend on the transaction being rolled back.
  auto refused = start(request("w1", true, "other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::ClaimConflict);
  EXPECT_EQ(start(request("nope")).error().text, "WorkItem nope");
  // Just the holder's session, workstream row and event remain; the three failed starts added
  // none.
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM session_workstreams"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
}

TEST_F(SessionLifecycleTest, OneSessionPerConversation) {
  const core::session::McpSessionBinding binding{"client", "conv-1"};
  auto first = start(request("w1"), binding);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->event.payload["mcp_binding"], core::codec::to_json(binding));
  auto found = client::find_session_by_mcp_binding(c(), P, binding);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, first->session.id);
  // The binding can also be found from the session's side, and it comes back equal to the one
  // passed in.
  EXPECT_EQ(*client::stored_mcp_binding(c(), P, first->session.id), binding);

  // Ending the session does not free its conversation. The second start names other work, so the
  // binding is the only thing the two have in common.
  ASSERT_TRUE(end_session(store, P, rev(), first->session.id, SessionEndOutcome::Ended));
  auto second = start(request("w2"), binding);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(second.error().text, "MCP conversation already has a session; inspect or resume it");

  // The same work without a binding starts normally, which shows that the refusal came from the
  // conversation.
  auto plain = started(request("w2"));
  EXPECT_EQ(*client::stored_mcp_binding(c(), P, plain.session.id), std::nullopt);
}

TEST_F(SessionLifecycleTest, EndClosesClaimsAndRefusesASecondEnd) {
  auto s = started(request("w1", true));
  ASSERT_TRUE(s.claim);
  auto ended = end_session(store, P, rev(), s.session.id, SessionEndOutcome::Incomplete);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(ended->session.status, "incomplete");
  // The row starts at revision 1 and the end adds one.
  EXPECT_EQ(ended->session.revision, 2u);
  EXPECT_EQ(ended->session.end_project_revision, ended->event.project_revision);
  // No checkpoint was saved, so last_checkpoint_id is stored as null instead of being left out.
  EXPECT_EQ(ended->event.payload, (core::Json{{"status", "incomplete"},
                                              {"closed_claim_ids", core::Json::array({s.claim->id})},
                                              {"last_checkpoint_id", nullptr}}));
  auto claim = claims::get_claim(c(), P, s.claim->id);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, "released");
  // Claim and session are closed with a single clock reading, so the times match exactly.
  EXPECT_EQ(claim->released_at, ended->session.ended_at);

  auto again = end_session(store, P, rev(), s.session.id, SessionEndOutcome::Ended);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::InvalidTransition);
  // The message names the status the session already has, not the outcome asked for.
  EXPECT_EQ(again.error().text, "session " + s.session.id + " is incomplete");

  // A past-expiry claim is closed as expired.
  auto t = started(request("w2"));
  // Inserted directly with an expiry of 1 ms after the epoch, so the claim is active yet long past
  // its time without the test having to wait.
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,1,1)",
          id26("0C1"), P, W2, t.session.id);
  auto closed = end_session(store, P, rev(), t.session.id, SessionEndOutcome::Ended);
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ(claims::get_claim(c(), P, id26("0C1"))->status, "expired");
  // An expired claim was never released, so it gets no release time even though the session's end
  // closed it.
  EXPECT_EQ(claims::get_claim(c(), P, id26("0C1"))->released_at, std::nullopt);
}

}  // namespace
}  // namespace kiv::store::sessions
