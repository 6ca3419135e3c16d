/*
 * Exercises the runtime audit and the explicit repairs against a real project store prepared by
 * the fixture. Tests put rows into a chosen state with raw SQL, which leaves the project revision
 * alone, then call the audit at a chosen time and compare codes, messages and proposed repairs.
 * The repair tests pass such an id back to apply_runtime_reconciliation and check the recorded
 * event, the changed rows and the refusal of a second or premature attempt. Time is an argument
 * throughout, as an audit instant or a fixed clock, so expiry limits can be tested to the exact
 * unit. Many expectations lean on the fixture's starting state: project revision 20 and one active
 * session S1 on work item W1.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/json/reader.hpp"
#include "store/runtime_state/runtime_audit.hpp"
#include "store/runtime_state/runtime_reconciliation.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::runtime_state {
namespace {

// Helpers write rows directly, so a test can build states that the normal write path might refuse,
// such as an active claim on an ended session. Ids come from tid(tag), which lets the same short
// tag find a row again in later SQL and in expected messages.
class RuntimeStateTest : public testing::ProjectStoreTest {
 protected:
  // The claim always belongs to session S1 and starts active at revision 1. The expires_at
  // placeholder has no quotes around it, so a missing expiry is written as SQL NULL and a present
  // one as a plain number.
  void claim(std::string_view tag, std::string_view work_tag, std::optional<int64_t> expires_at) {
    raw_exec(fmt::format(
        "INSERT INTO "
        "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
        "VALUES('{}','{}','{}','{}','a','active',0,{},1)",
        tid(tag), p_, tid(work_tag), tid("S1"), expires_at ? std::to_string(*expires_at) : "NULL"));
  }
  // The tag serves twice: tid(tag) is the row id, while the bare tag is the external key that
  // edges and messages use. The doubled braces are fmt's escape and reach SQL as an empty JSON
  // object.
  void work(std::string_view tag) {
    raw_exec(fmt::format(
        "INSERT INTO "
        "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
        "payload_json,updated_at,raw_status,status) "
        "VALUES('{}','{}','{}','{}','{{}}',1,1,'{{}}',0,'ready','ready')",
        tid(tag), p_, tag, tid("SRC")));
  }
  // The query does not filter by project, so it suits tests whose database holds one project. The
  // test that adds P2 calls neither this nor repair().
  uint64_t revision() { return static_cast<uint64_t>(raw_int("SELECT project_revision FROM projects")); }
  // A failed audit marks the test as failed but lets it go on with an empty audit, so a caller
  // that indexes into findings should first assert their size.
  RuntimeAudit inspect(int64_t now) {
    auto r = audit_runtime(store_, p_, now);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : RuntimeAudit{};
  }
  // The expected revision is read just before the call and therefore matches, so a refusal seen by
  // a test comes from the reason or the repair's own precondition, not from a stale revision. The
  // fixed clock makes now the time of the repair.
  core::Result<ReconciliationResult> repair(RepairKind kind, const std::string& id, int64_t now = 1000,
                                            std::string_view reason = "operator asked") {
    return apply_runtime_reconciliation(store_, p_, revision(), {kind, id}, reason, core::fixed_clock(now));
  }
};

TEST_F(RuntimeStateTest, InspectionReportsFindingsInSeverityOrder) {
  const std::string empty = add_project("P2");
  auto nothing = audit_runtime(store_, empty, 0);
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_TRUE(nothing->findings.empty());
  EXPECT_EQ(nothing->active_session_count, 0u);
  // The same empty project succeeds at time 0, so the refusal here is due to the time alone; 0 is
  // the lowest accepted value.
  auto negative = audit_runtime(store_, empty, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text, "runtime inspection time cannot be negative");

  RuntimeAudit live = inspect(0);
  EXPECT_EQ(live.project_revision, 20u);
  ASSERT_EQ(live.findings.size(), 1u);
  EXPECT_EQ(live.findings[0].code, "active_session");
  EXPECT_EQ(live.findings[0].repair, (RuntimeRepair{RepairKind::InterruptSession, tid("S1")}));

  // An active claim of an ended session that has also expired.
  claim("C1", "W1", 100);
  // Ending the session behind the store's back leaves C1 active, which is the inconsistency wanted
  // here. It also removes the active_session finding, so the two findings expected below both
  // concern the claim.
  raw_exec("UPDATE sessions SET status='ended'");
  RuntimeAudit found = inspect(100);
  // One claim may yield two findings. Expiry is inclusive: with expires_at 100, an audit at 100
  // already reports it.
  ASSERT_EQ(found.findings.size(), 2u);
  EXPECT_EQ(found.findings[0].code, "invalid_claim");
  EXPECT_EQ(found.findings[0].message,
            "Claim has inconsistent bindings or state: active claim belongs to a non-active session");
  // The broken binding carries no proposed repair, while the expiry of the same claim does. An
  // operator can thus act on the second finding only.
  EXPECT_FALSE(found.findings[0].repair);
  EXPECT_EQ(found.findings[1].code, "expired_claim");
  EXPECT_EQ(found.findings[1].message, "Active claim expired at 100; no automatic repair was applied");
  EXPECT_EQ(found.findings[1].repair, (RuntimeRepair{RepairKind::ExpireClaim, tid("C1")}));
  // At 99 the expiry finding disappears and the invalid binding remains, since that one does not
  // depend on time.
  EXPECT_EQ(inspect(99).findings.size(), 1u);  // not yet expired
  EXPECT_EQ(repair_to_json(*found.findings[1].repair),
            (core::Json{{"kind", "expire_claim"}, {"claim_id", tid("C1")}}));
}

// A required edge is a finding unless its source is active and both its ends
// are active records of their kinds; each end is sought by kind and key.
TEST_F(RuntimeStateTest, InspectionNamesEveryRequiredEdgeThatLostAnEnd) {
  work("W2");
  // W2 keeps its row but is retired, so E3 tests a target that exists and still does not count,
  // unlike GONE in E2, for which this test adds no row.
  raw_exec(fmt::format("UPDATE work_items SET active=0 WHERE id='{}'", tid("W2")));
  raw_exec(fmt::format(
      "INSERT INTO goals(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
      "payload_json,updated_at,status) VALUES('{}','{}','G1','{}','{{}}',1,1,'{{}}',0,'active')",
      tid("G1"), p_, tid("SRC")));
  // One edge row together with its expected finding. from_key and to_key hold external keys,
  // whereas source is a tag that goes through tid() on insertion.
  struct Edge {
    std::string_view tag, from_kind, from_key, relation, to_kind, to_key, source;
    int required, active;
    std::string_view code;  // empty: no finding
    std::string_view message;
  };
  // Each row differs from a healthy edge in one respect. E1 is sound. E4 uses key W1, which exists
  // as a work item but not as a goal, so a lookup by key alone would wrongly accept it. E6 has two
  // active ends, so its finding can come only from its source. E7 is not required and E8 is not
  // active; their targets are absent too, yet neither may be reported.
  const Edge edges[] = {
      {"E1", "work_item", "W1", "depends_on", "goal", "G1", "SRC", 1, 1, "", ""},
      {"E2", "work_item", "W1", "depends_on", "work_item", "GONE", "SRC", 1, 1, "missing_dependency",
       "target work_item:GONE is missing or retired"},
      {"E3", "work_item", "W1", "depends_on", "work_item", "W2", "SRC", 1, 1, "missing_dependency",
       "target work_item:W2 is missing or retired"},
      {"E4", "goal", "W1", "supports", "work_item", "W1", "SRC", 1, 1, "dangling_edge",
       "origin goal:W1 is missing or retired"},
      {"E5", "session", "S1", "supports", "goal", "G1", "SRC", 1, 1, "dangling_edge",
       "origin session:S1 is missing or retired"},
      {"E6", "work_item", "W1", "supports", "goal", "G1", "OLD", 1, 1, "dangling_edge",
       "edge source is missing or inactive"},
      {"E7", "work_item", "W1", "depends_on", "work_item", "LOST", "SRC", 0, 1, "", ""},
      {"E8", "work_item", "W1", "depends_on", "work_item", "AWAY", "SRC", 1, 0, "", ""},
  };
  for (const Edge& e : edges)
    raw_exec(fmt::format(
        "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
        "source_ref_json,source_revision,revision,active) VALUES('{}','{}','{}','{}','{}','{}','{}',{},'{}',"
        "'{{}}',1,1,{})",
        tid(e.tag), p_, e.from_kind, e.from_key, e.relation, e.to_kind, e.to_key, e.required, tid(e.source),
        e.active));
  const RuntimeAudit audit = inspect(0);
  for (const Edge& e : edges) {
    // Matching on both kind and id skips unrelated findings, such as the one for the active
    // session S1.
    const auto found = std::ranges::find_if(audit.findings, [&](const RuntimeFinding& f) {
      return f.object_kind == "edge" && f.object_id == tid(e.tag);
    });
    if (e.code.empty()) {
      EXPECT_EQ(found, audit.findings.end()) << e.tag;
      continue;
    }
    // This has to be an ASSERT, because the checks after it dereference the iterator.
    ASSERT_NE(found, audit.findings.end()) << e.tag;
    EXPECT_EQ(found->code, e.code) << e.tag;
    EXPECT_EQ(found->severity, "error") << e.tag;
    EXPECT_EQ(found->message, e.message) << e.tag;
  }

  // The edges a status read once give the same findings, whether the listed work items name an end
  // or none is listed and every end is sought; so does a read that leaves the check to its own query.
  auto shared = work::ProjectEdges::read(store_.connection, p_);
  ASSERT_TRUE(shared) << shared.error().display();
  using Items = std::vector<projection::ProjectedWorkItem>;
  // The list holds one item with nothing but its key set. It can vouch for W1, while ends such as
  // goal G1 are not in it and must still be resolved by other means.
  Items listed(1);
  listed[0].record.meta.external_key = "W1";
  // The casts give both elements one type; a braced list of a pointer and a bare nullptr would not
  // let the loop deduce its element type.
  for (const Items* items : {static_cast<const Items*>(&listed), static_cast<const Items*>(nullptr)}) {
    auto again = audit_runtime(store_, p_, 0, SharedReads{.edges = shared->get(), .work_items = items});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->findings, audit.findings);
  }
  // Changing the id to 26 letters Z makes the shared read report itself as not regular. E1 is the
  // edge to alter because it has no finding of its own.
  raw_exec(fmt::format("UPDATE edges SET id='{}' WHERE id='{}'", std::string(26, 'Z'), tid("E1")));
  auto irregular = work::ProjectEdges::read(store_.connection, p_);
  ASSERT_TRUE(irregular) << irregular.error().display();
  ASSERT_FALSE((*irregular)->regular());
  auto fallen_back =
      audit_runtime(store_, p_, 0, SharedReads{.edges = irregular->get(), .work_items = &listed});
  ASSERT_TRUE(fallen_back) << fallen_back.error().display();
  // The expectation is a fresh audit without shared reads, taken after the id change, so both
  // sides see the same rows.
  EXPECT_EQ(fallen_back->findings, inspect(0).findings);
}

TEST_F(RuntimeStateTest, InspectionNamesBrokenBindingsWithoutRepairingThem) {
  // Two faults in one update: the work item is retired and its status is unusable. The audit joins
  // them with a semicolon in a single orphan_session message instead of giving two findings.
  raw_exec("UPDATE work_items SET active=0,status='unknown'");
  raw_exec("UPDATE sources SET freshness='stale' WHERE locator='SRC.md'");
  raw_exec(
      fmt::format("INSERT INTO artifacts(id,project_id,artifact_type,locator,sha256,size,mime,revision) "
                  "VALUES('{}','{}','log','a.log','{}',1,'text/plain',1)",
                  tid("A1"), p_, std::string(64, 'a')));
  RuntimeAudit found = inspect(0);
  ASSERT_EQ(found.findings.size(), 3u);
  EXPECT_EQ(found.findings[0].code, "orphan_artifact");
  EXPECT_EQ(found.findings[0].message,
            "Artifact metadata has no source event; no artifact file was accessed");
  EXPECT_EQ(found.findings[1].code, "orphan_session");
  EXPECT_EQ(
      found.findings[1].message,
      "Active session has inconsistent bindings: bound work item is retired; bound work item is terminal or "
      "unusable (unknown)");
  EXPECT_EQ(found.findings[2].code, "source_stale");
  EXPECT_EQ(
      found.findings[2].message,
      "Active source metadata is stale; Store did not access the source locator or change its state; run "
      "kiv status to re-read the source and refresh it");
  // A session with broken bindings still counts as active, although its finding is orphan_session
  // and no active_session finding is given for it.
  EXPECT_EQ(found.active_session_count, 1u);
  // Equality of the whole list, taken at the same time value, shows that the first audit changed
  // nothing it reports on.
  EXPECT_EQ(inspect(0).findings, found.findings);  // nothing was repaired
}

// A session may start on completed or cancelled work, and the one that completes its work stays active
// until it ends: its binding is consistent, and its finding says how it ends or how the work goes on.
TEST_F(RuntimeStateTest, ASessionOfFinishedWorkIsActiveAndToldHowItEnds) {
  // Both statuses run on the same database, the second overwriting the first. That works because
  // the audit writes nothing and raw SQL does not advance the revision, so both rounds expect 20
  // in the suggested commands.
  for (const char* status : {"completed", "cancelled"}) {
    SCOPED_TRACE(status);
    raw_exec(fmt::format("UPDATE work_items SET status='{}'", status));
    RuntimeAudit found = inspect(0);
    ASSERT_EQ(found.findings.size(), 1u);
    EXPECT_EQ(found.findings[0].code, "active_session");
    EXPECT_EQ(found.findings[0].severity, "info");
    // Positional placeholders are used because the session id appears twice, once in the command
    // that ends the session and once in the one that reopens the work.
    EXPECT_EQ(found.findings[0].message,
              fmt::format("Session is active in the database; process liveness was not inspected, so death "
                          "cannot be inferred; its work item W1 is {0}: end the session once its work is "
                          "handed on (kiv session end --session {1} --expected-revision 20), or reopen the "
                          "work to go on with it (kiv work reopen W1 --session {1} --reason <why> "
                          "--next-action <next step> --expected-revision 20)",
                          status, tid("S1")));
  }
}

TEST_F(RuntimeStateTest, ExpireClaimOnlyOnceItsExpiryHasCome) {
  claim("C1", "W1", 1000);
  // The time is already 1000, when C1 may be expired, so the blank reason is the sole ground for
  // refusal.
  auto blank = repair(RepairKind::ExpireClaim, tid("C1"), 1000, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "reconciliation reason must not be empty");
  // One unit before the expiry of 1000 the claim is still valid, and the repair is refused as an
  // invalid transition.
  auto early = repair(RepairKind::ExpireClaim, tid("C1"), 999);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(early.error().text, "claim " + tid("C1") + " is not an expired active claim");
  // Neither refusal used up a revision.
  EXPECT_EQ(revision(), 20u);

  // Now equals expires_at, the earliest moment that is accepted. The reason has padding so that
  // the payload check below can show the trimmed text is what gets stored.
  auto expired = repair(RepairKind::ExpireClaim, tid("C1"), 1000, "  lease lapsed  ");
  ASSERT_TRUE(expired) << expired.error().display();
  EXPECT_EQ(expired->project_revision, 21u);
  EXPECT_EQ(expired->event.event_type, "claim.expired");
  EXPECT_EQ(expired->event.session_id, tid("S1"));
  EXPECT_EQ(expired->event.work_item_id, tid("W1"));
  EXPECT_EQ(expired->event.payload.at("expired_at"), 1000);
  EXPECT_EQ(expired->event.payload.at("reason"), "lease lapsed");
  // Expiring differs from releasing: released_at stays NULL. The claim's own revision goes from 1
  // to 2, separately from the project's step from 20 to 21.
  EXPECT_EQ(
      raw_int("SELECT count(*) FROM claims WHERE status='expired' AND released_at IS NULL AND revision=2"),
      1);
  // At 2000 the time condition holds, so this refusal rests on the claim no longer being active.
  // It gives the same text as the early attempt.
  auto again = repair(RepairKind::ExpireClaim, tid("C1"), 2000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "claim " + tid("C1") + " is not an expired active claim");
  // An unknown id yields an error that just names the object, which sets it apart from a claim
  // that exists in the wrong state.
  auto missing = repair(RepairKind::ExpireClaim, tid("C9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "claim " + tid("C9"));
}

TEST_F(RuntimeStateTest, InterruptSessionEndsItsClaims) {
  work("W2");
  claim("C1", "W1", 500);
  claim("C2", "W2", std::nullopt);
  // Interrupting at 1000 sorts the session's claims by expiry: C1, due at 500, becomes expired,
  // while C2, which has no expiry, is released and gets released_at 1000.
  auto interrupted = repair(RepairKind::InterruptSession, tid("S1"), 1000);
  ASSERT_TRUE(interrupted) << interrupted.error().display();
  const core::Json& payload = interrupted->event.payload;
  EXPECT_EQ(payload.at("expired_claim_ids"), core::Json::array({tid("C1")}));
  EXPECT_EQ(payload.at("released_claim_ids"), core::Json::array({tid("C2")}));
  EXPECT_EQ(raw_int("SELECT count(*) FROM claims WHERE id='" + tid("C2") +
                    "' AND status='released' AND "
                    "released_at=1000"),
            1);
  // The session row and the event must carry the same project revision, since both belong to one
  // write.
  EXPECT_EQ(raw_int("SELECT end_project_revision FROM sessions"),
            static_cast<int64_t>(interrupted->event.project_revision));
  auto ended = repair(RepairKind::InterruptSession, tid("S1"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "session " + tid("S1") + " is interrupted");
}

TEST_F(RuntimeStateTest, SessionCheckpointPointerMustNameItsNewestCheckpoint) {
  // S2 exists to own K4. It is already ended, and its checkpoint has the highest revision of all,
  // 30, so a search for the newest checkpoint that ignored the session would pick the wrong one.
  raw_exec(
      fmt::format("INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
                  "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','ended',0,7,1)",
                  tid("S2"), p_, tid("W1")));
  // (tag, session, project revision, created at): K3 is S1's newest, by creation time at equal revisions.
  for (auto [tag, session, revision, created] : {std::tuple{"K1", "S1", 8, 1}, std::tuple{"K2", "S1", 9, 1},
                                                 std::tuple{"K3", "S1", 9, 2}, std::tuple{"K4", "S2", 30, 1}})
    raw_exec(fmt::format(
        "INSERT INTO "
        "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
        "changed_entities_json,revision,created_at) VALUES('{}','{}',{},'h','d','n','[]','[]',1,{})",
        tid(tag), tid(session), revision, created));
  struct Case {
    const char* pointer;
    std::string problem;  // empty: no finding
  };
  // K2 and K3 share revision 9, and K3 wins with creation time 2 against 1, so pointing to K2 is
  // stale. K9 has no row at all.
  const Case cases[] = {
      {"K3", ""},
      {"K2", "Session last_checkpoint_id does not point to its newest checkpoint"},
      {"K9", "Session last_checkpoint_id points to a missing checkpoint"},
      // Newer than every checkpoint of S1, but S2's.
      {"K4", "Session last_checkpoint_id points to another session's checkpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    // Foreign key enforcement is switched off first, in the same batch, so that the update can
    // store a pointer to K9 whatever references the schema declares.
    raw_exec(fmt::format("PRAGMA foreign_keys=0;UPDATE sessions SET last_checkpoint_id='{}' WHERE id='{}'",
                         tid(c.pointer), tid("S1")));
    std::string problem;
    // Only the part of the message before the first colon is compared; without a colon, find
    // returns npos and substr keeps the whole text. The string stays empty if no pointer finding
    // exists, which is what the K3 case expects.
    for (const RuntimeFinding& f : inspect(0).findings)
      if (f.code == "invalid_checkpoint_pointer") problem = f.message.substr(0, f.message.find(':'));
    EXPECT_EQ(problem, c.problem);
  }
}

TEST_F(RuntimeStateTest, AbandonCheckpointClosesAnOpenSaveOnce) {
  // An open save is simply a checkpoint.started event with no later receipt. Its revision 20 and
  // creation time 5 reappear in the message below.
  raw_exec(fmt::format(
      "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
      "project_revision,created_at) VALUES('{}','{}','{}','checkpoint.started','normal','s','{{}}',"
      "20,5)",
      tid("E1"), p_, tid("S1")));
  RuntimeAudit open = inspect(0);
  ASSERT_EQ(open.findings.size(), 2u);
  EXPECT_EQ(open.findings[0].code, "incomplete_checkpoint");
  EXPECT_EQ(
      open.findings[0].message,
      "Checkpoint save started at revision 20 and 5 has no completion or abandonment receipt; it may still "
      "be in flight");
  // The attempt is identified by the id of its started event; there is no separate attempt row.
  auto abandoned = repair(RepairKind::AbandonCheckpoint, tid("E1"));
  ASSERT_TRUE(abandoned) << abandoned.error().display();
  EXPECT_EQ(abandoned->event.payload.at("attempt_id"), tid("E1"));
  // The abandonment event acts as the receipt, so the attempt drops out and the finding for the
  // active session S1 is left.
  EXPECT_EQ(inspect(0).findings.size(), 1u);
  auto again = repair(RepairKind::AbandonCheckpoint, tid("E1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "checkpoint attempt " + tid("E1") + " is already abandoned");
  // This id does name an existing event, but of the abandonment and not of a start, so it is
  // answered like an unknown attempt.
  auto not_started = repair(RepairKind::AbandonCheckpoint, abandoned->event.id);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().text, "checkpoint save attempt " + abandoned->event.id);
}

// Takes one branch through three states: not current, current and valid, current but abandoned.
// The first two are refused with different messages, and the repair succeeds in the third alone.
TEST_F(RuntimeStateTest, ClearInvalidBranchOnlyForAnUnusableCurrentBranch) {
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b1',3,'active',1)",
                  tid("B1"), p_));
  auto not_current = repair(RepairKind::ClearInvalidBranch, tid("B1"));
  ASSERT_FALSE(not_current);
  EXPECT_EQ(not_current.error().text, "branch " + tid("B1") + " is not the project's current branch");
  raw_exec(fmt::format("UPDATE projects SET current_branch_id='{}'", tid("B1")));
  auto valid = repair(RepairKind::ClearInvalidBranch, tid("B1"));
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().text, "current branch " + tid("B1") + " is still valid");

  raw_exec("UPDATE branches SET status='abandoned'");
  RuntimeAudit found = inspect(0);
  ASSERT_EQ(found.findings[0].code, "invalid_branch");
  EXPECT_EQ(found.findings[0].message, "current branch is abandoned");
  auto cleared = repair(RepairKind::ClearInvalidBranch, tid("B1"));
  ASSERT_TRUE(cleared) << cleared.error().display();
  // The event still names B1 as its branch while the payload records the new, null pointer, so the
  // log keeps what was cleared.
  EXPECT_EQ(cleared->event.branch_id, tid("B1"));
  EXPECT_TRUE(cleared->event.payload.at("current_branch_id").is_null());
  EXPECT_EQ(raw_int("SELECT count(*) FROM projects WHERE current_branch_id IS NULL"), 1);
}

// Each repair stores its payload byte for byte; absent values are null where
// the repair always writes its member.
TEST_F(RuntimeStateTest, EachRepairStoresItsPayloadExactly) {
  // Reads the stored column text itself, because comparing parsed JSON would hide differences in
  // spacing or member order.
  auto stored = [&](const std::string& event_id) {
    return *store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                       event_id);
  };
  work("W2");
  claim("C1", "W1", 500);
  claim("C2", "W2", std::nullopt);
  // C1 has to be expired before the session is interrupted: the later payload then has an empty
  // expired_claim_ids array, which must be written as an array and not left out. Expiry 500 and
  // clock 1000 differ on purpose here, so swapping expired_at and reconciled_at would show.
  auto expired = repair(RepairKind::ExpireClaim, tid("C1"), 1000, "lapsed");
  ASSERT_TRUE(expired) << expired.error().display();
  EXPECT_EQ(stored(expired->event.id), core::json::compact(core::Json{{"claim_id", tid("C1")},
                                                                      {"session_id", tid("S1")},
                                                                      {"expired_at", 500},
                                                                      {"reconciled_at", 1000},
                                                                      {"reason", "lapsed"}}));
  auto interrupted = repair(RepairKind::InterruptSession, tid("S1"), 1000, "gone");
  ASSERT_TRUE(interrupted) << interrupted.error().display();
  EXPECT_EQ(stored(interrupted->event.id),
            core::json::compact(core::Json{{"session_id", tid("S1")},
                                           {"status", "interrupted"},
                                           {"expired_claim_ids", core::Json::array()},
                                           {"released_claim_ids", core::Json::array({tid("C2")})},
                                           {"last_checkpoint_id", nullptr},
                                           {"reconciled_at", 1000},
                                           {"reason", "gone"}}));
  // The started event is added after S1 was interrupted, so the repair below also shows that an
  // attempt can be abandoned when its session is no longer active.
  raw_exec(fmt::format(
      "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
      "project_revision,created_at) VALUES('{}','{}','{}','checkpoint.started','normal','s','{{}}',"
      "20,5)",
      tid("E1"), p_, tid("S1")));
  auto abandoned = repair(RepairKind::AbandonCheckpoint, tid("E1"), 1000, "stale");
  ASSERT_TRUE(abandoned) << abandoned.error().display();
  EXPECT_EQ(stored(abandoned->event.id),
            core::json::compact(core::Json{{"attempt_id", tid("E1")}, {"reason", "stale"}}));
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b1',3,'abandoned',1)",
                  tid("B1"), p_));
  // The branch was inserted as abandoned; making it current completes the precondition for
  // clearing it.
  raw_exec(fmt::format("UPDATE projects SET current_branch_id='{}'", tid("B1")));
  auto cleared = repair(RepairKind::ClearInvalidBranch, tid("B1"), 1000, "closed");
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(stored(cleared->event.id),
            core::json::compact(
                core::Json{{"branch_id", tid("B1")}, {"current_branch_id", nullptr}, {"reason", "closed"}}));
}

}  // namespace
}  // namespace kiv::store::runtime_state
