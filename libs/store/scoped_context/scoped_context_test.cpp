/*
 * Checks how references resolve through a scoped read when two workstreams, A and B, share one
 * project and own different work items. Tests write the sessions, branches and edges they need
 * first, then open a read as one workstream and look at what it can resolve. The refusals matter
 * as much as the hits: a hidden object must give the same message as one that does not exist,
 * while ambiguous, blank or disagreeing references keep errors of their own.
 */
#include "store/scoped_context/scoped_context.hpp"

#include <gtest/gtest.h>

#include "store/opening/store_open.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::scoped_context {
namespace {

using workstream::testing::exec_ok;
using workstream::testing::id26;
using workstream::testing::workstream_message;

class ScopedContextTest : public workstream::testing::WorkstreamStore {
 protected:
  // W1 (w1) and W3 (whose key is W1's id) in A, W2 (w2) in B.
  void SetUp() override {
    WorkstreamStore::SetUp();
    add_work(W1, "w1");
    add_work(W2, "w2");
    // Giving W3 the id of W1 as its key makes the string W1 match two items of A, one by id and
    // one by key. The ambiguity and dependency tests rest on this overlap.
    add_work(W3, W1);
    auto r = declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, B}, {W3, A}});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // ownership it assumes.
    ASSERT_TRUE(r) << r.error().display();
  }
  // Opens a read whose permission lists a single workstream, so what the other one owns is out of
  // scope.
  ScopedRead open(const std::string& workstream) {
    scoped_read::ReadPermission permission{P, "tester", {{workstream, 1, true, false, false}}};
    auto read = scoped_read::open_scoped_read(store, P, permission, {}, opening::memory_copy_limit());
    EXPECT_TRUE(read) << read.error().display();
    return std::move(*read);
  }
  // Inserts a required depends_on edge between two work items given by key. Nothing here looks up
  // the target, so a test can point an edge at a key that no item holds.
  void add_edge(const std::string& id, const std::string& from, const std::string& to) {
    exec_ok(
        c(),
        "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
        "source_ref_json,source_revision,revision) VALUES(?1,?2,'work_item',?3,'depends_on','work_item',?4,1,"
        "?5,?6,1,1)",
        id, P, from, to, S,
        R"({"source_id":")" + S +
            R"(","locator":"work.yaml","source_revision":1,"source_fingerprint":"f","pointer":null,)"
            R"("start_line":null,"end_line":null,"section_fingerprint":null})");
  }
  const std::string W3 = id26("0W3");
};

TEST_F(ScopedContextTest, ReferencesResolveOnlyInsideTheScope) {
  ScopedRead a = open(A);
  // W1 is the id of one item and the key of another, and A sees both, so the lookup refuses to
  // choose between them.
  auto ambiguous = find_visible_object(a, "work_items", W1);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(ambiguous.error().text, "ambiguous visible object reference");
  auto by_key = resolve_visible_work(a, "w1");
  ASSERT_TRUE(by_key) << by_key.error().display();
  EXPECT_EQ(by_key->record.meta.id, W1);

  ScopedRead b = open(B);
  // The selectors are a hidden item's key, a hidden item's id and a key nobody holds. All three
  // must read alike, or B could tell that w1 exists.
  for (const std::string& key : {std::string("w1"), W1, std::string("nowhere")}) {
    auto hidden = resolve_visible_work(b, key);
    ASSERT_FALSE(hidden) << key;
    EXPECT_EQ(workstream_message(hidden.error()), "workstream access denied") << key;
  }
  auto listed = list_visible_work_items(b);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().record.meta.id, W2);
  // The id is visible to B, so the refusal comes from the kind: an unsupported one is denied like
  // a hidden object, not reported as bad input.
  auto not_a_kind = find_visible_object(b, "claims", W2);
  ASSERT_FALSE(not_a_kind);
  EXPECT_EQ(workstream_message(not_a_kind.error()), "workstream access denied");

  auto owner = resolve_owned_work(b, "w2");
  ASSERT_TRUE(owner) << owner.error().display();
  EXPECT_EQ(owner->workstream_id, B);
  auto source = catalog_source(b);
  ASSERT_TRUE(source) << source.error().display();
  ASSERT_TRUE(*source);
  EXPECT_EQ((*source)->id, S);
  EXPECT_EQ(catalog_is_not_legacy(b), true);
}

TEST_F(ScopedContextTest, SessionsMustStillAgreeWithTheirWork) {
  const std::string agreeing = id26("0S1");
  const std::string other_work = id26("0S2");
  const std::string stale = id26("0S3");
  add_session(agreeing, W1);
  add_session(other_work, W1);
  add_session(stale, W1);
  // All three sessions are on W1, but only the first binding matches that: it names W1 at
  // ownership revision 2. The second names W3 instead, and the third names W1 at revision 1, from
  // before the current ownership.
  exec_ok(
      c(),
      "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
      "authority_version) VALUES(?1,?2,?3,?4,2,1),(?1,?5,?6,?4,2,1),(?1,?7,?3,?4,1,1)",
      P, agreeing, W1, A, other_work, W3, stale);
  ScopedRead a = open(A);
  auto ok = resolve_visible_session(a, agreeing);
  ASSERT_TRUE(ok) << ok.error().display();
  for (const std::string& id : {other_work, stale}) {
    auto refused = resolve_visible_session(a, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(workstream_message(refused.error()), "workstream, work and session bindings do not agree");
  }
  // B gets the denial and not the binding mismatch, because the session itself is outside its
  // scope.
  ScopedRead b = open(B);
  auto invisible = resolve_visible_session(b, agreeing);
  ASSERT_FALSE(invisible);
  EXPECT_EQ(workstream_message(invisible.error()), "workstream access denied");
}

TEST_F(ScopedContextTest, BranchesAreSeenThroughTheSessionsOfTheScope) {
  const std::string seen = id26("0B1");
  const std::string unseen = id26("0B2");
  const std::string session = id26("0S1");
  // Both branches exist and are active; they differ only in that a session of A is on feat-a and
  // none is on feat-b.
  exec_ok(c(),
          "INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
          "VALUES(?1,?2,'feat-a',0,'active',1),(?3,?2,'feat-b',0,'active',1)",
          seen, P, unseen);
  exec_ok(
      c(),
      "INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,started_at,"
      "start_project_revision,revision) VALUES(?1,?2,?3,?4,'agent','p','m','active',0,0,1)",
      session, P, W1, seen);
  // This binding places the session in A, and through it the branch becomes visible there.
  exec_ok(
      c(),
      "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
      "authority_version) VALUES(?1,?2,?3,?4,2,1)",
      P, session, W1, A);
  ScopedRead a = open(A);
  struct Case {
    std::string selector;
    std::optional<std::string> branch;
  };
  // A branch name and its id both resolve to the id, while main resolves to no branch at all.
  for (const Case& k : {Case{"main", std::nullopt}, Case{"feat-a", seen}, Case{seen, seen}}) {
    auto branch = resolve_visible_branch(a, k.selector);
    ASSERT_TRUE(branch) << k.selector << ": " << branch.error().display();
    EXPECT_EQ(*branch, k.branch) << k.selector;
  }
  for (const std::string& selector : {std::string("feat-b"), unseen, std::string("nowhere")}) {
    auto denied = resolve_visible_branch(a, selector);
    ASSERT_FALSE(denied) << selector;
    EXPECT_EQ(workstream_message(denied.error()), "workstream access denied") << selector;
  }
  // A selector of one space counts as empty and is reported as invalid input, since that reveals
  // nothing about hidden branches.
  auto empty = resolve_visible_branch(a, " ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().text, "branch selector is empty");
}

TEST_F(ScopedContextTest, DependenciesOutsideTheScopeAreListedAsHidden) {
  add_edge(id26("0ED1"), "w1", "w2");
  add_edge(id26("0ED2"), "w1", "ghost");
  // The target string is both W3's key and W1's id. Dependencies match by key, so the node found
  // must be W3 and not the item the edge starts from.
  add_edge(id26("0ED3"), "w1", W1);
  ScopedRead a = open(A);
  auto deps = resolve_work_dependencies(a, "w1", true);
  ASSERT_TRUE(deps) << deps.error().display();
  ASSERT_EQ(deps->graph.nodes.size(), 1u);
  EXPECT_EQ(deps->graph.nodes[0].record.meta.id, W3);
  ASSERT_EQ(deps->graph.edges.size(), 1u);
  EXPECT_EQ(deps->graph.edges[0].edge.id, id26("0ED3"));
  // The target in B and the one nobody holds are listed alike, with the edge id and from key but
  // not the target. Both share the from key w1, so the edge id decides their order.
  EXPECT_EQ(deps->hidden, (std::vector<HiddenDependency>{{id26("0ED1"), "w1"}, {id26("0ED2"), "w1"}}));
}

}  // namespace
}  // namespace kiv::store::scoped_context
