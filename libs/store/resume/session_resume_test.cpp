/*
 * Exercises resuming a session against a real store, once through the plain entry and once through
 * the MCP entry. The tests put sessions, claims and checkpoints in place, partly with raw SQL,
 * resume at the project's current revision, and then compare the returned outcome with the rows
 * and events the store holds. Successful resumes are checked at the single revision they write,
 * one above the expected one. Refused resumes are checked by their error text or kind, and several
 * also by the revision staying where it was.
 */
#include "store/resume/session_resume.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "store/catalog/event_page.hpp"
#include "store/client/mcp_session_binding.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/sessions/testing/session_fixture.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::resume {
namespace {

using workstream::testing::exec_ok;
using workstream::testing::id26;

// Starts each test with two declared work items and one active session P1 on W1, the default
// predecessor. P1 begins without a claim or a checkpoint, so a test that needs either inserts it
// itself.
class SessionResumeTest : public workstream::testing::WorkstreamStore {
 protected:
  void SetUp() override {
    WorkstreamStore::SetUp();
    declare_two();
    start(P1, "active");
  }
  // Adds the session row first, because the scope is computed from the session as get_session
  // reads it back. The function returns void since ASSERT_TRUE can only leave a void function, and
  // it leaves this helper, not the calling test.
  void start(const std::string& id, const char* status) {
    add_session(id, W1, status);
    auto scope = scope_membership::conversation_workstream_scope(c(), *sessions::get_session(c(), P, id),
                                                                 std::nullopt, std::nullopt);
    ASSERT_TRUE(scope) << scope.error().display();
  }
  // Reads without naming a project, so it relies on the store holding a single project row.
  uint64_t revision() { return *c().query_value<uint64_t>("SELECT project_revision FROM projects"); }
  // An empty argument stands for P1, because a default argument cannot name a non-static member.
  // The request keeps ClaimMode::Inherit and has neither a TTL nor an expected checkpoint until a
  // test sets them.
  ResumeRequest request(const std::string& from = "") {
    return ResumeRequest{.from_session_id = from.empty() ? P1 : from,
                         .agent = "agent-2",
                         .provider = "p",
                         .model = "m",
                         .prepared_context_hash = std::string(64, 'c')};
  }
  // Reads the revision at the moment of the call, so a refusal in these tests comes from the
  // request or the stored state and not from an outdated expected revision.
  core::Result<ResumeResult> resume(const ResumeRequest& r) {
    return resume_session_entry(store, P, revision(), r);
  }
  // Lists the events of exactly one revision, in stored order: for `at` 8 the page runs after 7
  // and through 8. `at` must be at least 1, since 0 - 1 wraps in uint64_t. The limit of 10 leaves
  // room above the three events a resume records at most.
  std::vector<std::string> event_types(uint64_t at) {
    catalog::EventPageQuery q{.through_revision = at, .after_revision = at - 1, .limit = 10};
    auto page = catalog::list_events_page(c(), P, q, false, false);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> out;
    for (const auto& e : page->events) out.push_back(e.event_type);
    return out;
  }
  const std::string P1 = id26("0SP1");
};

TEST_F(SessionResumeTest, InterruptsPredecessorAndInheritsItsClaim) {
  // The NULL expires_at matters further down, where the inherited claim must have no expiry
  // either.
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,NULL,1)",
          id26("0C1"), P, W1, P1);
  const uint64_t before = revision();
  auto resumed = resume(request());
  ASSERT_TRUE(resumed) << resumed.error().display();
  const ResumeOutcome& out = resumed->outcome;
  EXPECT_EQ(out.predecessor.status, "interrupted");
  // The two revisions differ on purpose: the predecessor ends at the revision this write creates,
  // while the successor starts from the one the caller expected. With `before` 5 they are 6 and 5.
  EXPECT_EQ(out.predecessor.end_project_revision, before + 1);
  EXPECT_EQ(out.successor.status, "active");
  EXPECT_EQ(out.successor.start_project_revision, before);
  // Inheriting does not move the old claim row to the successor. The old claim is closed and
  // reported here, its row reads "released", and the claim in the outcome belongs to the
  // successor.
  EXPECT_EQ(out.closed_claim_ids, std::vector<std::string>{id26("0C1")});
  ASSERT_TRUE(out.claim);
  EXPECT_EQ(out.claim->expires_at, std::nullopt);
  EXPECT_EQ(out.claim->session_id, out.successor.id);
  EXPECT_EQ(*c().query_value<std::string>("SELECT status FROM claims WHERE id=?1", id26("0C1")), "released");
  EXPECT_EQ(resumed->event.importance, "high");
  EXPECT_EQ(resumed->event.payload["from_session_id"], P1);
  EXPECT_EQ(resumed->event.payload["checkpoint_id"], nullptr);
  // P1 has no checkpoint, so "session.handoff_received" must be absent.
  EXPECT_EQ(event_types(before + 1), (std::vector<std::string>{"session.resumed_from", "session.resumed"}));

  // The second request is sent at the new current revision, so what refuses it is the existing
  // successor. The error names that successor so the caller can go on there.
  auto again = resume(request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text,
            "session " + P1 + " already resumed as " + out.successor.id + "; inspect that successor");
}

TEST_F(SessionResumeTest, RefusesBadRequestsBeforeWriting) {
  const uint64_t before = revision();
  ResumeRequest no_hash = request();
  // Three characters instead of 64 hex digits. The other fields are filled in, so the hash alone
  // triggers the message that covers all four.
  no_hash.prepared_context_hash = "abc";
  EXPECT_EQ(resume(no_hash).error().text, "resume needs agent, provider, model and prepared context hash");
  // The request still has ClaimMode::Inherit, so even a positive TTL is refused. Switching to
  // Acquire with a TTL of 0 then reaches the next rule, that the TTL must be positive.
  ResumeRequest ttl = request();
  ttl.claim_ttl_ms = 1000;
  EXPECT_EQ(resume(ttl).error().text, "claim TTL requires explicit acquisition");
  ttl.claim_mode = ClaimMode::Acquire;
  ttl.claim_ttl_ms = 0;
  EXPECT_EQ(resume(ttl).error().text, "claim TTL must be positive");
  EXPECT_EQ(revision(), before);
}

TEST_F(SessionResumeTest, RecoversFromTheCheckpointThePreflightSaw) {
  const std::string ended = id26("0SP2");
  start(ended, "ended");
  exec_ok(c(),
          "INSERT INTO "
          "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
          "changed_entities_json,revision,created_at) VALUES(?1,?2,0,'h','d','n','[]','[]',1,5)",
          id26("0K1"), ended);
  // The checkpoint row alone is not enough for this setup; the session's pointer is set to it as
  // well.
  exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", id26("0K1"), ended);

  // The request names no checkpoint while the predecessor has one, which counts as a difference
  // just as a wrong id would.
  auto unseen = resume(request(ended));
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().text, "recovery checkpoint differs from preflight");

  ResumeRequest r = request(ended);
  r.expected_recovery_checkpoint_id = id26("0K1");
  r.claim_mode = ClaimMode::None;
  const uint64_t before = revision();
  auto resumed = resume(r);
  ASSERT_TRUE(resumed) << resumed.error().display();
  // A predecessor that had already ended keeps its status; only one that is still active becomes
  // "interrupted".
  EXPECT_EQ(resumed->outcome.predecessor.status, "ended");
  EXPECT_FALSE(resumed->outcome.claim);
  EXPECT_EQ(resumed->event.payload["checkpoint_id"], id26("0K1"));
  EXPECT_EQ(
      event_types(before + 1),
      (std::vector<std::string>{"session.resumed_from", "session.handoff_received", "session.resumed"}));
}

// The resume and its companions store one payload, byte for byte: the
// lineage, the recovery point, the claim mode and claim (null without one),
// the claims closed and expired, and the successor's workstream binding.
TEST_F(SessionResumeTest, TheResumeAndItsCompanionsStoreOnePayloadExactly) {
  const std::string ended = id26("0SP2");
  start(ended, "ended");
  struct Case {
    std::string name;
    std::string from;
    ClaimMode mode;
    std::optional<std::string> checkpoint;
  };
  // Both cases run in one store, the second on top of what the first wrote, so each uses its own
  // predecessor and `before` is read again in every round.
  for (const Case& k : {Case{"inherit, no checkpoint", P1, ClaimMode::Inherit, std::nullopt},
                        Case{"none, from a checkpoint", ended, ClaimMode::None, id26("0K1")}}) {
    SCOPED_TRACE(k.name);
    // The checkpoint is stored at project revision 4, the number expected below as
    // "recovery_after_revision". Without a checkpoint that value is 0.
    if (k.checkpoint) {
      exec_ok(c(),
              "INSERT INTO "
              "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
              "changed_entities_json,revision,created_at) VALUES(?1,?2,4,'h','d','n','[]','[]',1,5)",
              *k.checkpoint, ended);
      exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", *k.checkpoint, ended);
    }
    ResumeRequest r = request(k.from);
    r.claim_mode = k.mode;
    r.expected_recovery_checkpoint_id = k.checkpoint;
    const uint64_t before = revision();
    auto resumed = resume(r);
    ASSERT_TRUE(resumed) << resumed.error().display();
    const ResumeOutcome& out = resumed->outcome;
    // Loaded after the resume, because the binding belongs to the successor, which does not exist
    // before.
    auto scope = scope_membership::load_session_workstreams(c(), P, out.successor.id);
    ASSERT_TRUE(scope);
    const core::Json expected{
        {"workstream_binding", core::codec::to_json(*scope)},
        {"from_session_id", k.from},
        {"to_session_id", out.successor.id},
        {"checkpoint_id", k.checkpoint ? core::Json(*k.checkpoint) : core::Json(nullptr)},
        {"recovery_after_revision", k.checkpoint ? 4 : 0},
        {"prepared_context_hash", std::string(64, 'c')},
        {"prepared_project_revision", before},
        {"claim_mode", k.mode == ClaimMode::None ? "none" : "inherit"},
        {"claim_id", out.claim ? core::Json(out.claim->id) : core::Json(nullptr)},
        {"closed_claim_ids", core::Json::array()},
        {"expired_claim_ids", core::Json::array()},
        {"context_requires_refresh", true}};
    const std::vector<std::string> payloads = store::testing::payloads_at_revision(c(), before + 1);
    // Compares the stored text and not parsed JSON, so a change in formatting or key order fails
    // too.
    for (const std::string& payload : payloads) EXPECT_EQ(payload, core::json::compact(expected));
    // The loop above would pass on an empty list, so the count is checked as well: three events
    // with a checkpoint, two without.
    EXPECT_EQ(payloads.size(), k.checkpoint ? 3 : 2);
  }
}

TEST_F(SessionResumeTest, AcquiresAFreshClaimAndExpiresOverdueOnes) {
  const std::string other = id26("0SX");
  start(other, "ended");
  // An active claim of another session on the same work item, with expires_at 1 and therefore
  // overdue. The acquisition has to expire it before the successor can take its own.
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,1,1)",
          id26("0C9"), P, W1, other);
  ResumeRequest r = request();
  r.claim_mode = ClaimMode::Acquire;
  r.claim_ttl_ms = 60000;
  auto resumed = resume(r);
  ASSERT_TRUE(resumed) << resumed.error().display();
  const auto& claim = resumed->outcome.claim;
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->session_id, resumed->outcome.successor.id);
  EXPECT_EQ(claim->agent_id, "agent-2");
  // The TTL counts from the claim's own acquired_at, so the expected expiry needs no knowledge of
  // the clock.
  EXPECT_EQ(claim->expires_at, claim->acquired_at + 60000);
  const core::Json& payload = resumed->event.payload;
  EXPECT_EQ(payload["claim_mode"], "acquire");
  EXPECT_EQ(payload["claim_id"], claim->id);
  EXPECT_EQ(payload["expired_claim_ids"], core::Json::array({id26("0C9")}));
  EXPECT_FALSE(payload.contains("agent_id")) << "the acquisition's own payload keys are replaced";
  EXPECT_EQ(resumed->event.session_id, resumed->outcome.successor.id);
  EXPECT_EQ(*c().query_value<std::string>("SELECT status FROM claims WHERE id=?1", id26("0C9")), "expired");
}

TEST_F(SessionResumeTest, AcquisitionRefusalLeavesNothingBehind) {
  const std::string other = id26("0SX");
  start(other, "active");
  // The same foreign claim as in the test above, but without an expiry, so it can never become
  // overdue and the acquisition must be refused.
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,NULL,1)",
          id26("0C9"), P, W1, other);
  const uint64_t before = revision();
  ResumeRequest r = request();
  r.claim_mode = ClaimMode::Acquire;
  auto refused = resume(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::ClaimConflict);
  EXPECT_EQ(revision(), before);
  // Interrupting P1 and creating the successor belong to the same write as the claim, so the
  // refusal must undo both. The count of 2 is P1 and the other session; a successor left behind
  // would make it 3.
  EXPECT_EQ(sessions::get_session(c(), P, P1)->status, "active");
  EXPECT_EQ(*c().query_value<int64_t>("SELECT count(*) FROM sessions"), 2);
}

// Resumes through the MCP server: the predecessor's recorded client and the
// conversations other sessions hold decide who may continue where.
class McpResumeTest : public sessions::testing::SessionStore {
 protected:
  // Starts a session on the given work, with or without an MCP binding, and returns its id. It
  // uses EXPECT_TRUE because a function returning a value cannot use ASSERT_TRUE; after a failed
  // start it returns an empty string.
  std::string started_in(const std::optional<core::session::McpSessionBinding>& binding,
                         const std::string& work) {
    auto s = start(request(work), binding);
    EXPECT_TRUE(s) << s.error().display();
    return s ? s->session.id : std::string();
  }
  // Uses ClaimMode::None so that claims play no part and the binding rules alone decide the
  // result.
  core::Result<ResumeResult> resume_mcp(const std::string& from, const core::session::McpSessionBinding& b) {
    ResumeRequest r{.from_session_id = from,
                    .agent = "agent-2",
                    .provider = "p",
                    .model = "m",
                    .prepared_context_hash = std::string(64, 'c'),
                    .claim_mode = ClaimMode::None};
    return resume_session_mcp(store, P, rev(), r, b);
  }
  static core::session::McpSessionBinding binding(std::string client, std::string conversation) {
    return {.client = std::move(client), .conversation = std::move(conversation)};
  }
};

TEST_F(McpResumeTest, RefusesAnotherClientOrAnotherSessionsConversation) {
  const std::string p = started_in(binding("client-a", "conv-1"), "w1");
  started_in(binding("client-a", "conv-2"), "w2");
  const uint64_t before = rev();

  struct Case {
    core::session::McpSessionBinding binding;
    core::ErrorKind kind;
    std::string text;
  };
  // The first two rows show that another client is refused both in the predecessor's conversation
  // and in an unused one. The third has the right client but a conversation held by the session on
  // w2. The last has an empty client, which fails as input before any ownership is looked at.
  const std::vector<Case> refusals = {
      {binding("client-b", "conv-1"), core::ErrorKind::RuleViolation,
       "MCP session belongs to another client"},
      {binding("client-b", "conv-9"), core::ErrorKind::RuleViolation,
       "MCP session belongs to another client"},
      {binding("client-a", "conv-2"), core::ErrorKind::SourceConflict,
       "target conversation belongs to another session"},
      {binding("", "conv-1"), core::ErrorKind::InvalidInput, "invalid MCP client/conversation identity"},
  };
  for (const auto& refusal : refusals) {
    auto r = resume_mcp(p, refusal.binding);
    ASSERT_FALSE(r) << refusal.binding.client << "/" << refusal.binding.conversation;
    EXPECT_EQ(r.error().kind, refusal.kind) << r.error().display();
    EXPECT_EQ(r.error().text, refusal.text);
  }
  EXPECT_EQ(rev(), before) << "a refused resume writes nothing";
  EXPECT_EQ(sessions::get_session(c(), P, p)->status, "active");

  // The predecessor itself holds conv-1, and that must not count as belonging to another session.
  auto own = resume_mcp(p, binding("client-a", "conv-1"));
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->event.payload["mcp_binding"],
            (core::Json{{"client", "client-a"}, {"conversation", "conv-1"}}));
  // The conversation now belongs to the successor.
  auto bound = client::find_session_by_mcp_binding(c(), P, binding("client-a", "conv-1"));
  // Two separate checks: `bound` says the lookup succeeded, `*bound` that it found a session.
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->id, own->outcome.successor.id);
}

TEST_F(McpResumeTest, SessionWithoutRecordedClientResumesThroughAnyClient) {
  // Started without a binding, so no client is recorded that a resume could contradict. The
  // resuming client is then the one stored for the successor.
  const std::string p = started_in(std::nullopt, "w1");
  auto resumed = resume_mcp(p, binding("client-z", "conv-new"));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->outcome.predecessor.status, "interrupted");
  auto stored = client::stored_mcp_binding(c(), P, resumed->outcome.successor.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->client, "client-z");
}

}  // namespace
}  // namespace kiv::store::resume
