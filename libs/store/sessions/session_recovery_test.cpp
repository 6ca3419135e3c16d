#include "store/sessions/session_recovery.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::sessions {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

class SessionRecoveryTest : public testing::SessionStore {
 protected:
  std::vector<std::string> listed(const std::optional<std::string>& key) {
    auto r = list_visible_sessions(store, P, std::nullopt, key, false);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> ids;
    if (r)
      for (const auto& s : *r) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(SessionRecoveryTest, CandidatesAreLiveOwnedWorkActiveFirst) {
  auto ended = started(request("w1"));
  ASSERT_TRUE(end_session(store, P, rev(), ended.session.id, SessionEndOutcome::Ended));
  auto unbound = started(request());
  auto a = started(request("w1"));
  auto b = started(request("w2"));
  auto c3 = started(request("w2"));
  // Without a key: active only, newest start revision first, never the unbound or ended one.
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{c3.session.id, b.session.id}));
  ASSERT_TRUE(end_session(store, P, rev(), a.session.id, SessionEndOutcome::Interrupted));
  EXPECT_EQ(listed("w1"), (std::vector<std::string>{a.session.id, ended.session.id}));
  exec_ok(c(), "UPDATE work_items SET status='completed' WHERE id=?1", W1);
  EXPECT_TRUE(listed("w1").empty());

  EXPECT_EQ(*session_recovery_anchor(store, P, b.session.id), b.session.start_project_revision);
  EXPECT_EQ(session_recovery_anchor(store, P, id26("0S9")).error().kind, core::ErrorKind::NotFound);
  (void)unbound;
}

}  // namespace
}  // namespace kiv::store::sessions
