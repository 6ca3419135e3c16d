/*
 * Drives the gate checks against rows in a test store and compares the exact refusal each one
 * returns. GateStore puts w1 in progress and builds requests, evidence and bindings for it;
 * DraftStore extends that fixture, turning w1 into a draft surrounded by the sources, plan, goal
 * and link an activation reads. Tests alter rows with SQL and call a check again, and the helpers
 * re-read the stored work item on each call, so a changed row takes effect at once. Rows also stay
 * changed until a step restores them, which makes the order of steps inside a test part of what it
 * asserts.
 */
#include "store/work_action/work_action_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/time.hpp"
#include "core/work_action/work_action.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::work_action {
namespace {

using core::ErrorKind;
using core::WorkAction;
using core::WorkStatus;
using store::testing::exec_ok;
using store::testing::id26;

// Evidence and bindings both take this one SHA, so a refusal in these tests comes from something
// other than a differing source revision.
const std::string kGit(40, 'b');

// The outcome of a check as "<kind display>: <text>", or "" when it passes.
std::string outcome(const core::Status& status) {
  // display() puts the error kind before the text, so comparing this string pins both, as in
  // "claim conflict: another session holds this work...".
  return status ? std::string() : status.error().display();
}

// The refusal of a draft activation as outcome() gives it, without the list of
// missing pieces every such refusal ends with.
std::string refusal(const core::Status& status) {
  // Without the marker the text is left whole, so a pass stays "". With it, "X; the draft still
  // needs Y" becomes "X".
  std::string text = outcome(status);
  if (const size_t list = text.find("; the draft still needs "); list != std::string::npos) text.resize(list);
  return text;
}

// The project of the session fixture with w1 in progress under two
// acceptance criteria, and the requests, evidence and bindings the gate reads.
class GateStore : public sessions::testing::SessionStore {
 protected:
  // The base SetUp has to run first, because the statements here are updates and change nothing
  // unless w1 is already stored.
  void SetUp() override {
    SessionStore::SetUp();
    set_json("w1", "$.acceptance", R"(["A1","A2"])");
    set_json("w1", "$.next_action", R"("write the parser")");
    set_status("w1", "in_progress");
  }

  // `value` is parsed as JSON by json(?3), so a string must bring its own quotes: "\"waiting\""
  // stores a text, while "null" and "true" store a null and a boolean. Only the payload changes; a
  // member that also has its own column needs a second update, as set_status() makes.
  void set_json(const std::string& key, const std::string& path, const std::string& value) {
    exec_ok(c(),
            "UPDATE work_items SET payload_json=json_set(payload_json,?2,json(?3)) WHERE project_id=?1 AND "
            "external_key=?4",
            P, path, value, key);
  }
  // The status is kept in four places, two payload members and two columns, and all are written
  // together so that a reader of either form sees the same state. The word is put between quotes
  // unescaped, so it must be a plain status name.
  void set_status(const std::string& key, const std::string& status) {
    set_json(key, "$.status", "\"" + status + "\"");
    set_json(key, "$.raw_status", "\"" + status + "\"");
    exec_ok(c(), "UPDATE work_items SET status=?3,raw_status=?3 WHERE project_id=?1 AND external_key=?2", P,
            key, status);
  }
  // `key` must name a stored work item with a readable payload, since neither the query result nor
  // the parse is checked before use.
  core::Json target(const std::string& key = "w1") {
    auto text = c().query_value<std::string>(
        "SELECT payload_json FROM work_items WHERE project_id=?1 AND external_key=?2", P, key);
    return *core::json::parse(*text);
  }
  // A failed lookup is recorded by EXPECT, which doesn't stop the test; the empty work item
  // returned then keeps the failed result from being dereferenced.
  core::WorkItem work(const std::string& key = "w1") {
    auto found = projection::find_projected_work_item(c(), P, key);
    EXPECT_TRUE(found) << found.error().display();
    return found ? found->record : core::WorkItem{};
  }

  // Gives a patch that targets w1 and carries neither a work action nor a host edit. The caller
  // must attach one of them, because the gate passes a request that has neither, whatever its
  // changes say.
  static core::mutation::MutationPatch request_for(const core::Json& changes) {
    core::mutation::MutationPatch p;
    p.version = 1;
    p.target.kind = core::EntityKind::WorkItem;
    p.target.meta.id = id26("0W1");
    p.target.meta.external_key = "w1";
    p.target.meta.revision = 1;
    p.target.meta.source_ref = {.source_id = id26("0S"),
                                .locator = "work.yaml",
                                .source_revision = 1,
                                .source_fingerprint = "sha256:" + std::string(64, 'a'),
                                .pointer = "/items/0",
                                .start_line = 1,
                                .end_line = 2};
    p.source_config = core::Json::object();
    p.intent = "act on w1";
    p.changes = changes;
    return p;
  }
  // `from` is the starting state the request claims, not the one stored. Passing Ready while w1 is
  // in progress therefore builds a well-formed patch that the gate refuses as a state conflict.
  static core::mutation::MutationPatch action(WorkAction a, WorkStatus from) {
    core::work_action::WorkActionRequest request{.action = a, .reason = "because"};
    // Progress, Unblock and Reopen are given a next action and Block is given a blocker; other
    // actions, such as Cancel, go with the reason alone.
    if (a == WorkAction::Progress || a == WorkAction::Unblock || a == WorkAction::Reopen)
      request.next_action = "keep going";
    if (a == WorkAction::Block) request.blocker = "waiting on review";
    auto built = core::work_action::build_action_patch(request, from, false);
    EXPECT_TRUE(built) << built.error().display();
    core::mutation::MutationPatch p = request_for(built->patch);
    // The built patch holds only the changed members. The binding, with the action and its
    // starting state, has to be copied beside it for the gate to treat the request as a work
    // action.
    p.work_action = built->binding;
    return p;
  }
  // The binding is assembled by hand here instead of through build_action_patch(), with the
  // completion's evidence as its last member. It claims a move from in progress to completed, so
  // w1 must be stored as in progress.
  static core::mutation::MutationPatch complete(const core::completion::CompletionBinding& binding) {
    core::mutation::MutationPatch p = request_for(core::Json{{"status", "completed"}});
    p.work_action = core::work_action::WorkActionBinding{WorkAction::Complete, WorkStatus::InProgress,
                                                         WorkStatus::Completed, binding};
    return p;
  }
  // Only the action varies. "req-1" and the desk, ann and Human values appear again in the
  // ordinary completion of the last test, so the edit and the completion it carries agree on
  // request and actor.
  static core::mutation::HostEditBinding host_edit(core::mutation::HostEditAction a) {
    return {1, "req-1", std::string(64, 'a'), {"desk", "ann", core::HostEditOrigin::Human}, a};
  }

  core::Evidence record(const std::string& key, const std::string& work_key = "w1",
                        const std::string& locator = "reports/unit.xml") {
    // The work key fills both the owner and the scope, so evidence recorded for w2 has no tie to
    // w1. With no branch set, it suits a completion that names no branch and is refused for one
    // that does.
    evidence::EvidenceDraft draft{.external_key = key,
                                  .work_item_key = work_key,
                                  .evidence_type = "test",
                                  .level = core::EvidenceLevel::LocallyVerified,
                                  .summary = "unit tests pass",
                                  .locator = locator,
                                  .sha256 = std::string(64, 'a'),
                                  .source_sha = kGit,
                                  .command = "ctest",
                                  .scope = {work_key},
                                  .branch_id = std::nullopt,
                                  .verified_at = 5};
    // Going through the evidence store yields the record together with its id, which binding()
    // needs. rev() is read at the call, so earlier writes are taken into account.
    auto written = evidence::record_evidence(store, P, rev(), draft);
    EXPECT_TRUE(written) << written.error().display();
    return written ? written->value : core::Evidence{};
  }
  // Holds a full copy of `e` and maps each criterion to its id: the defaults give A1 -> e.id and
  // A2 -> e.id. Because it is a copy, a later change to the stored row makes the two differ, which
  // is what the changed-after-binding check detects.
  static core::completion::CompletionBinding binding(const core::Evidence& e,
                                                     std::vector<std::string> criteria = {"A1", "A2"}) {
    core::completion::CompletionBinding b{.version = 1,
                                          .source_sha = kGit,
                                          .minimum_level = core::EvidenceLevel::LocallyVerified,
                                          .acceptance = {},
                                          .evidence = {e}};
    for (auto& criterion : criteria) b.acceptance.push_back({std::move(criterion), {e.id}});
    return b;
  }

  // The target and the revision are read at the moment of the call, so a test changes rows first
  // and calls this afterwards. `key` selects only the projected value; the request itself still
  // names w1.
  core::Status gate(const core::mutation::MutationPatch& request, const std::optional<std::string>& session,
                    const std::string& key = "w1") {
    return check_work_action_gate(c(), P, rev(), request, target(key), session);
  }
};

// The cases run in array order on one store and are not undone. "archived false" clears what the
// case before it set, and the claim released by "own claim missing" is still released when Cancel
// is tried, so moving a case can change its outcome.
TEST_F(GateStore, WorkActionRefusalsInGateOrder) {
  // The three sessions differ in one respect each: the first holds the claim on w1, the second is
  // bound to w1 without a claim, and the third is bound to w2.
  const std::string holder = started(request("w1", true)).session.id;
  const std::string unclaimed = started(request("w1")).session.id;
  const std::string elsewhere = started(request("w2")).session.id;
  const core::mutation::MutationPatch progress = action(WorkAction::Progress, WorkStatus::InProgress);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    core::mutation::MutationPatch request;
    std::optional<std::string> session;
    std::string expected;
  };
  // Carries the same changes as `progress` with the work action swapped for a host edit, so the
  // session rule turns around: the holder's session is refused and no session passes.
  core::mutation::MutationPatch hosted = progress;
  hosted.work_action.reset();
  hosted.host_edit = host_edit(core::mutation::HostEditAction::Fields);
  // An empty `expected` means the gate passes. The unclaimed session meets two different claim
  // refusals with the same request: first another session holds the work, then, once that claim is
  // released, nobody holds the claim that progress requires.
  const std::vector<Case> cases = {
      {"archived work", [&] { set_json("w1", "$.archived", "true"); }, progress, holder,
       "rule violation: restore archived work before performing lifecycle actions"},
      {"archived false", [&] { set_json("w1", "$.archived", "false"); }, progress, holder, ""},
      {"host edit with a session", [] {}, hosted, holder,
       "invalid input: host edits record provenance without creating an Agent session"},
      {"host field edit without one", [] {}, hosted, std::nullopt, ""},
      {"stale starting state", [] {}, action(WorkAction::Progress, WorkStatus::Ready), holder,
       "source fingerprint conflict: work state differs from the action's bound starting state"},
      {"no session", [] {}, progress, std::nullopt,
       "invalid input: work actions require an explicit work-bound session"},
      {"unknown session", [] {}, progress, id26("0NP"), "not found: session " + id26("0NP")},
      {"session of other work", [] {}, progress, elsewhere,
       "invalid input: work action session must be bound to the exact target work"},
      {"another session's claim", [] {}, progress, unclaimed,
       "claim conflict: another session holds this work; release or hand off that runtime claim first"},
      {"own claim missing",
       [&] { exec_ok(c(), "UPDATE claims SET status='released',released_at=1 WHERE session_id=?1", holder); },
       progress, unclaimed,
       "claim conflict: this work action requires an unexpired runtime claim held by its creating session"},
      {"cancel needs no claim", [] {}, action(WorkAction::Cancel, WorkStatus::InProgress), unclaimed, ""},
  };
  for (const Case& test : cases) {
    // Has to come before gate(), which reads the stored work item and claims as they are at that
    // moment.
    test.arrange();
    EXPECT_EQ(outcome(gate(test.request, test.session)), test.expected) << test.name;
  }
  // This session's Cancel passed in the last case, so ending the session is the only difference.
  // An action that needs no claim still needs a live session.
  exec_ok(c(), "UPDATE sessions SET status='ended' WHERE id=?1", unclaimed);
  EXPECT_EQ(outcome(gate(action(WorkAction::Cancel, WorkStatus::InProgress), unclaimed)),
            fmt::format("invalid transition: session {} is ended", unclaimed));
}

TEST_F(GateStore, PerActionClaimFreshnessAndBlockerRules) {
  // The session holds the claim throughout, so none of the refusals below can come from the claim
  // rules.
  const std::string holder = started(request("w1", true)).session.id;
  set_json("w1", "$.blocker", R"("waiting")");
  // The text alone is compared because this refusal is a JSON array of blocking reasons, not a
  // sentence.
  EXPECT_EQ(gate(action(WorkAction::Progress, WorkStatus::InProgress), holder).error().text,
            R"([{"code":"active_blocker","work_item_key":"w1","detail":"waiting"}])");
  // The blocker "waiting" is still stored, yet Unblock passes where Progress was refused. The
  // status has to change too, as the request claims Blocked as its starting state.
  set_status("w1", "blocked");
  EXPECT_EQ(outcome(gate(action(WorkAction::Unblock, WorkStatus::Blocked), holder)), "");

  // The status must again match the InProgress requests, and the blocker must be gone, or it could
  // be refused in place of the stale source set next.
  set_status("w1", "in_progress");
  set_json("w1", "$.blocker", "null");
  exec_ok(c(), "UPDATE sources SET freshness='stale' WHERE id=?1", S);
  auto stale = gate(action(WorkAction::Progress, WorkStatus::InProgress), holder);
  // ASSERT rather than EXPECT, because the next lines read the error, which exists only when the
  // gate refused.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ErrorKind::SourceStale);
  EXPECT_EQ(stale.error().text, "work or a required dependency source is not fresh");
  // Block and Cancel pass with the same stale source that just stopped Progress, so work can still
  // be halted or dropped when its sources are out of date.
  for (WorkAction passes : {WorkAction::Block, WorkAction::Cancel})
    EXPECT_EQ(outcome(gate(action(passes, WorkStatus::InProgress), holder)), "");
}

// Uses one evidence record throughout. The early steps restore what they change, but the last
// three pile up: the colliding report, the edited row and the inactive row all remain, so their
// expected refusals also fix the order of the checks.
TEST_F(GateStore, CompletionEvidenceMustStillCoverTheWork) {
  const std::string holder = started(request("w1", true)).session.id;
  const core::Evidence unit = record("EV-1");
  // The criteria are bound as A2, A1 while the work item lists A1, A2, so coverage doesn't depend
  // on order.
  EXPECT_EQ(outcome(gate(complete(binding(unit, {"A2", "A1"})), holder)), "");

  // The binding still maps only A1 and A2. A criterion added to the work item after binding
  // therefore stops the completion, although the evidence itself hasn't changed.
  set_json("w1", "$.acceptance", R"(["A1","A2","A3"])");
  EXPECT_EQ(outcome(gate(complete(binding(unit)), holder)),
            "required evidence missing: bound acceptance no longer matches every source criterion");
  set_json("w1", "$.acceptance", R"(["A1","A2"])");

  // The work's own blocker does not stop the readiness check of a completion, but the completion itself.
  set_json("w1", "$.blocker", R"("waiting")");
  EXPECT_EQ(outcome(gate(complete(binding(unit)), holder)),
            "dependency blocked: work has an active blocker; resolve it before completion");
  set_json("w1", "$.blocker", "null");

  // Each refusal says why, and what to record instead.
  const std::string next =
      ": record evidence of this work at that source SHA (kiv evidence add) and map it instead";
  // Both criteria are mapped to this record, so coverage is complete and the refusal rests on its
  // belonging to w2.
  const core::Evidence other_work = record("EV-2", "w2");
  EXPECT_EQ(
      outcome(check_completion_evidence(c(), P, work(), std::nullopt, binding(other_work))),
      fmt::format("required evidence missing: evidence {} is not current, fully bound evidence for this "
                  "work and branch; it is not evidence of w1{}",
                  other_work.id, next));
  // The evidence was recorded without a branch and the completion names one. The SHA is the same
  // on both sides, which is why {1} fills both places in the message.
  EXPECT_EQ(
      outcome(check_completion_evidence(c(), P, work(), id26("0BR"), binding(unit))),
      fmt::format("required evidence missing: evidence {0} is not current, fully bound evidence for this "
                  "work and branch; evidence belongs to a different branch (recorded at source SHA {1}, the "
                  "completion asks for {1}){2}",
                  unit.id, kGit, next));

  // The key is w1, "/evidence/" and the locator of EV-1: "reports/unit.xml" gives
  // "w1/evidence/reports/unit.xml". Its own locator differs, so the collision is with the key of
  // evidence owned by w2.
  record("w1/evidence/reports/unit.xml", "w2", "elsewhere.xml");
  EXPECT_EQ(outcome(check_completion_evidence(c(), P, work(), std::nullopt, binding(unit))),
            "source fingerprint conflict: completion report reference collides with another evidence owner; "
            "register a "
            "report at a distinct locator");

  // Column and payload are edited together, so the row agrees with itself and differs only from
  // the copy in the binding. The collision is still present, so the change is reported ahead of
  // it.
  exec_ok(c(),
          "UPDATE evidence SET summary='edited',payload_json=json_set(payload_json,'$.summary','edited') "
          "WHERE id=?1",
          unit.id);
  EXPECT_EQ(outcome(check_completion_evidence(c(), P, work(), std::nullopt, binding(unit))),
            fmt::format("required evidence missing: evidence {} changed after binding", unit.id));
  // The row is now inactive as well as edited and colliding, and availability is the first of the
  // three to be reported.
  exec_ok(c(), "UPDATE evidence SET active=0 WHERE id=?1", unit.id);
  EXPECT_EQ(outcome(check_completion_evidence(c(), P, work(), std::nullopt, binding(unit))),
            fmt::format("required evidence missing: bound evidence {} is no longer available", unit.id));
}

// A draft w1 that may be activated: a milestone plan, a rules source and a
// confirmed goal it supports, all fresh.
class DraftStore : public GateStore {
 protected:
  // The base fixture supplies the acceptance and next action a draft needs; the rest is added
  // here. M1 is stored under the rules source, so staling that source affects the milestone as
  // well. The intake source has no goal until a test adds one.
  void SetUp() override {
    GateStore::SetUp();
    set_status("w1", "draft");
    set_json("w1", "$.milestone", R"("M1")");
    add_source(RULES, "rules", "rules.md");
    add_source(GOALS, "goals", "goals.md");
    add_source(INTAKE, "goals", R"(.kiv\intake\baseline.md)");
    add_row("plans", "0M1", "M1", RULES,
            core::codec::to_json(core::Plan{.title = "Milestone", .status = "active"}));
    add_goal("0G1", "G1", GOALS, "Ship it", "confirmed");
    link("w1", "G1");
  }
  // Sources start as primary and fresh. Tests later change them by domain, and two of them share
  // "goals", so such an update reaches both the ordinary and the intake source.
  void add_source(const std::string& id, const std::string& domain, const std::string& locator) {
    exec_ok(c(),
            "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,"
            "freshness) VALUES(?1,?2,?3,'primary',?4,'markdown','a',1,'f','fresh')",
            id, P, domain, locator);
  }
  // Takes the payload by value and fills in the identity members, so they match the columns. The
  // status column is fixed at 'active' while the payload keeps the caller's status; the goal cases
  // edit only the payload, and the outcome follows it. A table name other than "plans" goes to
  // goals.
  void add_row(const std::string& table, const std::string& tag, const std::string& key,
               const std::string& source, core::Json payload) {
    const std::string id = id26(tag);
    payload["id"] = id;
    payload["external_key"] = key;
    payload["revision"] = 1;
    payload["source_ref"] = core::codec::to_json(core::SourceRef{.source_id = source, .locator = "x.md"});
    const std::string sql = table == "plans"
                                ? "INSERT INTO plans(id,project_id,external_key,source_id,source_ref_json,"
                                  "source_revision,revision,payload_json,updated_at,status) "
                                  "VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,'active')"
                                : "INSERT INTO goals(id,project_id,external_key,source_id,source_ref_json,"
                                  "source_revision,revision,payload_json,updated_at,status) "
                                  "VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,'active')";
    exec_ok(c(), sql, id, P, key, source, core::json::compact(payload));
  }
  // The summary is filled because a goal with neither a summary nor criteria can't carry a draft.
  void add_goal(const std::string& tag, const std::string& key, const std::string& source,
                const std::string& title, const std::string& status) {
    add_row("goals", tag, key, source,
            core::codec::to_json(core::Goal{.title = title, .status = status, .summary = "why it matters"}));
  }
  // The edge id comes from the goal key alone, "0E" + "G1", so two links to the same goal in one
  // test would share an id.
  void link(const std::string& work_key, const std::string& goal_key) {
    exec_ok(c(),
            "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
            "source_ref_json,source_revision,revision) "
            "VALUES(?1,?2,'work_item',?3,'supports','goal',?4,1,?5,'{}',1,1)",
            id26("0E" + goal_key), P, work_key, goal_key, S);
  }
  core::Status activate() { return check_draft_activation(c(), P, rev(), work()); }
  // A live claim on w1 by a session of its own.
  void hold_w1() {
    // The session is added first because the claim row refers to it by id. There is no matching
    // release, so tests call this as their last step.
    add_session(id26("0SX"), W1);
    exec_ok(c(),
            "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,revision) "
            "VALUES(?1,?2,?3,?4,'agent','active',0,1)",
            id26("0CX"), P, W1, id26("0SX"));
  }

  const std::string RULES = id26("0RS");
  const std::string GOALS = id26("0GS");
  const std::string INTAKE = id26("0NTAKE");
};

TEST_F(DraftStore, ActivationNeedsACompleteDraftAndAConfirmedGoal) {
  // The untouched draft must pass, otherwise the refusals below could not be put down to the one
  // change each case makes.
  ASSERT_EQ(refusal(activate()), "");
  const std::string incomplete =
      "rule violation: draft needs a title, delivery acceptance and a concrete next action";
  struct Case {
    const char* name;
    std::function<void(core::WorkItem&)> change;
    std::string expected;
  };
  // Each change is made to a copy in memory, so nothing needs restoring. The pair "intake" and
  // "Intake" shows that the kind is compared by exact case: only the lowercase form is refused.
  const std::vector<Case> cases = {
      {"not a draft", [](core::WorkItem& w) { w.status = WorkStatus::Ready; },
       "invalid transition: only a draft can be explicitly activated"},
      {"intake kind", [](core::WorkItem& w) { w.kind = "intake"; }, incomplete},
      {"other letter case", [](core::WorkItem& w) { w.kind = "Intake"; }, ""},
      {"blank next action", [](core::WorkItem& w) { w.next_action = " "; }, incomplete},
      {"blank title", [](core::WorkItem& w) { w.title = ""; }, incomplete},
      {"no milestone", [](core::WorkItem& w) { w.milestone.reset(); },
       "rule violation: standard projects retain their declared rule and milestone requirements"},
      {"unknown milestone", [](core::WorkItem& w) { w.milestone = "M9"; }, "not found: Plan M9"},
  };
  for (const Case& test : cases) {
    core::WorkItem draft = work();
    test.change(draft);
    EXPECT_EQ(refusal(check_draft_activation(c(), P, rev(), draft)), test.expected) << test.name;
  }
}

TEST_F(DraftStore, ActivationReadsTheProjectAroundTheDraft) {
  const std::string unconfirmed =
      "rule violation: draft goal is missing, unconfirmed, finished or an intake placeholder";
  struct Case {
    const char* name;
    const char* arrange;
    const char* restore;
    std::string expected;
  };
  // These conditions live in the store, so each case carries its own undo, and a wrong one would
  // spoil the cases after it. Staling the rules source also stales the source of M1, and the rules
  // refusal comes first. The goal's status is accepted as "Active", so its letter case doesn't
  // matter. The last restore writes a shorter summary, since being nonempty is enough.
  const std::vector<Case> cases = {
      {"stale rules", "UPDATE sources SET freshness='stale' WHERE domain='rules'",
       "UPDATE sources SET freshness='fresh' WHERE domain='rules'",
       "rule violation: standard projects retain their declared rule and milestone requirements"},
      {"no goal link", "UPDATE edges SET active=0 WHERE relation='supports'",
       "UPDATE edges SET active=1 WHERE relation='supports'",
       "rule violation: draft activation requires an explicit goal link"},
      {"goal status in another case",
       "UPDATE goals SET payload_json=json_set(payload_json,'$.status','Active')",
       "UPDATE goals SET payload_json=json_set(payload_json,'$.status','confirmed')", ""},
      {"finished goal", "UPDATE goals SET payload_json=json_set(payload_json,'$.status','done')",
       "UPDATE goals SET payload_json=json_set(payload_json,'$.status','confirmed')", unconfirmed},
      {"supporting goal source", "UPDATE sources SET role='supporting' WHERE domain='goals'",
       "UPDATE sources SET role='primary' WHERE domain='goals'", unconfirmed},
      {"goal without summary or criteria",
       "UPDATE goals SET payload_json=json_set(payload_json,'$.summary','')",
       "UPDATE goals SET payload_json=json_set(payload_json,'$.summary','why')", unconfirmed},
  };
  for (const Case& test : cases) {
    exec_ok(c(), test.arrange);
    EXPECT_EQ(refusal(activate()), test.expected) << test.name;
    exec_ok(c(), test.restore);
  }
  // The milestone's own source going stale is what the milestone check sees.
  add_source(id26("0PN"), "plans", "plans.md");
  // M1 moves from the rules source to one of its own, so the rules stay fresh and only the
  // milestone can be stale. No WHERE is needed, as M1 is the only plan added.
  exec_ok(c(), "UPDATE plans SET source_id=?1", id26("0PN"));
  exec_ok(c(), "UPDATE sources SET freshness='stale' WHERE domain='plans'");
  EXPECT_EQ(refusal(activate()), "source is stale: draft milestone is stale");
  exec_ok(c(), "UPDATE sources SET freshness='fresh' WHERE domain='plans'");

  // Everything else is fresh again here, so the claim is the one remaining reason to refuse.
  hold_w1();
  EXPECT_EQ(refusal(activate()),
            "claim conflict: release existing runtime occupancy before activating a draft");
}

TEST_F(DraftStore, IntakePlaceholderGoalsAndMinimalProjects) {
  // G1 is still linked and confirmed, so a single unfit goal among the linked ones is enough to
  // refuse the draft.
  add_goal("0G2", "G2", INTAKE, "Establish a verified project baseline", "active");
  link("w1", "G2");
  EXPECT_EQ(refusal(activate()),
            "rule violation: draft goal is missing, unconfirmed, finished or an intake placeholder");
  // The same title outside the intake folder is an ordinary goal.
  exec_ok(c(), "UPDATE sources SET locator='baseline.md' WHERE id=?1", INTAKE);
  EXPECT_EQ(refusal(activate()), "");

  // A minimal project needs neither rules nor a milestone, but only while every active source says so.
  exec_ok(c(), "UPDATE sources SET config_json='{\"context_profile\":\"minimal\"}'");
  // Stale rules and a missing milestone would each stop a standard project, so passing with both
  // shows that neither is required here.
  exec_ok(c(), "UPDATE sources SET freshness='stale' WHERE domain='rules'");
  core::WorkItem draft = work();
  draft.milestone.reset();
  EXPECT_EQ(refusal(check_draft_activation(c(), P, rev(), draft)), "");
  // Only the goals sources lose the minimal profile. That is enough to make the project standard
  // again, and the same draft is now refused.
  exec_ok(c(), "UPDATE sources SET config_json='{}' WHERE domain='goals'");
  EXPECT_EQ(refusal(check_draft_activation(c(), P, rev(), draft)),
            "rule violation: standard projects retain their declared rule and milestone requirements");
}

TEST_F(DraftStore, OneRefusalNamesEveryPieceTheDraftLacks) {
  // Yields the member names in the order given. A lambda that returns a value can't use ASSERT, so
  // EXPECT records the failure and the `if` guards the dereference.
  const auto members = [&](const core::WorkItem& draft) {
    std::vector<std::string> out;
    const auto needs = draft_activation_needs(c(), P, draft);
    EXPECT_TRUE(needs.has_value());
    if (needs)
      for (const DraftNeed& need : *needs) out.push_back(need.member);
    return out;
  };
  EXPECT_EQ(members(work()), std::vector<std::string>{});
  // rfind() with position 0 matches only at the start of the text, so this is a prefix test. With
  // no needs the text opens directly with the activation step.
  EXPECT_EQ(draft_next_action("w1", {}).rfind("activate the draft: kiv host save --input FILE", 0), 0u);

  core::WorkItem draft = work();
  draft.acceptance.clear();
  draft.next_action = " ";
  draft.milestone.reset();
  // The goal link is an edge in the store, not a member of the work item, so it is switched off
  // there while the other three pieces are dropped from the copy.
  exec_ok(c(), "UPDATE edges SET active=0 WHERE relation='supports'");
  EXPECT_EQ(members(draft), (std::vector<std::string>{"acceptance", "next_action", "milestone", "goal"}));
  // The first check's refusal, with every missing piece, the fields change and the activation after it.
  const std::string text = outcome(check_draft_activation(c(), P, rev(), draft));
  // Uses outcome() because refusal() would cut off the very list examined below.
  EXPECT_EQ(text.rfind("required evidence missing: source acceptance must be nonempty", 0), 0u) << text;
  for (const char* named :
       {"acceptance: ", "next_action: ", "milestone: ", "goal: ", "\"operation\": \"fields\"",
        "\"target\": \"w1\"", "\"operation\": \"activate_draft\""})
    EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;

  // A linked goal that cannot carry the draft is named, the intake placeholder included.
  exec_ok(c(), "UPDATE edges SET active=1 WHERE relation='supports'");
  // The earlier gaps were made in a copy, so work() is complete again apart from its goals. "goal"
  // is listed once, although two goals are linked and G1 is fit.
  add_goal("0G2", "G2", INTAKE, "Establish a verified project baseline", "active");
  link("w1", "G2");
  EXPECT_EQ(members(work()), std::vector<std::string>{"goal"});
  EXPECT_NE(outcome(activate()).find("the linked G2 is missing"), std::string::npos) << outcome(activate());
}

TEST_F(DraftStore, HostEditsActivateDraftsAndConfirmOrdinaryWork) {
  // w1 is still the complete draft from SetUp, so this request goes through the activation checks
  // without a session.
  core::mutation::MutationPatch activation = request_for(core::Json{{"status", "planned"}});
  activation.host_edit = host_edit(core::mutation::HostEditAction::ActivateDraft);
  EXPECT_EQ(outcome(gate(activation, std::nullopt)), "");
  set_json("w1", "$.archived", "true");
  EXPECT_EQ(outcome(gate(activation, std::nullopt)),
            "rule violation: restore archived work before performing lifecycle actions");
  set_json("w1", "$.archived", "false");

  // Times are taken from the present: the policy carries now - 1000 and the confirmation now - 10,
  // so the confirmation falls 990 ms after the policy's time and neither lies in the future.
  const int64_t now = *core::now_unix_millis();
  core::OrdinaryCompletion ordinary;
  ordinary.version = 1;
  ordinary.request_key = "req-1";
  ordinary.policy = core::OrdinaryWorkPolicy{1, "pol-1", "Ann Lee", now - 1000, "ops tasks", {"w1"}};
  // Computed from the finished policy, so it must follow the assignment above and be renewed if a
  // policy member changes.
  ordinary.policy_fingerprint = *core::ordinary::ordinary_policy_fingerprint(ordinary.policy);
  ordinary.kind = core::OrdinaryCompletionKind::UserConfirmation;
  ordinary.actor = core::HostActor{"desk", "ann", core::HostEditOrigin::Human};
  ordinary.basis = "confirmed by phone";
  ordinary.confirmed_at = now - 10;
  ordinary.acceptance = {"A1", "A2"};
  core::mutation::MutationPatch confirmation = request_for(
      core::Json{{"status", "completed"}, {"ordinary_completion", core::codec::to_json(ordinary)}});
  confirmation.host_edit = host_edit(core::mutation::HostEditAction::ConfirmOrdinary);

  const std::string inactive =
      "invalid transition: ordinary confirmation requires active work; draft, cancelled and completed work "
      "need their explicit lifecycle action";
  // w1 is still a draft here, the first of three states refused with the same text; claimed and
  // blocked follow.
  EXPECT_EQ(outcome(gate(confirmation, std::nullopt)), inactive);
  for (const char* status : {"claimed", "blocked"}) {
    set_status("w1", status);
    EXPECT_EQ(outcome(gate(confirmation, std::nullopt)), inactive) << status;
  }
  set_status("w1", "planned");
  EXPECT_EQ(outcome(gate(confirmation, std::nullopt)), "");

  // Without the record the request is refused with a JSON error; only the kind is compared. The
  // record is put back afterwards so that the next refusal can come only from the claim.
  confirmation.changes.erase("ordinary_completion");
  EXPECT_EQ(gate(confirmation, std::nullopt).error().kind, ErrorKind::Json);
  confirmation.changes["ordinary_completion"] = core::codec::to_json(ordinary);

  // The same request passed a moment ago on planned work, so the live claim alone makes the
  // difference.
  hold_w1();
  EXPECT_EQ(outcome(gate(confirmation, std::nullopt)),
            "claim conflict: finish or release the active execution before ordinary confirmation");
}

}  // namespace
}  // namespace kiv::store::work_action
