/*
 * Exercises proposal creation, review, target resolution, listing and attempt lookups against a
 * project that the fixture seeds at revision 20, plus two helpers that need no store. A typical
 * test creates a proposal, moves it with review actions, then compares the returned record and
 * event with what the store holds. Raw SQL between the steps changes a source, session or work
 * item, so the next call has to notice the new state by itself. Refusals are matched on exact
 * message text, so rewording a message in the store code breaks tests here.
 */
#include "store/mutation/proposals.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/request.hpp"
#include "store/mutation/testing/proposal_fixture.hpp"

namespace kiv::store::mutation {
namespace {

using core::ErrorKind;
using core::mutation::ProposalAction;

using testing::kFingerprint;
using testing::ProposalTest;

// Gives the bare text without whatever display() adds, so expectations can match it exactly.
std::string message(const core::Error& e) {
  return e.text;
}

TEST_F(ProposalTest, CreateRecordsADraftWithItsEvent) {
  auto created = create(draft(patch(), tid("S1")));
  ASSERT_TRUE(created) << created.error().display();
  const MutationProposal& p = created->proposal;
  EXPECT_EQ(p.status, ProposalStatus::Draft);
  EXPECT_EQ(p.revision, 1u);
  // The proposal keeps the project revision it was prepared against, 20, while recording it moves
  // the project itself to 21.
  EXPECT_EQ(p.expected_revision, 20u);
  EXPECT_EQ(p.work_item_id, w1_);
  EXPECT_EQ(revision(), 21u);

  const core::Json& payload = created->event.payload;
  EXPECT_EQ(created->event.event_type, "proposal.created");
  EXPECT_EQ(created->event.session_id, tid("S1"));
  EXPECT_EQ(payload["action"], "create");
  // A creation has no earlier state and no reviewer, so both members are present with null values.
  EXPECT_TRUE(payload["from"].is_null());
  EXPECT_TRUE(payload["actor"].is_null());
  EXPECT_EQ(payload["to"], "draft");
  EXPECT_EQ(payload["proposal_revision"], 1);
  EXPECT_EQ(payload["target_kind"], "work_item");
  EXPECT_EQ(payload["target_key"], "W1");
  EXPECT_EQ(payload["intent"], "retitle");
  EXPECT_TRUE(payload["work_action"].is_null());

  // Reading the proposal back and comparing the JSON forms shows that the printed fields survive
  // storage, not just that create returned them.
  auto loaded = load_proposal(store_, p_, p.id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(proposal_to_json(*loaded), proposal_to_json(p));
  auto decoded = core::codec::read<core::mutation::MutationPatch>(loaded->patch);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, patch());
  // Absent bindings are left out of the stored patch, not written as null.
  EXPECT_FALSE(loaded->patch.contains("work_action"));
  EXPECT_FALSE(loaded->patch.contains("host_edit"));

  EXPECT_EQ(load_proposal(store_, p_, tid("NOPE")).error().text, "mutation proposal " + tid("NOPE"));
}

// The creation and each review store all fourteen members, absent ones as
// null, byte for byte.
TEST_F(ProposalTest, CreationAndReviewsStoreTheirPayloadExactly) {
  auto created = create(draft(patch()));
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->proposal.id;
  // Only the members that differ between creation and review are parameters. The expected_revision
  // member stays 20 in both payloads because it belongs to the proposal's binding, not to the
  // event that reports it.
  auto expected = [&](std::string_view action, core::Json from, std::string_view to, core::Json actor,
                      core::Json reason, uint64_t proposal_revision) {
    return core::json::compact(core::Json{{"proposal_id", id},
                                          {"source_id", src_},
                                          {"action", action},
                                          {"from", from},
                                          {"to", to},
                                          {"actor", actor},
                                          {"reason", reason},
                                          {"intent", "retitle"},
                                          {"target_kind", "work_item"},
                                          {"target_id", w1_},
                                          {"target_key", "W1"},
                                          {"proposal_revision", proposal_revision},
                                          {"expected_revision", 20},
                                          {"work_action", nullptr}});
  };
  // Reads the column's raw text instead of a decoded record, so a change in spacing, member order
  // or null handling fails the comparison.
  auto stored = [&](const std::string& event_id) {
    return *store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                       event_id);
  };
  EXPECT_EQ(stored(created->event.id), expected("create", nullptr, "draft", nullptr, nullptr, 1));
  auto submitted = review(id, ProposalAction::Submit);
  ASSERT_TRUE(submitted) << submitted.error().display();
  // The second event links the states: it goes from draft to ready and carries proposal revision
  // 2, the value after the move.
  EXPECT_EQ(stored(submitted->event.id), expected("submit", "draft", "ready", "alice", "looks right", 2));
}

TEST_F(ProposalTest, CreateRefusalsLeaveNothingBehind) {
  // The draft names its mutation type beside the patch, and the two must agree. Here only the
  // outer name changes.
  ProposalDraft wrong_type = draft(patch());
  wrong_type.mutation_type = "work.complete";
  auto refused = create(wrong_type);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "mutation type disagrees with its validated proposal envelope");

  // The session is ended directly in the table, so the next creation names a session that exists
  // but can no longer own a proposal.
  raw_exec(fmt::format("UPDATE sessions SET status='ended',ended_at=1 WHERE id='{}'", tid("S1")));
  refused = create(draft(patch(), tid("S1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidTransition);
  EXPECT_EQ(message(refused.error()), fmt::format("proposal session {} is ended", tid("S1")));

  // Neither refusal may insert a row or use up a project revision, so the count is 0 and the
  // project is still at 20.
  EXPECT_EQ(raw_int("SELECT count(*) FROM mutation_proposals"), 0);
  EXPECT_EQ(revision(), 20u);
}

TEST_F(ProposalTest, ReviewMovesThroughTheStatesAndRefusesTheRest) {
  auto created = create(draft(patch()));
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->proposal.id;

  // A draft has to be submitted before it can be approved. The message spells the action and the
  // status as their enumerator names, not as the lowercase JSON words.
  auto early = review(id, ProposalAction::Approve);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::InvalidTransition);
  EXPECT_EQ(message(early.error()), "cannot Approve a Draft proposal");

  // Two values hold only whitespace and two are one byte over the limit: 257 for the actor and
  // 16385 for the reason. A blank value therefore counts as empty even though its length is not
  // zero.
  const std::vector<std::pair<std::string, std::string>> bounds = {
      {"  ", "ok"}, {"alice", "\t"}, {std::string(257, 'a'), "ok"}, {"alice", std::string(16385, 'r')}};
  // Submit is legal for a draft, so only the bounds can cause these refusals. The draft must come
  // out unchanged, since the steps below start from it at revision 1.
  for (const auto& [actor, reason] : bounds) {
    auto bad = review(id, ProposalAction::Submit, actor, reason);
    ASSERT_FALSE(bad);
    EXPECT_EQ(message(bad.error()),
              "proposal review requires an actor of 1..256 bytes and reason of 1..16384 bytes");
  }

  struct Step {
    ProposalAction action;
    ProposalStatus to;
    const char* event_type;
  };
  // Creation gave revision 1 and the refused reviews above added nothing, so the four accepted
  // steps end at 5.
  uint64_t expected_proposal_revision = 1;
  // The order matters, since each step starts from the status the one before it left.
  // RequireManualApply keeps the proposal approved yet still counts as a revision with its own
  // event, and an approved proposal can still be rejected.
  for (Step step : {Step{ProposalAction::Submit, ProposalStatus::Ready, "proposal.ready"},
                    Step{ProposalAction::Approve, ProposalStatus::Approved, "proposal.approved"},
                    Step{ProposalAction::RequireManualApply, ProposalStatus::Approved, "proposal.required"},
                    Step{ProposalAction::Reject, ProposalStatus::Rejected, "proposal.rejected"}}) {
    // The padding around both values must be gone from the event payload checked below.
    auto reviewed = review(id, step.action, "  alice ", " because ");
    ASSERT_TRUE(reviewed) << reviewed.error().display();
    ++expected_proposal_revision;
    EXPECT_EQ(reviewed->proposal.status, step.to);
    EXPECT_EQ(reviewed->proposal.revision, expected_proposal_revision);
    EXPECT_EQ(reviewed->event.event_type, step.event_type);
    EXPECT_EQ(reviewed->event.payload["actor"], "alice");
    EXPECT_EQ(reviewed->event.payload["reason"], "because");
    EXPECT_EQ(reviewed->event.payload["to"], proposal_status_name(step.to));
    EXPECT_EQ(reviewed->event.payload["proposal_revision"], expected_proposal_revision);
    EXPECT_EQ(reviewed->event.work_item_id, w1_);
  }
  // Rejected is an end state here: even Submit, the first step for a draft, is refused.
  auto final_state = review(id, ProposalAction::Submit);
  ASSERT_FALSE(final_state);
  EXPECT_EQ(message(final_state.error()), "cannot Submit a Rejected proposal");

  // A review prepared against an older project revision changes nothing.
  auto second = create(draft(patch()));
  ASSERT_TRUE(second);
  // The action suits a draft and both texts are within bounds, so the project revision, one behind
  // the current one, is the only reason to refuse.
  auto stale =
      review_proposal(store_, p_, second->proposal.id, revision() - 1, ProposalAction::Submit, "a", "r");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ErrorKind::RevisionConflict);
  EXPECT_EQ(load_proposal(store_, p_, second->proposal.id)->status, ProposalStatus::Draft);
}

TEST_F(ProposalTest, ReverifyingReviewsSeeTheSourceChange) {
  auto created = create(draft(patch()));
  ASSERT_TRUE(created);
  // Replaces the fingerprint the draft was bound to, without touching the proposal row.
  raw_exec(
      fmt::format("UPDATE sources SET fingerprint='sha256:{}' WHERE id='{}'", std::string(64, 'b'), src_));
  auto submitted = review(created->proposal.id, ProposalAction::Submit);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(message(submitted.error()),
            fmt::format("source {} no longer matches the proposal binding", src_));
  // Rejecting needs no re-verification.
  EXPECT_TRUE(review(created->proposal.id, ProposalAction::Reject));
}

TEST_F(ProposalTest, AHostRequestHasOneProposalWhateverItsStatus) {
  core::mutation::MutationPatch hosted = hosted_patch("req-1");
  auto first = create(draft(hosted));
  ASSERT_TRUE(first) << first.error().display();
  // Rejecting the first proposal does not free its request key, so the second creation with the
  // same key must fail.
  ASSERT_TRUE(review(first->proposal.id, ProposalAction::Reject));

  auto again = create(draft(hosted));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(message(again.error()), "host request already has a proposal; inspect its retained result");

  auto found = find_proposal_by_request_key(store_, p_, "req-1");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, first->proposal.id);
  // The star unwraps the result and the check then sees an empty optional: an unknown key is a
  // normal answer, while an unknown project is an error.
  EXPECT_FALSE(*find_proposal_by_request_key(store_, p_, "req-2"));
  auto unknown_project = find_proposal_by_request_key(store_, tid("P9"), "req-1");
  ASSERT_FALSE(unknown_project);
  EXPECT_EQ(unknown_project.error().kind, ErrorKind::NotFound);
}

TEST_F(ProposalTest, TargetVerificationAgainstTheCurrentProjection) {
  // One row changes the seeded state and names the refusal that creation must give. An empty text
  // means creation must succeed, and the kind in that row is then not read.
  struct Case {
    const char* name;
    std::function<void()> change;
    ErrorKind kind;
    std::string text;
  };
  // The ids are formatted into the expected texts before the loop sets up the fixture again, so
  // each SetUp has to produce the same ids.
  const std::string meta_conflict =
      fmt::format("mutation target {} no longer matches its indexed revision and source reference", w1_);
  const std::vector<Case> cases = {
      {"key order only",
       [&] {
         // The config is compared by content: rewriting it with the same members passes, while the
         // later row that adds "c" conflicts.
         raw_exec(
             fmt::format("UPDATE sources SET config_json='{{\"a\":1,\"b\":2}}' "
                         "WHERE id='{}'",
                         src_));
       },
       ErrorKind::NotFound, ""},
      {"stale", [&] { raw_exec(fmt::format("UPDATE sources SET freshness='stale' WHERE id='{}'", src_)); },
       ErrorKind::SourceStale, "proposal source " + src_},
      {"config gained a key",
       [&] {
         raw_exec(
             fmt::format("UPDATE sources SET config_json='{{\"a\":1,\"b\":2,\"c\":3}}' WHERE id='{}'", src_));
       },
       ErrorKind::SourceConflict, fmt::format("source {} no longer matches the proposal binding", src_)},
      {"source revision", [&] { raw_exec(fmt::format("UPDATE sources SET revision=3 WHERE id='{}'", src_)); },
       ErrorKind::SourceConflict, fmt::format("source {} no longer matches the proposal binding", src_)},
      {"source retired", [&] { raw_exec(fmt::format("UPDATE sources SET active=0 WHERE id='{}'", src_)); },
       ErrorKind::NotFound, "active source " + src_},
      {"target retired", [&] { raw_exec(fmt::format("UPDATE work_items SET active=0 WHERE id='{}'", w1_)); },
       ErrorKind::SourceConflict, fmt::format("mutation target {} is missing, retired, or rebound", w1_)},
      {"moved lines",
       [&] {
         // Only the start line in the indexed payload changes, which is enough to break the match
         // with the source reference in the draft's target.
         core::Json payload = meta_json(w1_, "W1");
         payload["source_ref"]["start_line"] = 7;
         set_work_payload(w1_, "W1", payload);
       },
       ErrorKind::SourceConflict, meta_conflict},
      {"payload not an object", [&] { set_work_payload(w1_, "W1", core::Json::array()); },
       ErrorKind::InvalidInput,
       "target lacks projection metadata: invalid type: sequence, expected an object"},
  };
  // The framework has already run SetUp once, so each round tears down first and then starts from
  // fresh state. The framework's own TearDown closes the last round, and no row sees an earlier
  // row's change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposalTest::TearDown();
    ProposalTest::SetUp();
    c.change();
    auto created = create(draft(patch()));
    if (c.text.empty()) {
      EXPECT_TRUE(created) << created.error().display();
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, c.kind);
    EXPECT_EQ(message(created.error()), c.text);
  }
}

TEST_F(ProposalTest, ResolvingTargetsByIdOrKey) {
  // W2's external key is W1's id.
  raw_exec(store::testing::insert_work_item_sql(p_, tid("W2"), w1_, src_,
                                                core::json::compact(meta_json(tid("W2"), w1_))));
  // A reference of only whitespace is refused as empty before it can be reported as not found.
  auto blank = resolve_target(store_, p_, core::EntityKind::WorkItem, " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(message(blank.error()), "mutation target reference must not be empty");

  auto by_key = resolve_target(store_, p_, core::EntityKind::WorkItem, "W1");
  ASSERT_TRUE(by_key) << by_key.error().display();
  EXPECT_EQ(by_key->payload["id"], w1_);
  EXPECT_EQ(by_key->source.id, src_);
  EXPECT_EQ(by_key->project_revision, 20u);

  // W2's key is W1's id: one reference naming two targets.
  auto ambiguous = resolve_target(store_, p_, core::EntityKind::WorkItem, w1_);
  // The match by id does not win over the match by key; the caller gets an error instead of a
  // silent choice.
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(message(ambiguous.error()), "ambiguous WorkItem mutation target " + w1_);

  // The blank check does not trim the reference, so " W1" is looked up as given and matches
  // nothing. That is why the message shows two spaces before W1.
  auto padded = resolve_target(store_, p_, core::EntityKind::WorkItem, " W1");
  ASSERT_FALSE(padded);
  EXPECT_EQ(message(padded.error()), "source-backed WorkItem mutation target  W1");
  auto other_kind = resolve_target(store_, p_, core::EntityKind::Goal, "W1");
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().kind, ErrorKind::NotFound);

  // The work item row stays active, but retiring its source is enough to make it unresolvable.
  raw_exec(fmt::format("UPDATE sources SET active=0 WHERE id='{}'", src_));
  EXPECT_EQ(resolve_target(store_, p_, core::EntityKind::WorkItem, "W1").error().kind, ErrorKind::NotFound);
}

TEST_F(ProposalTest, AnUnfinishedApplicationBlocksReviewOfItsOwnProposalOnly) {
  auto a = create(draft(patch()));
  auto b = create(draft(patch()));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(review(a->proposal.id, ProposalAction::Submit));

  // A's attempt is unfinished, then B's newer attempt on the same source.
  const std::string older = add_attempt("AT1", a->proposal.id, 30);
  // Both attempts are open on one source, and the lookup by source returns the newer one, which
  // belongs to B.
  const std::string newer = add_attempt("AT2", b->proposal.id, 31);
  auto pending = pending_apply_attempt(store_.connection, p_, src_);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->event_id, newer);

  // A stays blocked although the source's newest open attempt is B's, so the check must look at
  // the proposal's own attempts; the lookup by source alone would miss this one.
  auto blocked = review(a->proposal.id, ProposalAction::Approve);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(message(blocked.error()),
            "proposal has an unfinished application; inspect and recover it before review");

  resolve_attempt("RS1", older, 32);
  // A resolved attempt is still returned as the latest, now naming the event that resolved it.
  // Callers have to look at resolved_by to tell finished from pending.
  auto latest = latest_proposal_attempt(store_.connection, p_, a->proposal.id);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->resolved_by, tid("RS1"));
  EXPECT_EQ((*latest)->write_plan.before_size, 1u);
  // B's attempt is still open at this point, which shows that another proposal's attempt on the
  // same source does not block A.
  EXPECT_TRUE(review(a->proposal.id, ProposalAction::Approve));
  EXPECT_FALSE(*latest_proposal_attempt(store_.connection, p_, tid("NONE")));
}

TEST_F(ProposalTest, ListingOrdersByProposalRevision) {
  auto a = create(draft(patch()));
  auto b = create(draft(patch()));
  ASSERT_TRUE(a && b);
  // The submit puts A at revision 2 while B stays at 1, so A must be listed first.
  ASSERT_TRUE(review(a->proposal.id, ProposalAction::Submit));

  auto all = list_proposals(store_, p_, std::nullopt, 10);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, a->proposal.id);
  auto drafts = list_proposals(store_, p_, ProposalStatus::Draft, 10);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].id, b->proposal.id);
  EXPECT_EQ(list_proposals(store_, p_, std::nullopt, 1)->size(), 1u);
  // The two values lie just outside the range on either side. They are refused, not clamped to 1
  // or 100.
  for (uint64_t limit : {0, 101})
    EXPECT_EQ(message(list_proposals(store_, p_, std::nullopt, limit).error()),
              "proposal limit must be 1..100");
  // An unknown project is an error, so it cannot be mistaken for a project without proposals.
  EXPECT_EQ(list_proposals(store_, tid("P9"), std::nullopt, 1).error().kind, ErrorKind::NotFound);
}

TEST(ProposalEventPayload, IntentUpTo4096Bytes) {
  // A default proposal with a patch holding only an intent is enough, because the payload builder
  // needs no store.
  MutationProposal proposal;
  proposal.patch = core::Json{{"intent", std::string(4096, 'i')}};
  EXPECT_EQ(
      core::codec::to_json(*proposal_event_payload(proposal, "create", std::nullopt, ProposalStatus::Draft,
                                                   std::nullopt, std::nullopt))["intent"],
      std::string(4096, 'i'));
  // One byte over the limit turns the intent into null; it is neither cut to 4096 bytes nor
  // refused.
  proposal.patch["intent"] = std::string(4097, 'i');
  core::Json payload = core::codec::to_json(*proposal_event_payload(
      proposal, "create", std::nullopt, ProposalStatus::Draft, std::nullopt, std::nullopt));
  EXPECT_TRUE(payload["intent"].is_null());
  // The patch has no target, so that member is null too, and the payload still has its full
  // fourteen members.
  EXPECT_TRUE(payload["target_kind"].is_null());
  EXPECT_EQ(payload.size(), 14u);
}

TEST(EvidenceTargetBinding, WorkItemIdOfTheEvidenceRecord) {
  core::mutation::MutationPatch request;
  request.target.kind = core::EntityKind::Evidence;
  // The star unwraps the result, so this checks for an empty optional: evidence tied to no work
  // item is valid.
  EXPECT_FALSE(*check_evidence_target(request, core::Json{{"work_item_id", nullptr}}));
  EXPECT_EQ(*check_evidence_target(request, core::Json{{"work_item_id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}),
            "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  auto bad = check_evidence_target(request, core::Json{{"work_item_id", 5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(bad.error().text.starts_with("evidence target has invalid work binding: "));
  // The same payload with a valid id now yields nothing, since the binding is read only when the
  // target is evidence.
  request.target.kind = core::EntityKind::Goal;
  EXPECT_FALSE(*check_evidence_target(request, core::Json{{"work_item_id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}));
}

}  // namespace
}  // namespace kiv::store::mutation
