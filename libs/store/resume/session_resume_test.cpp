#include "store/resume/session_resume.hpp"

#include <gtest/gtest.h>

#include "store/events/event_page.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/workstream/workstream_test_fixture.hpp"

namespace kiv::store::resume {
namespace {

using workstream::testing::exec_ok;
using workstream::testing::id26;

class SessionResumeTest : public workstream::testing::WorkstreamStore {
 protected:
  void SetUp() override {
    WorkstreamStore::SetUp();
    declare_two();
    start(P1, "active");
  }
  void start(const std::string& id, const char* status) {
    add_session(id, W1, status);
    auto scope = scope_membership::conversation_workstream_scope(c(), *sessions::get_session(c(), P, id),
                                                                 std::nullopt, std::nullopt);
    ASSERT_TRUE(scope) << scope.error().display();
  }
  uint64_t revision() { return *c().query_value<uint64_t>("SELECT project_revision FROM projects"); }
  ResumeRequest request(const std::string& from = "") {
    return ResumeRequest{.from_session_id = from.empty() ? P1 : from,
                         .agent = "agent-2",
                         .provider = "p",
                         .model = "m",
                         .prepared_context_hash = std::string(64, 'c')};
  }
  core::Result<ResumeResult> resume(const ResumeRequest& r) {
    return resume_session_entry(store, P, revision(), r);
  }
  std::vector<std::string> event_types(uint64_t at) {
    events::EventPageQuery q{.through_revision = at, .after_revision = at - 1, .limit = 10};
    auto page = events::list_events_page(c(), P, q, false, false);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> out;
    for (const auto& e : page->events) out.push_back(e.event_type);
    return out;
  }
  const std::string P1 = id26("0SP1");
};

TEST_F(SessionResumeTest, InterruptsPredecessorAndInheritsItsClaim) {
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
  EXPECT_EQ(out.predecessor.end_project_revision, before + 1);
  EXPECT_EQ(out.successor.status, "active");
  EXPECT_EQ(out.successor.start_project_revision, before);
  EXPECT_EQ(out.closed_claim_ids, std::vector<std::string>{id26("0C1")});
  ASSERT_TRUE(out.claim);
  EXPECT_EQ(out.claim->expires_at, std::nullopt);
  EXPECT_EQ(out.claim->session_id, out.successor.id);
  EXPECT_EQ(*c().query_value<std::string>("SELECT status FROM claims WHERE id=?1", id26("0C1")), "released");
  EXPECT_EQ(resumed->event.importance, "high");
  EXPECT_EQ(resumed->event.payload["from_session_id"], P1);
  EXPECT_EQ(resumed->event.payload["checkpoint_id"], nullptr);
  EXPECT_EQ(event_types(before + 1), (std::vector<std::string>{"session.resumed_from", "session.resumed"}));

  auto again = resume(request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text,
            "session " + P1 + " already resumed as " + out.successor.id + "; inspect that successor");
}

TEST_F(SessionResumeTest, RefusesBadRequestsBeforeWriting) {
  const uint64_t before = revision();
  ResumeRequest no_hash = request();
  no_hash.prepared_context_hash = "abc";
  EXPECT_EQ(resume(no_hash).error().text, "resume needs agent, provider, model and prepared context hash");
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
  exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", id26("0K1"), ended);

  auto unseen = resume(request(ended));
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().text, "recovery checkpoint differs from preflight");

  ResumeRequest r = request(ended);
  r.expected_recovery_checkpoint_id = id26("0K1");
  r.claim_mode = ClaimMode::None;
  const uint64_t before = revision();
  auto resumed = resume(r);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->outcome.predecessor.status, "ended");
  EXPECT_FALSE(resumed->outcome.claim);
  EXPECT_EQ(resumed->event.payload["checkpoint_id"], id26("0K1"));
  EXPECT_EQ(
      event_types(before + 1),
      (std::vector<std::string>{"session.resumed_from", "session.handoff_received", "session.resumed"}));
}

}  // namespace
}  // namespace kiv::store::resume
