/*
 * Runs the two-step checkpoint save against the store that ProjectStoreTest opens and checks both
 * the returned records and the stored rows. Raw event rows give the session a history,
 * start_checkpoint records an attempt, and create_checkpoint turns it into a checkpoint with a
 * session delta. Revisions tie the steps together: the project stands at 20 and each successful
 * step raises it by one, so a test passes 20 to the start, 21 to the completion and carries on
 * from 22. Stored payloads are compared as compact JSON text, refusals by error kind or exact
 * message.
 */
#include "store/checkpoint_save/checkpoint_save.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "store/checkpoint/checkpoint_draft.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::checkpoint_save {
namespace {

using checkpoint::CheckpointDraft;

// A valid draft whose values show what the save changes and what it keeps: the upper-case hash
// comes back in lower case in the checkpoint, while the padded digest and the unsorted, repeated
// changed entities come back as they are.
CheckpointDraft draft(std::vector<std::string> changed = {"b", "a", "b"}) {
  return CheckpointDraft{.context_hash = std::string(64, 'A'),
                         .digest = "  parser done  ",
                         .next_action = "wire the reader",
                         .open_loops = {},
                         .changed_entities = std::move(changed)};
}

// Adds to the base fixture one workstream binding for session S1 and helpers that write history
// straight into the tables. p_ is the project id and tid() turns a short tag into an id, so the
// same tag names the same row throughout a test.
class CheckpointSaveTest : public testing::ProjectStoreTest {
 protected:
  // The base SetUp runs first because the insert needs its store and project id. Foreign keys are
  // switched off in the same batch, as the work item and workstream named by the row are not
  // inserted here.
  void SetUp() override {
    ProjectStoreTest::SetUp();
    // The binding alone, without its catalog: the save reads only this row.
    raw_exec(
        fmt::format("PRAGMA foreign_keys=0;INSERT INTO "
                    "session_workstreams(project_id,session_id,work_item_id,workstream_id,"
                    "ownership_revision,authority_version) VALUES('{}','{}','{}','{}',1,1)",
                    p_, tid("S1"), tid("W1"), tid("WA")));
  }
  // Inserts an event row past the store's own write path, so the project's revision does not move
  // and the caller picks the row's revision, which doubles as its created_at. Payload and summary
  // are spliced into quoted SQL text, so neither may contain a single quote.
  void event(std::string_view tag, uint64_t revision, std::string_view type, std::string_view payload,
             bool own_session = true, std::string summary = "s") {
    // The session id brings its own quotes because the other branch must be a bare NULL; a quoted
    // one would be stored as the text 'NULL'.
    raw_exec(fmt::format(
        "INSERT INTO "
        "events(id,project_id,session_id,event_type,importance,summary,payload_json,project_revision,"
        "created_at) VALUES('{}','{}',{},'{}','normal','{}','{}',{},{})",
        tid(tag), p_, own_session ? "'" + tid("S1") + "'" : "NULL", type, summary, payload, revision,
        revision));
  }
  // Payload of a source event that reports work item W1 updated from revision 1 to 2. Without the
  // after state the change list stays the same, so the missing state is the one difference between
  // the two forms.
  std::string source_receipt(bool with_after) {
    std::string after = fmt::format(
        R"({{"id":"{}","domain":"work","role":"primary","locator":"SRC.md","format":"markdown","adapter":"a",)"
        R"("revision":2,"fingerprint":"f","freshness":"fresh","active":true}})",
        tid("SRC"));
    // Doubled braces are fmt's escape for literal ones. `after` goes in as an argument and is not
    // parsed again, so its braces are already single.
    return fmt::format(
        R"({{"source_id":"{}","change_schema":1,"before":null,"after":{},"changes":[{{"kind":"work_items",)"
        R"("id":"{}","external_key":"W1","action":"updated","before_revision":1,"after_revision":2}}]}})",
        tid("SRC"), with_after ? after : "null", tid("W1"));
  }
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one. After a failure the caller gets an empty record, so its next step fails on the
  // empty id instead of reading a missing result.
  events::EventRecord start(uint64_t revision, std::optional<std::string> agent = std::nullopt) {
    auto started = start_checkpoint(store_, p_, revision, tid("S1"), agent, draft());
    EXPECT_TRUE(started) << started.error().display();
    return started ? *started : events::EventRecord{};
  }
};

// The first window runs from after revision 7 through 20, so E8 is the first event inside it and
// E5 falls outside.
TEST_F(CheckpointSaveTest, SaveRecordsTheSessionWindowAndItsReceipt) {
  // One character over the summary limit, next to a summary exactly at it: 241 is cut to 240 plus
  // an ellipsis, 240 stays whole.
  event("E8", 8, "work.progressed", "{}", true, std::string(241, 'x'));
  event("E9", 9, "work.progressed", "{}", true, std::string(240, 'y'));
  event("E10", 10, "checkpoint.abandoned", "{}");
  // Source events carry no session id, yet they reach the delta as source observations. E11 holds
  // the change details; E12 names only its source, so its historical details are unknown.
  event("E11", 11, "source.projected", source_receipt(true), false);
  event("E12", 12, "source.registered", fmt::format(R"({{"source_id":"{}"}})", tid("SRC")), false);
  event("E13", 13, "evidence.recorded", fmt::format(R"({{"evidence_id":"{}"}})", tid("EV")));
  event("E5", 5, "work.progressed", "{}");  // before the session started

  auto attempt = start(20, "a");
  // The project was at 20, so the attempt lands at 21. The completion is therefore given 21, while
  // the checkpoint still describes 20.
  EXPECT_EQ(attempt.project_revision, 21u);
  EXPECT_EQ(attempt.payload.at("base_project_revision"), 20);
  EXPECT_EQ(attempt.payload.at("actor").at("origin"), "caller_supplied_agent");
  EXPECT_EQ(attempt.work_item_id, tid("W1"));

  auto created = create_checkpoint(store_, p_, 21, attempt.id);
  ASSERT_TRUE(created) << created.error().display();
  const auto& cp = created->value;
  EXPECT_EQ(cp.project_revision, 20u);
  EXPECT_EQ(cp.context_hash, std::string(64, 'a'));
  EXPECT_EQ(cp.digest, "  parser done  ");
  EXPECT_EQ(cp.changed_entities, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(created->event.event_type, "checkpoint.created");
  EXPECT_EQ(created->event.payload.at("attempt_id"), attempt.id);
  EXPECT_EQ(created->event.payload.at("actor").at("agent_id"), "a");
  EXPECT_EQ(raw_int("SELECT revision FROM sessions"), 2);

  auto delta = checkpoint_session_delta(store_, p_, cp.id);
  ASSERT_TRUE(delta) << delta.error().display();
  ASSERT_TRUE(*delta);
  const SessionDeltaSnapshot& d = **delta;
  EXPECT_EQ(d.after_revision, 7u);
  EXPECT_EQ(d.through_revision, 20u);
  EXPECT_FALSE(d.baseline_checkpoint_id);
  ASSERT_EQ(d.session_events.size(), 3u);  // E8, E9, E13: bookkeeping and source events left out
  EXPECT_EQ(d.session_events[0].summary, std::string(240, 'x') + "\u2026");
  EXPECT_EQ(d.session_events[1].summary, std::string(240, 'y'));
  ASSERT_EQ(d.source_observations.size(), 2u);
  EXPECT_TRUE(d.source_observations[0].historical_details_known);
  EXPECT_TRUE(d.source_observations[0].after);
  EXPECT_FALSE(d.source_observations[1].historical_details_known);
  // Observed entities are derived from the events, prefixed with their kind and in alphabetical
  // order: evidence comes first although E13 is later than E11. Reported entities repeat the
  // draft's list, order and duplicates included.
  EXPECT_EQ(d.observed_changed_entities,
            (std::vector<std::string>{"evidence:" + tid("EV"), "work_items:" + tid("W1")}));
  EXPECT_EQ(d.reported_changed_entities, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(d.scope.size(), 349u);

  auto receipt = load_checkpoint_receipt(store_, p_, cp.id);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->at("delta_recorded"), true);
  EXPECT_EQ(receipt->at("session_event_count"), 3);
  EXPECT_EQ(receipt->at("source_observation_count"), 2);
  EXPECT_EQ(receipt->at("after_revision"), 7);

  // The second checkpoint's window starts where the first one's ends.
  auto second = start(22);
  // The first save left the project at 22, so the second attempt is at 23.
  auto again = create_checkpoint(store_, p_, 23, second.id);
  ASSERT_TRUE(again) << again.error().display();
  auto second_delta = checkpoint_session_delta(store_, p_, again->value.id);
  ASSERT_TRUE(second_delta && *second_delta);
  // The new window starts after 20, the revision the first checkpoint describes, not after 22,
  // where it was committed. Events written in between would thus still be seen; here they are the
  // first save's own started and created events, which are left out, so the list is empty.
  EXPECT_EQ((*second_delta)->after_revision, 20u);
  EXPECT_EQ((*second_delta)->baseline_checkpoint_id, cp.id);
  EXPECT_TRUE((*second_delta)->session_events.empty());
  auto latest = checkpoint::latest_session_checkpoint(store_, p_, tid("S1"));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, again->value.id);

  // 24 is the project's current revision, so the refusal comes from the attempt: it sits at 23 and
  // is no longer the last write.
  auto twice = create_checkpoint(store_, p_, 24, second.id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, core::ErrorKind::RevisionConflict);
}

// The attempt's stored payload is, byte for byte, its four members in the
// store's key order: with a caller's agent and without one.
TEST_F(CheckpointSaveTest, AnAttemptStoresItsDraftBaseAndActor) {
  uint64_t revision = 20;
  for (const std::optional<std::string>& agent :
       {std::optional<std::string>("a"), std::optional<std::string>()}) {
    SCOPED_TRACE(agent.value_or("no agent"));
    const events::EventRecord attempt = start(revision, agent);
    // The draft is expected as the caller gave it, upper-case hash included; the lower-case form
    // first appears in the checkpoint.
    const core::Json expected{{"save_schema", 1},
                              {"base_project_revision", revision},
                              {"draft", core::codec::to_json(draft())},
                              {"actor", core::codec::to_json(checkpoint::actor_identity(agent))}};
    EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                          attempt.id),
              core::json::compact(expected));
    // The next attempt starts from this one's revision. The first attempt is still pending then,
    // which does not block a second.
    revision = attempt.project_revision;
  }
}

// The checkpoint's stored payload is, byte for byte, the checkpoint's members,
// its workstream binding, the attempt and the session delta, with the attempt's
// actor as recorded: an agent's, an undeclared one, null, or none (not recorded).
TEST_F(CheckpointSaveTest, ACheckpointStoresItsMembersAndTheAttemptsActor) {
  const std::string draft_text = core::json::compact(core::codec::to_json(draft()));
  // A raw case writes its own checkpoint.started row, since start_checkpoint records an actor with
  // each attempt and could not produce one that is null or absent.
  struct Case {
    std::string name;
    std::optional<std::string> actor;  // the attempt's stored actor member; none: the attempt has no actor
    std::optional<std::string> agent;  // started through the store with this agent, unless `raw`
    bool raw = false;
  };
  uint64_t revision = 20;
  int n = 0;
  for (const Case& c :
       {Case{"agent", std::nullopt, "a"}, Case{"undeclared", std::nullopt, std::nullopt},
        Case{"null actor", "null", std::nullopt, true}, Case{"no actor", std::nullopt, std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    std::string attempt_id;
    core::Json actor;
    if (c.raw) {
      const std::string tag = fmt::format("A{}", ++n);
      // The optional actor is spliced in with its leading comma, so the row ends in either
      // ,"actor":null or no actor member.
      event(tag, revision + 1, "checkpoint.started",
            fmt::format(R"({{"save_schema":1,"base_project_revision":{},"draft":{}{}}})", revision,
                        draft_text, c.actor ? R"(,"actor":)" + *c.actor : ""));
      // The raw insert leaves the project's revision behind. Moving it by hand makes the row the
      // project's last write, as the completion requires: in the first raw case the project goes
      // from 24 to 25 and the checkpoint lands at 26.
      raw_exec(fmt::format("UPDATE projects SET project_revision={}", revision + 1));
      attempt_id = tid(tag);
      // A null actor stays null in the receipt, while an absent one is replaced by the unrecorded
      // actor.
      actor = c.actor ? core::Json(nullptr) : core::codec::to_json(checkpoint::unrecorded_actor());
    } else {
      attempt_id = start(revision, c.agent).id;
      actor = core::codec::to_json(checkpoint::actor_identity(c.agent));
    }
    auto created = create_checkpoint(store_, p_, revision + 1, attempt_id);
    ASSERT_TRUE(created) << created.error().display();
    auto binding = scope_membership::load_session_workstreams(store_.connection, p_, tid("S1"));
    ASSERT_TRUE(binding);
    auto delta = checkpoint_session_delta(store_, p_, created->value.id);
    ASSERT_TRUE(delta && *delta);
    // The recorded project revision is the attempt's base, not the revision of either write. The
    // delta is read back through checkpoint_session_delta, so this checks that it is embedded
    // unchanged, not that its content is right.
    const core::Json expected{{"workstream_binding", core::codec::to_json(*binding)},
                              {"checkpoint_id", created->value.id},
                              {"context_hash", std::string(64, 'a')},
                              {"checkpoint_project_revision", revision},
                              {"changed_entities", core::Json::array({"b", "a", "b"})},
                              {"next_action", "wire the reader"},
                              {"actor", actor},
                              {"attempt_id", attempt_id},
                              {"session_delta", core::codec::to_json(**delta)}};
    EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                          created->event.id),
              core::json::compact(expected));
    revision = created->event.project_revision;
  }
}

// The first attempt is at 21 and the second at 22. Completing the first with the correct current
// revision 22 is still refused, because another write followed it.
TEST_F(CheckpointSaveTest, AnInterveningWriteLeavesTheAttemptPending) {
  auto first = start(20);
  auto second = start(21);  // any write between the two steps
  auto late = create_checkpoint(store_, p_, 22, first.id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(raw_int("SELECT count(*) FROM checkpoints"), 0);

  // The refused completion wrote nothing, so 22 is still current and the second attempt can be
  // completed.
  ASSERT_TRUE(create_checkpoint(store_, p_, 22, second.id));
  auto window = list_checkpoint_attempts(store_, p_, tid("S1"), 1);
  ASSERT_TRUE(window) << window.error().display();
  ASSERT_EQ(window->attempts.size(), 1u);
  EXPECT_EQ(window->attempts[0].id, second.id);
  EXPECT_EQ(window->attempts[0].status, AttemptStatus::Completed);
  EXPECT_EQ(window->attempts[0].base_project_revision, 21u);
  // The limit of 1 returns only the newest attempt. The older one shows up in may_have_more and in
  // incomplete_count, which counts past the limit.
  EXPECT_TRUE(window->may_have_more);
  EXPECT_EQ(window->incomplete_count, 1u);
  auto all = list_checkpoint_attempts(store_, p_, tid("S1"), 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(attempt_status_name(all->attempts[1].status), "pending_or_interrupted");
  auto bad = list_checkpoint_attempts(store_, p_, tid("S1"), 101);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "checkpoint attempt limit must be 1..100");

  // One attempt by its id: the pending one, the completed one, and the pending one once abandoned.
  EXPECT_EQ(*attempt_status(store_.connection, p_, first.id), AttemptStatus::PendingOrInterrupted);
  EXPECT_EQ(*attempt_status(store_.connection, p_, second.id), AttemptStatus::Completed);
  // The row's revision, 23, is the one the second save already took; what links the abandonment to
  // the first attempt is the attempt_id in the payload.
  event("AB", 23, "checkpoint.abandoned", fmt::format(R"({{"attempt_id":"{}","reason":"r"}})", first.id));
  EXPECT_EQ(*attempt_status(store_.connection, p_, first.id), AttemptStatus::Abandoned);
  // The id exists, but as a checkpoint.abandoned event, so the lookup must check the event type as
  // well as the id.
  auto unknown = attempt_status(store_.connection, p_, tid("AB"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: checkpoint save attempt " + tid("AB"));
}

// Each call passes revision 20, which stays valid only while no refusal writes anything; the
// counts at the end confirm that.
TEST_F(CheckpointSaveTest, RefusalsLeaveNoAttempt) {
  auto other = start_checkpoint(store_, p_, 20, tid("S1"), std::string("other"), draft());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(
      other.error().text,
      "checkpoint caller differs from the session agent; use session resume to continue in a new session "
      "with your own agent/provider/model, then save there");

  struct Case {
    const char* name;
    CheckpointDraft draft;
    std::optional<std::string> agent;
    std::string text;
  };
  // The fixed text, then each field to write again.
  const std::string kDraftMessage =
      "checkpoint requires a SHA256 context hash, digest, next action and nonblank list entries; ";
  const std::string kHashFault =
      "context_hash is not the 64 hex digits of a context hash: pass the work_context.context_hash of the "
      "context you last used (kiv --json context compile prints it); never invent one";
  // Changes a fresh copy of the valid draft, so each case is wrong only in the fields it names.
  auto with = [](auto change) {
    CheckpointDraft d = draft();
    change(d);
    return d;
  };
  const Case cases[] = {
      {"short hash",
       with([](CheckpointDraft& d) { d.context_hash.pop_back(); }),
       {},
       kDraftMessage + kHashFault},
      {"prefixed hash",
       with([](CheckpointDraft& d) { d.context_hash = "sha256:" + std::string(64, 'a'); }),
       {},
       kDraftMessage + kHashFault},
      {"blank digest",
       with([](CheckpointDraft& d) { d.digest = " \t\u00a0"; }),
       {},
       kDraftMessage + "digest is blank"},
      {"blank loop",
       with([](CheckpointDraft& d) {
         // Entries are numbered from 1, so the blank second entry is reported as entry 2.
         d.open_loops = {"x", " "};
       }),
       {},
       kDraftMessage + "open_loops entry 2 is blank"},
      {"every field",
       with([](CheckpointDraft& d) {
         // Three faults at once: they are reported in a single message, joined by semicolons,
         // rather than stopping at the first.
         d.context_hash = "h";
         d.next_action = "";
         d.changed_entities = {" "};
       }),
       {},
       kDraftMessage + kHashFault + "; next_action is blank; changed_entities entry 1 is blank"},
      {"agent control", draft(), std::string("a\n"),
       "checkpoint agent must be nonblank and at most 256 bytes without control characters"},
      {"unbounded draft",
       with([](CheckpointDraft& d) {
         // Each round adds 15 bytes, so the loop stops at 69906 rounds or 1048590 bytes. This one
         // entry already exceeds the 1048576-byte limit before the rest of the draft is counted.
         std::string loop;
         while (loop.size() <= (1u << 20)) loop += "open loop text ";
         d.open_loops = {loop};
       }),
       {},
       "checkpoint draft exceeds 1 MiB; save checkpoints more often or shorten the draft"},
  };
  for (const auto& c : cases) {
    auto r = start_checkpoint(store_, p_, 20, tid("S1"), c.agent, c.draft);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // Ends the session directly in its row, which leaves the project's revision at 20. Draft and
  // agent are acceptable, so the session's status alone causes the refusal.
  raw_exec(fmt::format("UPDATE sessions SET status='ended' WHERE id='{}'", tid("S1")));
  auto ended = start_checkpoint(store_, p_, 20, tid("S1"), std::nullopt, draft());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(raw_int("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(raw_int("SELECT project_revision FROM projects"), 20);
}

// The attempt succeeds because the source receipt is first read when the completion builds the
// delta. That failure must leave no partial save: no checkpoint row, and a session that still
// points to no last checkpoint.
TEST_F(CheckpointSaveTest, ACurrentSourceReceiptWithoutAfterStateFailsTheSave) {
  event("E11", 11, "source.projected", source_receipt(false), false);
  auto attempt = start(20);
  auto created = create_checkpoint(store_, p_, 21, attempt.id);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "source receipt has no after state");
  EXPECT_EQ(raw_int("SELECT count(*) FROM checkpoints"), 0);
  EXPECT_EQ(raw_int("SELECT count(*) FROM sessions WHERE last_checkpoint_id IS NULL"), 1);
}

}  // namespace
}  // namespace kiv::store::checkpoint_save
