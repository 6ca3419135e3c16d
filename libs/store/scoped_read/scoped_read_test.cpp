/*
 * Tests scoped reads at two levels. Some tests build the visibility tables directly on a copy and
 * compare the visible ids of each kind; others go through the two openers and check which
 * workstream is chosen or why a request is refused. Rows are written to the fixture's store first
 * and copied afterwards, because a copy does not follow later writes. The last two tests cover
 * side effects: the store file stays unchanged, and a snapshot the caller holds is used without
 * another copy.
 */
#include "store/scoped_read/scoped_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/workstream/workstream_rules.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/scoped_read/visibility.hpp"
#include "store/workstream/catalog_reads.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::scoped_read {
namespace {

using workstream::testing::exec_ok;
using workstream::testing::id26;
using workstream::testing::workstream_message;

// The helpers insert raw rows, so a test sets the exact ids, revisions and payloads that
// visibility is derived from. They write through c() and must run before the copy that should
// contain the rows.
class ScopedReadTest : public workstream::testing::WorkstreamStore {
 protected:
  // The id also serves as the external key. `scope` is JSON text placed unquoted in the payload,
  // so ["w1"] becomes {"scope":["w1"]}; a plain word would give invalid JSON.
  void add_plan(const std::string& id, const std::string& scope) {
    exec_ok(c(),
            "INSERT INTO plans(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
            "payload_json,updated_at,status) VALUES(?1,?2,?1,?3,'{}',1,1,?4,0,'active')",
            id, P, S, "{\"scope\":" + scope + "}");
  }
  // An absent work item or session is stored as NULL. The revision matters for work that has
  // moved: it decides which side of the move the event falls on.
  void add_event(const std::string& id, const char* type, std::optional<std::string> work,
                 std::optional<std::string> session, int64_t revision, const std::string& payload = "{}") {
    exec_ok(c(),
            "INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,payload_json,"
            "project_revision,created_at) VALUES(?1,?2,?3,?4,?5,'normal',?6,?7,0)",
            id, P, work, session, std::string(type), payload, revision);
  }
  // Adds the session and its binding together. The binding has ownership revision 2 and authority
  // version 1, whatever the store's ownership rows say.
  void bind_session(const std::string& session, const std::string& work, const std::string& workstream) {
    add_session(session, work);
    exec_ok(
        c(),
        "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
        "authority_version) VALUES(?1,?2,?3,?4,2,1)",
        P, session, work, workstream);
  }
  // The visible ids of one kind, comma-separated in id order, on a fresh copy built for `workstream`.
  std::string visible(opening::StoreHandle& copy, const char* kind) {
    // The inner query sorts the ids so that the joined text can be compared directly. With no rows
    // group_concat gives NULL, hence the optional, and the helper returns an empty string.
    auto ids = copy.connection.query_value<std::optional<std::string>>(
        "SELECT group_concat(id) FROM (SELECT id FROM temp.kiv_read_visibility WHERE kind=?1 ORDER BY id)",
        std::string(kind));
    EXPECT_TRUE(ids) << ids.error().display();
    return ids && *ids ? **ids : "";
  }
  // Builds visibility without a grant or a request, so a failure here points at the visibility
  // rules and not at the opening checks.
  opening::StoreHandle copy_for(const std::string& workstream_id) {
    auto copy = opening::snapshot_into_memory(store, opening::memory_copy_limit());
    EXPECT_TRUE(copy);
    auto catalog = workstream::load_workstream_catalog(c(), P);
    EXPECT_TRUE(catalog) << catalog.error().display();
    // The result points into `catalog`, which must therefore stay alive until build_visibility has
    // returned.
    auto found = core::workstream::find_workstream(*catalog, workstream_id);
    EXPECT_TRUE(found);
    auto built = build_visibility(*copy, P, **found);
    EXPECT_TRUE(built) << built.error().display();
    return std::move(*copy);
  }
  // The version must equal the workstream's current authority version, otherwise the grant is
  // stale and opening fails.
  ReadPermission grant(std::vector<std::string> workstreams, uint64_t version = 1) {
    ReadPermission p{P, std::string(kLocalProjectOwner), {}};
    for (const std::string& w : workstreams) p.scopes.push_back({w, version, true, false, false});
    return p;
  }
};

// The plan with an empty scope and the event without work or session are visible here, though a
// read of one of two workstreams hides such a plan.
TEST_F(ScopedReadTest, LegacyProjectSeesEverything) {
  add_work(W1, "w1");
  ASSERT_TRUE(schema::create_legacy_catalog(c(), P));
  add_plan(id26("0PL1"), "[]");
  add_event(id26("0E1"), "work.note", std::nullopt, std::nullopt, 1);
  exec_ok(c(), "INSERT INTO search_state(project_id,project_revision,policy_version) VALUES(?1,1,8)", P);
  auto copy = copy_for(schema::legacy_workstream_id(P));
  EXPECT_EQ(visible(copy, "work_items"), W1);
  EXPECT_EQ(visible(copy, "plans"), id26("0PL1"));
  EXPECT_EQ(visible(copy, "events"), id26("0E1"));
  EXPECT_EQ(visible(copy, "sources"), S);
  // The view starts with an empty search state, while the row in the fixture's store remains, as
  // the next line checks.
  EXPECT_EQ(*copy.connection.template query_value<int64_t>("SELECT count(*) FROM search_state"), 0);
  EXPECT_EQ(*c().template query_value<int64_t>("SELECT count(*) FROM search_state"), 1);
}

// Sets up one plan, event or edge per visibility rule, then checks the view of A and the view of B
// on separate copies.
TEST_F(ScopedReadTest, WorkstreamSeesItsScopeAndTheHistoryAttributedToIt) {
  declare_two();
  // Of the four plans, ["*"] is visible to both workstreams and ["w1"] to A, the owner of w1. An
  // empty scope is visible to neither, and ["*","zz"] shows that the wildcard loses its effect
  // beside another key.
  add_plan(id26("0PL1"), R"(["*"])");
  add_plan(id26("0PL2"), "[]");
  add_plan(id26("0PL3"), R"(["*","zz"])");
  add_plan(id26("0PL4"), R"(["w1"])");
  // W1 came from B into A at revision 10.
  add_event(id26("0E1"), "work.note", W1, std::nullopt, 5);
  // The payload records the move at revision 10. The event of W1 at revision 5 therefore belongs
  // to B and the one at revision 12 to A. The move event itself names no work item and appears in
  // neither view.
  add_event(id26("0E2"), "source.projected", std::nullopt, std::nullopt, 10,
            R"({"workstream_moves":[{"work_item_id":")" + W1 + R"(","from":")" + B + R"(","to":")" + A +
                R"(","expected_ownership_revision":1}]})");
  add_event(id26("0E3"), "work.note", W1, std::nullopt, 12);
  bind_session(id26("0S1"), W1, A);
  // The event and the session's binding both name W1, so the event goes to A, the bound
  // workstream.
  add_event(id26("0E4"), "session.note", W1, id26("0S1"), 13);
  add_event(id26("0E5"), "session.note", W2, id26("0S1"), 14);  // binding names other work: nobody's
  // Has neither work nor session of its own. It is attributed through source_event_id to the
  // session note above, and so A sees it.
  add_event(id26("0E6"), "artifact.recorded", std::nullopt, std::nullopt, 15,
            R"({"source_event_id":")" + id26("0E4") + R"("})");
  // The first edge joins w1 to w2 and is hidden from A, because one end is outside its scope. The
  // second joins w1 to the plan scoped to w1, and A sees both ends.
  exec_ok(
      c(),
      "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,source_id,source_ref_json,"
      "source_revision,revision) VALUES(?1,?2,'work_item','w1','depends_on','work_item','w2',?3,'{}',1,1),"
      "(?4,?2,'work_item','w1','implements','plan',?5,?3,'{}',1,1)",
      id26("0ED1"), P, S, id26("0ED2"), id26("0PL4"));

  auto a = copy_for(A);
  EXPECT_EQ(visible(a, "work_items"), W1);
  EXPECT_EQ(visible(a, "plans"), id26("0PL1") + "," + id26("0PL4"));
  EXPECT_EQ(visible(a, "events"), id26("0E3") + "," + id26("0E4") + "," + id26("0E6"));
  EXPECT_EQ(visible(a, "sessions"), id26("0S1"));
  EXPECT_EQ(visible(a, "edges"), id26("0ED2"));
  // The source row exists, and the legacy view shows it, but a workstream view does not.
  EXPECT_EQ(visible(a, "sources"), "");

  auto b = copy_for(B);
  EXPECT_EQ(visible(b, "work_items"), W2);
  EXPECT_EQ(visible(b, "plans"), id26("0PL1"));
  // B keeps the history of W1 from before the move, although W1 itself is no longer among its work
  // items.
  EXPECT_EQ(visible(b, "events"), id26("0E1"));

  EXPECT_TRUE(is_visible(a.connection, "events", id26("0E3")));
  // For a hidden row is_visible returns an access error, not a false value, so callers can pass it
  // straight on.
  auto hidden = is_visible(a.connection, "events", id26("0E1"));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(workstream_message(hidden.error()), "workstream access denied");
}

// Goes from an ambiguous request through the denials to the ways a single workstream is settled.
TEST_F(ScopedReadTest, OpeningChoosesOneAuthorisedWorkstream) {
  declare_two();
  const ScopedReadRequest none;
  // Two readable workstreams and an empty request leave nothing to choose by.
  auto two = open_scoped_read(store, P, grant({A, B}), none, opening::memory_copy_limit());
  ASSERT_FALSE(two);
  EXPECT_EQ(workstream_message(two.error()), "an explicit workstream is required");

  auto one = open_scoped_read(store, P, grant({A}), none, opening::memory_copy_limit());
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->workstream.id, A);
  // Recomputing the digest from its parts pins the principal and the authority version as inputs.
  EXPECT_EQ(one->scope_digest, scope_binding_digest(P, "local-project-owner", A, 1));
  EXPECT_EQ(one->scope_digest.size(), 64u);
  EXPECT_TRUE(is_visible(one->store.connection, "work_items", W1));

  // The scopes are the valid ones for A; the project id alone is wrong.
  ReadPermission elsewhere = grant({A});
  elsewhere.project_id = id26("0Q");
  ScopedReadRequest unknown_work;
  // This request is run with a grant for both workstreams, so its denial can come only from the
  // unknown key.
  unknown_work.work = "nope";
  ScopedReadRequest foreign_work;
  foreign_work.work = "w2";
  ScopedReadRequest unknown_session;
  unknown_session.session = id26("0S9");
  const struct {
    const char* name;
    ReadPermission permission;
    ScopedReadRequest request;
  } denied[] = {
      {"other project", elsewhere, none},
      {"unknown work", grant({A, B}), unknown_work},
      {"work of an unreadable workstream", grant({A}), foreign_work},
      {"unknown session", grant({A, B}), unknown_session},
  };
  // All four cases must give the same message, so the answer does not reveal whether the named
  // work or session exists.
  for (const auto& d : denied) {
    auto r = open_scoped_read(store, P, d.permission, d.request, opening::memory_copy_limit());
    ASSERT_FALSE(r) << d.name;
    EXPECT_EQ(workstream_message(r.error()), "workstream access denied") << d.name;
  }

  ScopedReadRequest by_work;
  // The grant covers A and B, and the owner of w2 decides for B without an explicit workstream.
  by_work.work = "w2";
  auto owned = open_scoped_read(store, P, grant({A, B}), by_work, opening::memory_copy_limit());
  ASSERT_TRUE(owned) << owned.error().display();
  EXPECT_EQ(owned->workstream.id, B);

  // A session bound to work w1 cannot read through work w2.
  bind_session(id26("0S1"), W1, A);
  // Both workstreams are readable under this grant, so the request passes each authorisation and
  // fails on the comparison of the two bindings.
  ScopedReadRequest crossed = by_work;
  crossed.session = id26("0S1");
  auto mismatch = open_scoped_read(store, P, grant({A, B}), crossed, opening::memory_copy_limit());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(workstream_message(mismatch.error()), "workstream, work and session bindings do not agree");

  // A new authority version changes the digest; the old grant goes stale.
  ASSERT_TRUE(declare({ws(A, "alpha", core::workstream::WorkstreamState::Active, 2), ws(B, "beta")},
                      {{W1, A}, {W2, B}}));
  // The grant still says version 1 while A is now at version 2.
  auto stale = open_scoped_read(store, P, grant({A}), none, opening::memory_copy_limit());
  ASSERT_FALSE(stale);
  auto renewed = open_scoped_read(store, P, grant({A}, 2), none, opening::memory_copy_limit());
  ASSERT_TRUE(renewed) << renewed.error().display();
  // Project, principal and workstream are the same in both reads, so the difference comes from the
  // authority version.
  EXPECT_NE(renewed->scope_digest, one->scope_digest);

  // A work item without an ownership row.
  exec_ok(c(), "DELETE FROM workstream_ownership WHERE work_item_id=?1", W2);
  // Work w2 still exists, so this is not the denial for unknown work but NotFound for its
  // ownership.
  auto unowned = open_scoped_read(store, P, grant({A, B}), by_work, opening::memory_copy_limit());
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(unowned.error().text, "workstream ownership");
}

// Tries refused and successful openings on a real file, then compares the file's bytes and
// modification time with those taken at the start.
TEST_F(ScopedReadTest, TheStoreFileIsNeverTouched) {
  declare_two();
  auto dir = platform::PrivateTempDir::create("kiv-scoped-");
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "state.db";
  ASSERT_TRUE(opening::export_database_snapshot(store, file));
  auto live = opening::open_for_read(file);
  ASSERT_TRUE(live) << live.error().display();

  auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The `struct` keyword is needed because `stat` is also the name of a function.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string content = bytes();

  // A handle on a file is refused by build_visibility itself, not just by the openers.
  auto refused = build_visibility(*live, P, ws(A, "alpha"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "semantic preview requires an in-memory store");
  // A handle from open_for_read is neither a read in place nor an in-memory store, so it cannot
  // take a view without a copy.
  auto in_place = open_scoped_read_on_snapshot(*live, P, grant({A}), {});
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().kind, core::ErrorKind::RuleViolation);
  auto read = open_scoped_read(*live, P, grant({A}), {}, opening::memory_copy_limit());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(is_visible(read->store.connection, "work_items", W1));
  // Temporary tables belong to one connection, so this asks `live` itself: the view must exist in
  // the copy alone.
  auto temp = live->connection.query_value<int64_t>(
      "SELECT count(*) FROM temp.sqlite_master WHERE name='kiv_read_visibility'");
  ASSERT_TRUE(temp);
  EXPECT_EQ(*temp, 0);

  // A read in place takes the scope in temporary tables only, with no copy
  // and so no size limit, and sees what the copy sees.
  live->close();
  auto held = opening::open_read_in_place(file);
  ASSERT_TRUE(held) << held.error().display();
  auto scoped = open_scoped_read_on_snapshot(*held, P, grant({A}), {});
  ASSERT_TRUE(scoped) << scoped.error().display();
  // The read refers to the caller's own handle, which must therefore outlive it.
  EXPECT_EQ(&scoped->store, &*held);
  EXPECT_TRUE(is_visible(held->connection, "work_items", W1));
  EXPECT_FALSE(is_visible(held->connection, "work_items", W2));
  // The file was exported from the fixture's store, so a copy of that store must show the same ids
  // as the read in place for each kind compared.
  opening::StoreHandle copy = copy_for(A);
  for (const char* kind : {"work_items", "sessions", "goals", "plans", "events", "edges"})
    EXPECT_EQ(visible(*held, kind), visible(copy, kind)) << kind;
  // The connection still refuses writes to the database after the view has been filled.
  EXPECT_EQ(*held->connection.query_value<int64_t>("PRAGMA query_only"), 1);
  // Closed before the final comparison, so that anything written on closing would be noticed too.
  held->close();

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Equal bytes alone would miss a rewrite with the same content, so the modification time is
  // compared as well, down to nanoseconds.
  EXPECT_EQ(bytes(), content);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ScopedReadTest, OpenedOnTheCallersSnapshotWithoutACopy) {
  declare_two();
  auto snapshot = opening::snapshot_into_memory(store, opening::memory_copy_limit());
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  // A copy is held to what memory may take; the snapshot already held is not
  // copied again, so it has no limit.
  auto small = open_scoped_read(*snapshot, P, grant({A}), {}, 4096);
  // The limit of 4096 bytes is too small for this store, and the error can be recognised as a size
  // problem by its own predicate.
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, core::ErrorKind::Storage);
  EXPECT_TRUE(opening::is_too_large_for_memory(small.error())) << small.error().text;

  // Read after the refused copy above, so the comparison below covers the opening on the snapshot
  // and nothing else.
  const uint64_t copies = opening::snapshot_copies_made();
  auto read = open_scoped_read_on_snapshot(*snapshot, P, grant({A}), {});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(opening::snapshot_copies_made(), copies);
  // An empty own_copy tells that the caller owns the handle and must keep it alive.
  EXPECT_FALSE(read->own_copy);
  EXPECT_EQ(&read->store, &*snapshot);
  // The visibility tables are now on the caller's own connection, where they hold A's view.
  EXPECT_TRUE(is_visible(snapshot->connection, "work_items", W1));
  EXPECT_FALSE(is_visible(snapshot->connection, "work_items", W2));
  // The snapshot's own reads still see the whole project.
  EXPECT_EQ(*snapshot->connection.query_value<int64_t>("SELECT count(*) FROM work_items"), 2);
  // One view per snapshot.
  EXPECT_FALSE(open_scoped_read_on_snapshot(*snapshot, P, grant({B}), {}));
}

}  // namespace
}  // namespace kiv::store::scoped_read
