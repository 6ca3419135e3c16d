/*
 * Checks work branches end to end against a real schema held in memory: creation, switching,
 * selector resolution, listing and the status words. The four suite names are aliases of one
 * fixture, so each test starts from its own store with one project whose current line is main.
 * Branches are made and selected through the public calls, while sessions, claims and unusual
 * statuses are put in by plain SQL. Successful writes advance the project revision, which is why a
 * test reads it again before the next call.
 */
#include "store/branch/branches.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/branch/branch_records.hpp"
#include "store/branch/testing/branch_fixture.hpp"

namespace kiv::store::branch {
namespace {

using testing::BranchStore;
using testing::exec_ok;
using testing::id26;

// Both texts are compared whole, so rewording a refusal in the store breaks these cases. The
// limits count bytes, not characters.
constexpr std::string_view kNameMessage =
    "work branch name must contain 1..128 bytes without outer whitespace or control characters; main is the "
    "existing baseline";
constexpr std::string_view kActorMessage =
    "branch mutation requires actor (1..256 bytes) and reason (1..4096 bytes)";

// Only the observation time varies, since it is what gets compared with the clock given to
// create_branch. The commit is forty hex digits, the length of a SHA-1 object id.
core::GitRefBinding binding(int64_t observed_at) {
  return core::GitRefBinding{"feature/x", "refs/heads/feature/x", std::string(40, 'a'), "/repo", observed_at};
}

using BranchCreation = BranchStore;

// The fork point is the revision the caller saw, and the creation itself takes the next one. With
// the project at 0, the branch forks at 0 while its event is recorded at revision 1. The branch's
// own revision is a separate counter that starts at 1.
TEST_F(BranchCreation, ForksAtTheExpectedRevisionWithoutMovingTheCurrentBranch) {
  const uint64_t before = revision();
  auto made = create_branch(store, P, before, request("feature"));
  ASSERT_TRUE(made) << made.error().display();
  const BranchRecord& b = made->value;
  EXPECT_EQ(b.fork_project_revision, before);
  EXPECT_EQ(b.status, "active");
  EXPECT_EQ(b.revision, 1u);
  EXPECT_EQ(made->event.project_revision, before + 1);
  EXPECT_EQ(made->event.branch_id, b.id);
  EXPECT_EQ(made->event.summary, "Created work branch feature");
  EXPECT_EQ(made->event.payload["parent_branch_id"], nullptr);
  EXPECT_EQ(made->event.payload["git_binding"], nullptr);
  EXPECT_EQ(made->event.payload["source_copied"], false);
  EXPECT_EQ(current(), std::nullopt);

  // Reads the branch back from the store, so the record handed to the caller is shown to equal the
  // stored one and to be tied to its creation event.
  auto loaded = load_branch_checked(store, P, b.id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->branch, b);
  EXPECT_EQ(loaded->creation_event_id, made->event.id);
  EXPECT_FALSE(loaded->closure);
}

// Covers both sides of the byte limits: a name of 129 bytes is refused and one of 128 accepted, an
// actor of 257 refused and one of 256 accepted. A refusal must also leave the project revision
// where it was.
TEST_F(BranchCreation, RefusesBadNamesActorsAndReasonsBeforeWriting) {
  struct Case {
    std::string name, actor, reason;
    std::string_view message;  // empty: accepted
  };
  // The actor of three blanks is within 1..256 bytes and still refused, so blanks alone do not
  // count as an actor. "Main" is accepted because the reserved word is matched by exact case.
  const Case cases[] = {
      {"main", "a", "r", kNameMessage},
      {" x", "a", "r", kNameMessage},
      {"a\tb", "a", "r", kNameMessage},
      {std::string(129, 'n'), "a", "r", kNameMessage},
      {"b1", std::string(257, 'a'), "r", kActorMessage},
      {"b2", "   ", "r", kActorMessage},
      {"b3", "a", "", kActorMessage},
      {std::string(128, 'n'), std::string(256, 'a'), std::string(4096, 'r'), ""},
      {"Main", "a", "r", ""},
  };
  for (const Case& k : cases) {
    // Read inside the loop because accepted cases move the revision on; a value taken once before
    // it would be stale for the last case.
    const uint64_t before = revision();
    auto made = create_branch(store, P, before,
                              CreateBranchRequest{std::nullopt, std::nullopt, k.name, k.actor, k.reason});
    if (k.message.empty()) {
      EXPECT_TRUE(made) << k.name.substr(0, 10) << ": " << made.error().display();
    } else {
      // Must stop the test here, because the next line reads an error that exists only on refusal.
      ASSERT_FALSE(made) << k.name;
      EXPECT_EQ(made.error().text, k.message);
      EXPECT_EQ(revision(), before);
    }
  }
}

// The limit includes the present moment: an observation at 1000 is refused when the clock says 999
// and accepted when it says 1000. Fixed clocks keep the outcome independent of the machine's time.
TEST_F(BranchCreation, AcceptsAGitObservationTakenNowButNotOneFromTheFuture) {
  CreateBranchRequest r = request("git");
  r.git_binding = binding(1000);
  auto future = create_branch(store, P, revision(), r, core::fixed_clock(999));
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().text, "Git binding observation is in the future");

  auto made = create_branch(store, P, revision(), r, core::fixed_clock(1000));
  ASSERT_TRUE(made) << made.error().display();
  // The record's Git ref is the binding's first member, not the full "refs/heads/feature/x". The
  // complete binding comes back through load_branch_checked, checked below.
  EXPECT_EQ(made->value.git_ref, "feature/x");
  auto loaded = load_branch_checked(store, P, made->value.id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->git_binding, binding(1000));

  // A new name is needed, since "git" is now taken and the refusal should come from the path
  // alone. The byte 0xff cannot occur in valid UTF-8.
  r.name = "bad-root";
  r.git_binding->repository_root = "/repo/\xff";
  auto bad = create_branch(store, P, revision(), r, core::fixed_clock(1000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "path contains invalid UTF-8 characters");
}

// A name stays taken whatever the status of the branch holding it, whereas a parent has to be
// active. The parent failure is reported as NotFound, with the parent's id in the text.
TEST_F(BranchCreation, RefusesATakenNameAndAParentThatIsNotActive) {
  const std::string old = create("old");
  // Sets the status directly, so the test needs none of the receipts and events of a real closure.
  exec_ok(c(), "UPDATE branches SET status='abandoned' WHERE id=?1", old);
  auto taken = create_branch(store, P, revision(), request("old"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "work branch name already exists in this project");

  auto child = create_branch(store, P, revision(), request("child", old));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(child.error().text, "active branch " + old);

  const std::string parent = create("parent");
  // Uses the name "child" again: the refused attempt above left no branch behind that would hold
  // it.
  auto forked = create_branch(store, P, revision(), request("child", parent));
  ASSERT_TRUE(forked) << forked.error().display();
  EXPECT_EQ(forked->event.payload["parent_branch_id"], parent);
}

// A creation stores, byte for byte, the branch's members with its parent and
// Git binding written as null when it has none.
TEST_F(BranchCreation, ACreationStoresItsPayloadExactly) {
  const std::string parent = create("parent");
  CreateBranchRequest bound = request("bound", parent);
  bound.git_binding = binding(1000);
  // The two requests cover both shapes of the payload: one without parent and binding, where both
  // members are null, and one with both filled in.
  for (const CreateBranchRequest& r : {request("plain"), bound}) {
    SCOPED_TRACE(r.name);
    const uint64_t before = revision();
    auto made = create_branch(store, P, before, r, core::fixed_clock(1000));
    ASSERT_TRUE(made) << made.error().display();
    const core::Json expected{
        {"branch_id", made->value.id},
        {"name", r.name},
        {"parent_branch_id", r.parent_branch_id ? core::Json(*r.parent_branch_id) : core::Json(nullptr)},
        {"fork_project_revision", before},
        {"git_binding", r.git_binding ? *git_ref_binding_to_value(*r.git_binding) : core::Json(nullptr)},
        {"actor", "agent"},
        {"reason", "why"},
        {"source_copied", false},
        {"git_write_performed", false}};
    // Compares the stored text rather than parsed values, so a null member left out, a changed
    // spacing or a different member order would fail here.
    EXPECT_EQ(*c().query_value<std::string>("SELECT payload_json FROM events WHERE id=?1", made->event.id),
              core::json::compact(expected));
  }
}

using BranchSwitching = BranchStore;

// No target stands for the main line. A new project is already on it, so the first switch is
// refused just like switching to the selected branch later on.
TEST_F(BranchSwitching, CountsWhatStaysOnTheLineLeftAndRefusesTheCurrentLine) {
  auto same_main = switch_branch(store, P, revision(), std::nullopt, "agent", "why");
  ASSERT_FALSE(same_main);
  EXPECT_EQ(same_main.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(same_main.error().text, "work branch is already selected");

  const std::string b = create("feature");
  select(b);
  EXPECT_EQ(current(), b);
  // Sets up what the counts must tell apart. Two of the three sessions are active. Of the three
  // claims, 0C1 is active without expiry, 0C2 is marked active but expired at time 1, and 0C3 is
  // released, so one claim counts.
  add_session(id26("0S1"), b, "active");
  add_session(id26("0S2"), b, "active");
  add_session(id26("0S3"), b, "ended");
  add_claim(id26("0C1"), id26("0S1"), b, "active");
  add_work(id26("0W2"), "W-2", "ready");
  add_claim(id26("0C2"), id26("0S2"), b, "active", 1, std::nullopt, id26("0W2"));  // expired long ago
  add_claim(id26("0C3"), id26("0S2"), b, "released", std::nullopt, 5);

  auto again = switch_branch(store, P, revision(), b, "agent", "why");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "work branch is already selected");

  auto back = switch_branch(store, P, revision(), std::nullopt, "agent", "why");
  ASSERT_TRUE(back) << back.error().display();
  // Leaving the branch for main gives previous b, current none, two sessions and one claim. Expiry
  // therefore matters to the claim count as well as the status column.
  EXPECT_EQ(back->value, (BranchSwitch{b, std::nullopt, 2, 1}));
  EXPECT_EQ(back->event.branch_id, std::nullopt);
  EXPECT_EQ(core::json::compact(back->event.payload["selection"]),
            R"({"current_branch_id":null,"previous_branch_id":")" + b +
                R"(","retained_active_claims":1,"retained_active_sessions":2})");
  EXPECT_EQ(current(), std::nullopt);
  // Leaving a line neither ends nor moves its sessions: both are still active on the branch.
  EXPECT_EQ(
      *c().query_value<int64_t>("SELECT count(*) FROM sessions WHERE status='active' AND branch_id=?1", b),
      2);
}

// A branch that exists but is no longer active is reported as NotFound, not as an invalid
// transition.
TEST_F(BranchSwitching, RefusesAClosedBranch) {
  const std::string b = create("done");
  exec_ok(c(), "UPDATE branches SET status='merged' WHERE id=?1", b);
  auto switched = switch_branch(store, P, revision(), b, "agent", "why");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(switched.error().text, "active branch " + b);
}

using BranchResolution = BranchStore;

TEST_F(BranchResolution, ResolvesNamesIdsAndTheMainLine) {
  const std::string a = create("alpha");
  const std::string spaced = create("x y");
  // A successful result holding no id means the main line; an unknown selector is an error
  // instead, so callers must test the result before the optional inside it.
  EXPECT_EQ(*resolve_branch(store, P, "main"), std::nullopt);
  EXPECT_EQ(*resolve_branch(store, P, "alpha"), a);
  EXPECT_EQ(*resolve_branch(store, P, a), a);
  EXPECT_EQ(*resolve_branch(store, P, "x y"), spaced);

  // The project is looked up even for "main", which needs no branch row.
  auto missing_project = resolve_branch(store, id26("0NOPE"), "main");
  ASSERT_FALSE(missing_project);
  EXPECT_EQ(missing_project.error().text, "project " + id26("0NOPE"));
  // Selectors are matched as given. "Main" is not the main line, and " alpha" is not trimmed,
  // which is why its message shows two spaces. Blanks alone get an error of their own.
  EXPECT_EQ(resolve_branch(store, P, "Main").error().text, "work branch Main");
  EXPECT_EQ(resolve_branch(store, P, "   ").error().text, "branch selector is empty");
  EXPECT_EQ(resolve_branch(store, P, " alpha").error().text, "work branch  alpha");

  // A branch named like another branch's id makes that selector ambiguous.
  create(a);
  // The selector now matches one branch by id and another by name. It is refused rather than given
  // a precedence, although the same selector resolved earlier in this test.
  EXPECT_EQ(resolve_branch(store, P, a).error().text,
            "branch ID conflicts with another branch name; use an unambiguous name");
}

using BranchListing = BranchStore;

TEST_F(BranchListing, PagesByNameAndRefusesBadArguments) {
  // One bad argument per row: limits just outside 1..1000, a negative offset, and a status in the
  // wrong case. Each is refused instead of being clamped or ignored.
  for (auto [status, offset, limit] :
       {std::tuple<std::optional<std::string>, int64_t, int64_t>{std::nullopt, 0, 0},
        {std::nullopt, 0, 1001},
        {std::nullopt, -1, 10},
        {"Active", 0, 10}}) {
    auto page = list_branches(store, P, status, offset, limit);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text, "branch list needs a valid status, offset and limit of 1..1000");
  }
  // Created out of alphabetical order, so the expected a, b, c cannot come from insertion order.
  const std::string c1 = create("c");
  const std::string a1 = create("a");
  const std::string b1 = create("b");
  select(b1);
  auto first = list_branches(store, P, std::nullopt, 0, 2);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->branches.size(), 2u);
  EXPECT_EQ(first->branches[0].id, a1);
  EXPECT_EQ(first->branches[1].id, b1);
  EXPECT_EQ(first->total, 3u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->current_branch_id, b1);
  EXPECT_EQ(first->project_revision, revision());

  // With three branches and a limit of 2, the page at offset 2 holds one row; 2 + 1 reaches the
  // total of 3, so nothing more follows.
  auto second = list_branches(store, P, std::nullopt, 2, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->branches.size(), 1u);
  EXPECT_EQ(second->branches[0].id, c1);
  EXPECT_FALSE(second->has_more);

  // An offset beyond the end is a valid request: the page is empty but still reports the total.
  auto past = list_branches(store, P, std::nullopt, 10, 2);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->branches.empty());
  EXPECT_EQ(past->total, 3u);
  EXPECT_FALSE(past->has_more);

  // The total counts rows passing the filter, not all branches of the project, hence 0 here and
  // not 3.
  auto merged = list_branches(store, P, "merged", 0, 10);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->total, 0u);
}

// The status words are the ones the branches table keeps and the listing filters by; any other spelling
// is none of them.
TEST_F(BranchListing, FiltersByEachStatusWordTheTableKeeps) {
  const std::string b = create("b");
  // Moves a single row through the statuses by SQL, which ties together the enum, its word, what
  // the table accepts and what the listing filters by.
  for (const BranchStatus status : {BranchStatus::Merged, BranchStatus::Abandoned, BranchStatus::Active}) {
    const std::string_view word = branch_word(status);
    exec_ok(c(), "UPDATE branches SET status=?1 WHERE id=?2", word, b);
    auto page = list_branches(store, P, std::string(word), 0, 10);
    ASSERT_TRUE(page) << word;
    ASSERT_EQ(page->branches.size(), 1u) << word;
    EXPECT_TRUE(branch_is(page->branches[0].status, status)) << word;
  }
  // The table itself rejects a word outside the set, so even direct SQL cannot store it.
  EXPECT_FALSE(c().execute("UPDATE branches SET status='closed' WHERE id=?1", b));
  for (const std::string_view other : {"Active", "closed", ""}) {
    EXPECT_FALSE(core::codec::enum_from_name<BranchStatus>(other)) << other;
    EXPECT_FALSE(branch_is(other, BranchStatus::Active)) << other;
  }
  // Closing a branch writes these words into the status column, so each outcome must map to a word
  // the table keeps.
  EXPECT_EQ(branch_word(closed_status(core::branch::BranchCloseOutcome::Merged)), "merged");
  EXPECT_EQ(branch_word(closed_status(core::branch::BranchCloseOutcome::Abandoned)), "abandoned");
}

}  // namespace
}  // namespace kiv::store::branch
