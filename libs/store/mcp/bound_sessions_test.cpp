/*
 * Tests starting, finding and listing sessions by their MCP binding, over the shared session
 * fixture. Two helpers wrap the calls: bound() starts a session at the current revision, and
 * listed() reduces a client listing to its ids for easy comparison. The last test looks at query
 * plans and at the schema check instead of results.
 */
#include "store/mcp/bound_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"
#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::mcp {
namespace {

using core::session::McpSessionBinding;

class BoundSessionsTest : public sessions::testing::SessionStore {
 protected:
  core::Result<sessions::StartedSession> bound(const McpSessionBinding& binding, std::string work = "w1") {
    return start_bound_session(store, P, rev(), request(std::move(work)), binding);
  }
  // A failed listing marks the test as failed but still returns an empty vector, so the result is
  // never dereferenced when it holds an error.
  std::vector<std::string> listed(std::string_view client, uint64_t limit,
                                  std::optional<uint64_t> before = std::nullopt) {
    auto sessions = list_client_sessions(store, P, client, limit, before);
    EXPECT_TRUE(sessions) << sessions.error().display();
    std::vector<std::string> ids;
    if (sessions)
      for (const auto& s : *sessions) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(BoundSessionsTest, IdentityLimitsAreCheckedBeforeTheStore) {
  const std::string tab = "conv\tx";
  // These two bytes are the UTF-8 form of U+0085, a control character outside ASCII, which a check
  // for bytes below 0x20 would miss.
  const std::string nel = "conv\xC2\x85x";
  struct Case {
    McpSessionBinding binding;
    bool accepted;
  };
  // The first row sits on both limits, 128 bytes of client and 512 of conversation; the next two
  // go one byte over, one limit at a time.
  const std::vector<Case> cases = {
      {{std::string(128, 'c'), std::string(512, 'v')}, true},
      {{std::string(129, 'c'), "v"}, false},
      {{"c", std::string(513, 'v')}, false},
      {{"c", ""}, false},
      {{"c", "   "}, false},
      {{"c", tab}, false},
      {{"c", "a\nb"}, false},
      {{"c", nel}, false},
  };
  for (const Case& c : cases) {
    auto found = find_bound_session(store, P, c.binding);
    // The conversion tells whether the call succeeded, not whether a session was found: the
    // accepted row has no session yet and still passes.
    EXPECT_EQ(bool(found), c.accepted) << c.binding.conversation.size();
    if (!c.accepted) {
      EXPECT_EQ(found.error().text, "invalid MCP client/conversation identity");
      EXPECT_EQ(bound(c.binding).error().text, "invalid MCP client/conversation identity");
    }
  }
  // Both calls have now run with the refused bindings, so an empty log shows that no start got as
  // far as writing. Only then is the valid binding used.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
  EXPECT_TRUE(bound(cases[0].binding));
}

TEST_F(BoundSessionsTest, ConversationFindsItsNewestSessionForItsClientOnly) {
  auto first = bound({"a", "c1"});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*find_bound_session(store, P, {"a", "c1"}))->id, first->session.id);
  // The client is part of the identity, so the same conversation name under another client finds
  // nothing.
  EXPECT_EQ(*find_bound_session(store, P, {"b", "c1"}), std::nullopt);
  EXPECT_EQ(*find_bound_session(store, P, {"a", "c2"}), std::nullopt);
  EXPECT_EQ(*load_session_binding(store, P, first->session.id), (McpSessionBinding{"a", "c1"}));

  // The second start names another work item, which leaves the conversation itself as the reason
  // for the refusal.
  auto again = bound({"a", "c1"}, "w2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "MCP conversation already has a session; inspect or resume it");

  // A session started without a binding is known but unbound, so it gives an empty optional where
  // the unknown id below gives an error.
  auto plain = started(request("w2"));
  EXPECT_EQ(*load_session_binding(store, P, plain.session.id), std::nullopt);
  auto unknown = load_session_binding(store, P, store::testing::id26("0UNKNOWN"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, core::ErrorKind::NotFound);
}

TEST_F(BoundSessionsTest, ClientListPagesNewestFirstByBindingRevision) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto s = bound({"a", "c" + std::to_string(i)}, i % 2 == 0 ? "w1" : "w2");
    ASSERT_TRUE(s) << s.error().display();
    // Inserting at the front leaves the ids newest first, c2, c1, c0, which is the order the
    // listing must return.
    ids.insert(ids.begin(), s->session.id);
  }
  // This session and the unbound one after it are newer than the three, so either would head the
  // list if the client filter let it through.
  ASSERT_TRUE(bound({"b", "c0"}));
  started(request("w1"));
  EXPECT_EQ(listed("a", 100), ids);
  EXPECT_EQ(listed("a", 2), (std::vector<std::string>{ids[0], ids[1]}));
  // The bound leaves out the event at exactly that revision.
  const uint64_t at = *c().query_value<uint64_t>(
      "SELECT project_revision FROM events WHERE session_id=?1 AND event_type='session.started'", ids[1]);
  // The bound is the revision at which c1 started, so c0 alone remains; an inclusive comparison
  // would return c1 as well.
  EXPECT_EQ(listed("a", 100, at), (std::vector<std::string>{ids[2]}));
  EXPECT_TRUE(listed("nobody", 20).empty());
  for (uint64_t limit : {uint64_t{0}, uint64_t{101}})
    EXPECT_EQ(list_client_sessions(store, P, "a", limit, std::nullopt).error().text,
              "session limit must be 1..100");
  // 2^63 is one more than the largest signed 64-bit integer, so the conversion fails before any
  // query runs.
  EXPECT_EQ(list_client_sessions(store, P, "a", 1, uint64_t{1} << 63).error().text,
            "revision exceeds SQLite integer range");
}

TEST_F(BoundSessionsTest, LookupsUseTheirIndexesWhichTheSchemaCheckTolerates) {
  ASSERT_TRUE(bound({"a", "c1"}));
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail, which names the index in use; the
  // rows are joined so that one search covers the whole plan.
  auto plan = [&](const std::string& sql) {
    std::string text;
    auto rows = c().query("EXPLAIN QUERY PLAN " + sql);
    while (rows && *rows->step()) text += *rows->get_text(3) + "\n";
    return text;
  };
  EXPECT_NE(
      plan("SELECT session_id FROM events WHERE project_id='p' AND event_type IN "
           "('session.started','session.resumed') AND json_extract(payload_json,'$.mcp_binding.client')='a' "
           "AND json_extract(payload_json,'$.mcp_binding.conversation')='c1' AND session_id IS NOT NULL "
           "ORDER BY +project_revision DESC,id DESC LIMIT 1")
          .find("mcp_binding_conversation"),
      std::string::npos);
  // The plus before project_id keeps that column from being used for an index search, which leaves
  // the session id to select the rows.
  EXPECT_NE(plan("SELECT json_extract(payload_json,'$.mcp_binding') FROM events WHERE +project_id='p' AND "
                 "session_id='s' AND event_type IN ('session.started','session.resumed') "
                 "ORDER BY +project_revision DESC,id DESC LIMIT 1")
                .find("event_session"),
            std::string::npos);
  // An empty list means that the indexes named above do not count as departures from the shipped
  // schema.
  auto differences = schema::compare_with_shipped_schema(c(), schema::kSchemaVersion);
  ASSERT_TRUE(differences);
  EXPECT_TRUE(differences->empty());
}

}  // namespace
}  // namespace kiv::store::mcp
