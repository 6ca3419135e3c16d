/*
 * Checks how work, session and goals are selected, using an in-memory store that each test fills
 * and then changes step by step. The Selection tests mostly call select_work without a boundary;
 * WorkstreamBoundary opens one and passes it in. Many steps build on the state left by the step
 * before, so moving one can change what a later one proves. Errors are compared by their full
 * display text or code, which makes the wording part of what is tested.
 */
#include "context/selection/work_selection.hpp"

#include <gtest/gtest.h>

#include "context/testing/fake_context_reads.hpp"
#include "context/testing/project_ids.hpp"

namespace kiv::context::selection {
namespace {

using core::WorkStatus;
using testing::make_session;
using testing::make_source;
using testing::make_work_item;

using testing::kProject;
// IDs and external keys differ on purpose of the lookups: kW1 is the ID of "W-1", and using one
// for the other changes the result.
constexpr const char* kW1 = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
constexpr const char* kW2 = "01HZX3V8K9Q2M4N6P7R8S9T0W2";
constexpr const char* kW10 = "01HZX3V8K9Q2M4N6P7R8S9T0WA";
constexpr const char* kSession = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
constexpr const char* kBranch = "01HZX3V8K9Q2M4N6P7R8S9T0B1";

// Holds three Ready work items, none of them current, and no session. The tests address them by
// index: 0 is W-1, 1 is W-10 and 2 is W-2.
class Selection : public ::testing::Test {
 protected:
  testing::FakeContextReads store;
  values::SourceRecord ledger = make_source("01HZX3V8K9Q2M4N6P7R8S9T0L1", "ledger");

  void SetUp() override {
    store.project = {kProject, "demo", "Demo", "/p", std::nullopt, 5};
    store.work_items = {make_work_item(kW1, "W-1", WorkStatus::Ready, ledger, 5),
                        make_work_item(kW10, "W-10", WorkStatus::Ready, ledger, 5),
                        make_work_item(kW2, "W-2", WorkStatus::Ready, ledger, 5)};
  }
  // Passes a null boundary, so the reads go straight to the store.
  core::Result<WorkSelection> select(const request::ContextRequest& r,
                                     std::optional<std::string> branch = std::nullopt) {
    return select_work(store, store.project, branch, r, nullptr);
  }
};

TEST_F(Selection, DetachedRequestIsCheckedBeforeAnyRead) {
  request::ContextRequest r;
  r.detached = true;
  r.work_item_key = "W-1";
  r.session_id = kSession;
  EXPECT_EQ(select(r).error().display(),
            "invalid input: detached context requires explicit work and no session ID");
  // The count of store reads is still zero, which shows that the request was refused before any
  // lookup.
  EXPECT_EQ(store.reads, 0);
  r.session_id.reset();
  EXPECT_EQ(select(r)->basis, SelectionBasis::ExplicitWorkDetachedSession);
  // A missing key wins over `detached`: the basis tells that the work is missing, not that the
  // session is detached.
  r.work_item_key = "W-404";
  EXPECT_EQ(select(r)->basis, SelectionBasis::ExplicitWorkMissing);
}

TEST_F(Selection, ExplicitWork) {
  request::ContextRequest r;
  r.work_item_key = "W-1";
  auto s = select(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->basis, SelectionBasis::ExplicitWork);
  // No session is stored, so the search for an active one finds nothing and the selection still
  // succeeds.
  EXPECT_FALSE(s->session);
  // An id is not an external key outside a workstream boundary.
  r.work_item_key = kW1;
  EXPECT_EQ(select(r)->basis, SelectionBasis::ExplicitWorkMissing);
}

TEST_F(Selection, CurrentWorkFromSources) {
  request::ContextRequest r;
  // Ready items do not count as current, so nothing is selected.
  EXPECT_EQ(select(r)->basis, SelectionBasis::None);
  for (auto& w : store.work_items) w.item.status = WorkStatus::InProgress;
  // Claimed counts as current just like InProgress, so W-10 stays in the list of the error below.
  store.work_items[1].item.status = WorkStatus::Claimed;
  EXPECT_EQ(select(r).error().display(),
            "invalid input: multiple current work items; specify --work: W-1, W-10, W-2");
  // With W-1 and W-10 back at Ready, W-2 at index 2 is the one current item left.
  store.work_items[0].item.status = WorkStatus::Ready;
  store.work_items[1].item.status = WorkStatus::Ready;
  auto s = select(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->basis, SelectionBasis::SourceCurrent);
  EXPECT_EQ(s->work->item.meta.external_key, "W-2");
}

TEST_F(Selection, NamedSession) {
  store.sessions = {make_session(kSession, kProject, std::nullopt, "Agent")};
  request::ContextRequest r;
  r.session_id = kSession;
  auto s = select(r);
  ASSERT_TRUE(s);
  // The session is found but has no work, and no item is current, so the basis is None although a
  // session is returned.
  EXPECT_EQ(s->basis, SelectionBasis::None);
  EXPECT_TRUE(s->session);
  // A session without work meeting one current work item.
  store.work_items[0].item.status = WorkStatus::InProgress;
  EXPECT_EQ(select(r).error().display(),
            "invalid input: selected session is not bound to the resolved work; specify --work to select its "
            "matching session");
  // Agent ids compare byte for byte; the branch must match.
  r.agent_id = "agent";
  const std::string mismatch =
      "invalid input: context session does not match the selected work, agent or branch";
  EXPECT_EQ(select(r).error().display(), mismatch);
  // Cleared so that the next call can fail only on the branch; a wrong agent gives the same
  // message and would hide it.
  r.agent_id.reset();
  EXPECT_EQ(select(r, kBranch).error().display(), mismatch);

  // A session bound to a work item that is no longer projected.
  store.sessions[0].work_item_id = kW1;
  // Archiving hides W-1 from the lookup by ID, so the session outlives its work and the result is
  // a basis, not an error.
  store.work_items[0].item.archived = true;
  s = select(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->basis, SelectionBasis::SessionWorkRetired);
  store.work_items[0].item.archived = false;
  s = select(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->basis, SelectionBasis::Session);
  EXPECT_EQ(s->work->item.meta.id, kW1);

  // An unknown session ID is an error, where an unknown work key would give ExplicitWorkMissing.
  r.session_id = "01HZX3V8K9Q2M4N6P7R8S9T0S9";
  EXPECT_EQ(select(r).error().display(), "not found: session 01HZX3V8K9Q2M4N6P7R8S9T0S9");
}

TEST_F(Selection, WorkstreamBoundary) {
  request::ContextRequest r;
  r.work_item_key = kW1;
  // Without source mode or a reader scope the call succeeds with a null pointer, hence the
  // separate checks of the result and of the pointer in it.
  auto none = open_workstream_boundary(store, store.project, r, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  store.source_mode = true;
  // One catalog entry must lead to exactly one grant for the local owner.
  store.catalog = {{"01HZX3V8K9Q2M4N6P7R8S9T0X1", 3}};
  auto scoped = open_workstream_boundary(store, store.project, r, std::nullopt);
  ASSERT_TRUE(scoped && *scoped);
  EXPECT_EQ(store.last_principal->role, "local-project-owner");
  EXPECT_EQ(store.last_principal->identity, kProject);
  EXPECT_EQ(store.last_principal->grants.size(), 1u);
  EXPECT_EQ(store.last_binding->work_item_key, std::optional<std::string>(kW1));

  // Inside the boundary an id selects the work item; an invisible key is denied.
  auto s = select_work(store, store.project, std::nullopt, r, scoped->get());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->basis, SelectionBasis::ExplicitWork);
  // Now only W-2 is visible. The refusal for W-1 is not a NotFound error, so select_work passes it
  // on instead of answering ExplicitWorkMissing.
  store.visible = {kW2};
  EXPECT_EQ(select_work(store, store.project, std::nullopt, r, scoped->get()).error().code(),
            "WorkstreamAccessDenied");
}

TEST(WorkstreamGoals, ClosedStatusesAndKeys) {
  EXPECT_TRUE(is_closed_goal_status("Done"));
  EXPECT_TRUE(is_closed_goal_status("ARCHIVED"));
  EXPECT_TRUE(is_closed_goal_status("canceled"));
  // The status is not trimmed: the trailing blank keeps it from matching "done".
  EXPECT_FALSE(is_closed_goal_status("done "));
  EXPECT_FALSE(is_closed_goal_status(""));

  testing::FakeContextReads store;
  store.project.id = kProject;
  auto goal = [](const char* id, const char* key, const char* status) {
    reads::Goal g;
    g.meta.id = id;
    g.meta.external_key = key;
    g.status = status;
    return g;
  };
  // G-1 is closed, G-2 counts as open because of its trailing blank, and G-3 is open but left out
  // of `visible` below.
  store.goals = {goal("01HZX3V8K9Q2M4N6P7R8S9T0G1", "G-1", "Done"),
                 goal("01HZX3V8K9Q2M4N6P7R8S9T0G2", "G-2", "done "),
                 goal("01HZX3V8K9Q2M4N6P7R8S9T0G3", "G-3", "active")};
  store.visible = {"01HZX3V8K9Q2M4N6P7R8S9T0G1", "01HZX3V8K9Q2M4N6P7R8S9T0G2"};
  auto scoped = store.open_scoped_read(kProject, {kProject, "local-project-owner", {}}, {});
  ASSERT_TRUE(scoped);
  // Without keys only G-2 remains: G-1 is closed and G-3 is not visible.
  auto open = select_workstream_goals(**scoped, {});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].meta.external_key, "G-2");
  // Naming G-1 returns it although it is closed, and naming it twice still gives one goal.
  auto named = select_workstream_goals(**scoped, {"G-1", "G-1"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->size(), 1u);
  EXPECT_EQ(select_workstream_goals(**scoped, {"G-3"}).error().code(), "WorkstreamAccessDenied");

  rules::RuleContext rules;
  EXPECT_TRUE(collect_context_entities({}, rules, {}).empty());
  values::SourcedRule hard;
  hard.item.meta.id = "01HZX3V8K9Q2M4N6P7R8S9T0R1";
  values::RuleApplicability unknown;
  unknown.rule.item.meta.id = "01HZX3V8K9Q2M4N6P7R8S9T0R2";
  rules.hard = {hard};
  rules.unknown = {unknown};
  // The same rule is also put in not_applicable; if that list were collected, the rule ending in
  // R2 would appear a second time below.
  rules.not_applicable = {unknown};
  auto entities = collect_context_entities(*named, rules, {{"D1"}, {"D2"}, {"E1"}});
  EXPECT_EQ(entities, (std::vector<ContextEntity>{{"goals", "01HZX3V8K9Q2M4N6P7R8S9T0G1"},
                                                  {"rules", "01HZX3V8K9Q2M4N6P7R8S9T0R1"},
                                                  {"rules", "01HZX3V8K9Q2M4N6P7R8S9T0R2"},
                                                  {"decisions", "D1"},
                                                  {"decisions", "D2"},
                                                  {"evidence", "E1"}}));
}

}  // namespace
}  // namespace kiv::context::selection
