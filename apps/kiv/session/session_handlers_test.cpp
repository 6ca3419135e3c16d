/*
 * Runs the session commands against a test project and compares their text, often to the last
 * character, and chosen JSON fields. The project revision shows how much each command wrote: a
 * start or an end adds one, a checkpoint adds two, and a refused checkpoint adds none. Ids differ
 * from run to run, so they are cut out of the output by position or taken from JSON and then used
 * to build the expected text.
 */
#include "kiv/session/session_handlers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json/value.hpp"
#include "kiv/testing/session_loop_project.hpp"

namespace kiv::cli::inline session {
namespace {

using core::Json;
using runtime::session::CheckpointArgs;
using runtime::session::EndArgs;
using runtime::session::Selection;
using runtime::session::SessionListArgs;
using runtime::session::SessionShowArgs;
using runtime::session::SessionStartArgs;
using store::sessions::SessionEndOutcome;

// `rev()` reads the revision when it is called, so an expected text must be built while the
// project still stands where the command left it.
class SessionHandlersTest : public testing::SessionLoopTest {
 protected:
  std::string rev() const { return std::to_string(revision()); }
  static std::string text(const Json& value) { return value.get<std::string>(); }
  testing::HandlerRun list(const SessionListArgs& args, bool json = false) {
    return run<runtime::operations::Operation::SessionList>(run_session_list, args, json);
  }
};

TEST_F(SessionHandlersTest, ListOnAProjectWithoutSessionsThenNewestFirst) {
  const auto none = list(SessionListArgs{});
  ASSERT_TRUE(none.outcome) << none.outcome.error().display();
  // The text ends after the revision line because there are no session lines to join; the second
  // line end is added when the output is emitted.
  EXPECT_EQ(none.out, "Sessions: 0 (limit 20)\nRevision: " + rev() + "\n\n");
  const Json empty = list(SessionListArgs{}, true).json();
  EXPECT_EQ(empty["sessions"], Json::array());
  EXPECT_EQ(empty["may_have_more"], false);

  const Json first = start("a")["session"];
  // This session has no work item, which is why its line in the list below has nothing after
  // `work=`.
  const Json second = start(std::nullopt)["session"];
  // With two sessions and a limit of one the page is full, so the newest session is returned and
  // more are announced.
  const Json one = list(SessionListArgs{.limit = 1}, true).json();
  ASSERT_EQ(one["sessions"].size(), 1u);
  EXPECT_EQ(one["sessions"][0]["id"], second["id"]);
  EXPECT_EQ(one["may_have_more"], true);
  EXPECT_EQ(one["limit"], 1);
  EXPECT_EQ(one["project_revision"], revision());

  // Two sessions do not fill the default page of 20, so the heading carries no note about further
  // ones.
  EXPECT_EQ(list(SessionListArgs{}).out,
            "Sessions: 2 (limit 20)\nRevision: " + rev() + "\n" + text(second["id"]) +
                " active agent=agent work= checkpoint=\n" + text(first["id"]) +
                " active agent=agent work=" + text(first["work_item_id"]) + " checkpoint=\n");
}

TEST_F(SessionHandlersTest, ListLimitsOutsideTheRangeAreRefused) {
  // Zero and 1001 lie just outside the range. The last value is 4294967301, which would turn into
  // a valid 5 if it were cut to 32 bits, so its refusal shows that the full number is compared.
  for (uint64_t limit : {uint64_t{0}, uint64_t{1001}, (uint64_t{1} << 32) + 5}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(list(SessionListArgs{.limit = limit}).error(), "invalid input: session limit must be 1..1000");
  }
}

TEST_F(SessionHandlersTest, StartPrintsTheSessionItsClaimAndTheEvent) {
  const uint64_t before = revision();
  const auto plain = run<runtime::operations::Operation::SessionStart>(
      run_session_start,
      SessionStartArgs{.agent = "a1", .provider = "p", .model = "m", .expected_revision = before});
  ASSERT_TRUE(plain.outcome) << plain.outcome.error().display();
  // "Session: " takes 9 characters and the id the next 26. The comparison of the whole text then
  // confirms that the cut was right.
  const std::string session = plain.out.substr(9, 26);
  EXPECT_EQ(plain.out, "Session: " + session +
                           "\nAgent: a1\nClaim: none\nRevision: " + std::to_string(before + 1) + "\n");

  const Json claimed = start("a", true);
  EXPECT_EQ(claimed["claim"]["status"], "active");
  EXPECT_EQ(claimed["claim"]["session_id"], claimed["session"]["id"]);
  EXPECT_EQ(claimed["event"]["type"], "session.started");
  EXPECT_EQ(claimed["event"]["summary"], "Started agent work session");
  EXPECT_EQ(claimed["event"]["checkpoint_id"], nullptr);
  // The plain start added one and this start another. The claim made along with the session does
  // not add a further revision.
  EXPECT_EQ(claimed["project_revision"], before + 2);
  EXPECT_EQ(claimed["freshness_basis"], "source_refresh");

  // This repeats the revision from before both starts. The project has moved on by two, so the
  // start must be refused and print nothing.
  const auto stale = run<runtime::operations::Operation::SessionStart>(
      run_session_start,
      SessionStartArgs{.agent = "a", .provider = "p", .model = "m", .expected_revision = before});
  EXPECT_EQ(stale.error(), "revision conflict: expected " + std::to_string(before) + ", actual " +
                               std::to_string(before + 2));
  EXPECT_EQ(stale.out, "");
}

TEST_F(SessionHandlersTest, ShowOfASessionWithoutACheckpoint) {
  const std::string session = text(start("a")["session"]["id"]);
  const auto shown =
      run<runtime::operations::Operation::SessionShow>(run_session_show, SessionShowArgs{session});
  ASSERT_TRUE(shown.outcome) << shown.outcome.error().display();
  // A new session has neither its own checkpoint nor an inherited one, so every fallback text
  // shows at once: no next action, empty open loops, "none" and "not declared".
  EXPECT_EQ(shown.out, "Session: " + session +
                           " (active)\nSession agent label: agent (not caller proof)\n"
                           "Project revision (checkpoint --expected-project-revision): " +
                           rev() +
                           "\nNext: No checkpoint yet\nOpen loops: \nInherited checkpoint: none\n"
                           "Incomplete checkpoint attempts: 0\nSession revision: 1\n"
                           "Checkpoint caller: not declared (unverified)\n" +
                           std::string(kProgressWarning) + "\nRefresh context before continuing work.\n");
  const Json json =
      run<runtime::operations::Operation::SessionShow>(run_session_show, SessionShowArgs{session}, true)
          .json();
  // Parts the session does not have are reported as null, so a reader can tell "nothing there"
  // from a value.
  for (const char* key : {"checkpoint", "inherited_checkpoint", "checkpoint_save",
                          "inherited_checkpoint_save", "resumed_successor"})
    EXPECT_EQ(json[key], nullptr) << key;
  EXPECT_EQ(json["context_requires_refresh"], true);
  // The number comes with the name of the option that takes it and with its scope, so it is not
  // mistaken for the session's own revision, which is 1 here.
  EXPECT_EQ(
      json["checkpoint_write_revision"],
      (Json{{"cli_option", "--expected-project-revision"}, {"scope", "project"}, {"value", revision()}}));
  EXPECT_EQ(json["checkpoint_saves"]["limit"], 20);
  EXPECT_EQ(json["claims"], Json::array());

  // The id has the 26 characters of a real one but belongs to no session, so the answer is "not
  // found" rather than a complaint about its form.
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_EQ(
      run<runtime::operations::Operation::SessionShow>(run_session_show, SessionShowArgs{unknown}).error(),
      "not found: session " + unknown);
}

TEST_F(SessionHandlersTest, CheckpointSavesInTwoWritesAndShowReadsItBack) {
  const std::string session = text(start("a")["session"]["id"]);
  const uint64_t before = revision();
  // Only the agent is given. One active session exists, so that is enough to find it, and the same
  // name is then printed as the caller.
  CheckpointArgs args{.selection = {.agent = "agent"},
                      .context_hash = std::string(64, 'c'),
                      .digest = "Read the ledger",
                      .next_action = "Write the parser",
                      .open_loop = {"tests", "docs"},
                      .expected_revision = before};
  const auto saved = run<runtime::operations::Operation::SessionCheckpoint>(run_session_checkpoint, args);
  ASSERT_TRUE(saved.outcome) << saved.outcome.error().display();
  // "Checkpoint: " takes 12 characters, followed by the 26 of the id.
  const std::string checkpoint = saved.out.substr(12, 26);
  EXPECT_EQ(saved.out, "Checkpoint: " + checkpoint + "\nSession: " + session +
                           "\nNext: Write the parser\nOpen loops: tests; docs\nProject revision: " +
                           std::to_string(before + 2) + "\nCaller: agent (unverified)\n" +
                           std::string(kProgressWarning) + "\n");

  // With an empty selection the single active session is still found, but the save has no declared
  // caller. The later show relies on this.
  args.selection = {};
  // The first save moved the project by two, so the old number would now be refused as stale.
  args.expected_revision = revision();
  const Json json =
      run<runtime::operations::Operation::SessionCheckpoint>(run_session_checkpoint, args, true).json();
  EXPECT_EQ(json["save_status"], "completed");
  EXPECT_EQ(json["context_hash_verified"], false);
  EXPECT_EQ(json["context_hash_basis"], "caller_supplied_last_used_context");
  EXPECT_EQ(json["event"]["type"], "checkpoint.created");
  EXPECT_EQ(json["event"]["checkpoint_id"], json["checkpoint"]["id"]);
  // The actor at the top level is a copy of the one in the receipt, so the two must agree.
  EXPECT_EQ(json["actor"], json["checkpoint_save"]["actor"]);
  // Two saves of two writes each make four.
  EXPECT_EQ(json["project_revision"], before + 4);

  // The latest checkpoint governs; its receipt names no caller.
  const auto shown =
      run<runtime::operations::Operation::SessionShow>(run_session_show, SessionShowArgs{session});
  // The session's own revision began at 1 and each checkpoint raised it by one, hence 3, while the
  // project's rose by four.
  EXPECT_NE(shown.out.find("\nNext: Write the parser\nOpen loops: tests; docs\nInherited checkpoint: none\n"
                           "Incomplete checkpoint attempts: 0\nSession revision: 3\n"
                           "Checkpoint caller: not declared (unverified)\n"),
            std::string::npos)
      << shown.out;
  const Json shown_json =
      run<runtime::operations::Operation::SessionShow>(run_session_show, SessionShowArgs{session}, true)
          .json();
  EXPECT_EQ(shown_json["checkpoint"]["id"], json["checkpoint"]["id"]);
  // Both saves stay listed as attempts, although only the latest supplies the checkpoint shown.
  EXPECT_EQ(shown_json["checkpoint_saves"]["attempts"].size(), 2u);
  EXPECT_EQ(shown_json["checkpoint_saves"]["attempts"][0]["status"], "completed");
}

// A checkpoint at a revision that moved on is refused in the checkpoint's own words, which name the
// option that takes the project revision, and writes nothing.
TEST_F(SessionHandlersTest, AStaleCheckpointIsTheCheckpointsOwnRevisionConflict) {
  start("a");
  const uint64_t now = revision();
  // The start has just moved the project to `now`, so one less is a revision that did exist but is
  // out of date.
  const CheckpointArgs args{.selection = {.agent = "agent"},
                            .context_hash = std::string(64, 'c'),
                            .digest = "d",
                            .next_action = "n",
                            .expected_revision = now - 1};
  const auto refused = run<runtime::operations::Operation::SessionCheckpoint>(run_session_checkpoint, args);
  ASSERT_FALSE(refused.outcome);
  // The kind is checked as well as the text, because a stale start reports a general revision
  // conflict with other wording.
  EXPECT_EQ(refused.outcome.error().kind, core::ErrorKind::CheckpointRevisionConflict);
  EXPECT_EQ(refused.error(), core::Error::checkpoint_revision_conflict(now - 1, now).display());
  EXPECT_NE(refused.error().find("CLI: --expected-project-revision"), std::string::npos);
  // An unchanged revision shows that the refusal came before either of the checkpoint's two
  // writes.
  EXPECT_EQ(revision(), now);
}

// Which active session a checkpoint or an end acts for.
TEST_F(SessionHandlersTest, TheActiveSessionIsSelectedOrTheChoiceIsRefused) {
  // Both sessions have the same work item and the same agent, so only a session id can tell them
  // apart.
  const std::string one = text(start("a")["session"]["id"]);
  const std::string two = text(start("a")["session"]["id"]);
  // The message lists the ids in ascending order. Sorting them here keeps the test from assuming
  // that the later session has the larger id.
  const std::string& low = one < two ? one : two;
  const std::string& high = one < two ? two : one;
  // The revision is read afresh on each call, so a refusal comes from the selection and not from a
  // stale number.
  auto checkpoint_of = [&](Selection selection, std::optional<std::string> work = std::nullopt) {
    return run<runtime::operations::Operation::SessionCheckpoint>(
        run_session_checkpoint, CheckpointArgs{.selection = std::move(selection),
                                               .work = std::move(work),
                                               .context_hash = std::string(64, 'c'),
                                               .digest = "d",
                                               .next_action = "n",
                                               .expected_revision = revision()});
  };
  auto end_of = [&](Selection selection) {
    return run<runtime::operations::Operation::SessionEnd>(
        run_session_end, EndArgs{.selection = std::move(selection), .expected_revision = revision()});
  };
  EXPECT_EQ(end_of({}).error(),
            "invalid input: multiple active sessions match; specify --session: " + low + ", " + high);
  // Naming the work item does not help, as both sessions are on it.
  EXPECT_EQ(checkpoint_of({}, "a").error(),
            "invalid input: multiple active sessions match; specify --session: " + low + ", " + high);
  // An unknown work item is reported as such, ahead of the complaint about several matching
  // sessions.
  EXPECT_EQ(checkpoint_of({}, "zzz").error(), "not found: work item zzz");
  // With the id the checkpoint finds its session; the agent is only the caller, whom the save refuses.
  EXPECT_NE(checkpoint_of({.session = one, .agent = "other"})
                .error()
                .find("checkpoint caller differs from the session agent"),
            std::string::npos);
  // For an end the agent takes part in the selection.
  EXPECT_EQ(end_of({.session = one, .agent = "other"}).error(),
            "not found: active session matching the supplied identity: session " + one +
                " belongs to agent agent, not other");
  // The order matters: once the first session has ended, one active session remains and the
  // agent's name alone is enough for the checkpoint.
  ASSERT_TRUE(end_of({.session = one}).outcome);
  EXPECT_TRUE(checkpoint_of({.agent = "agent"}).outcome);
}

TEST_F(SessionHandlersTest, EndClosesTheSessionsClaims) {
  const Json started = start("a", true);
  const std::string session = text(started["session"]["id"]);
  const uint64_t before = revision();
  // The chosen outcome becomes the session's printed status, "interrupted".
  const auto ended = run<runtime::operations::Operation::SessionEnd>(
      run_session_end, EndArgs{.selection = {.session = session},
                               .outcome = SessionEndOutcome::Interrupted,
                               .expected_revision = before});
  ASSERT_TRUE(ended.outcome) << ended.outcome.error().display();
  // The claim ids print as a compact JSON list, so the id stands in quotes and brackets.
  EXPECT_EQ(ended.out, "Session: " + session + " (interrupted)\nClosed claims: [\"" +
                           text(started["claim"]["id"]) + "\"]\nRevision: " + std::to_string(before + 1) +
                           "\n");

  start("b");
  // The first session has ended, so the work item alone finds this one. No outcome is given, which
  // leaves the status at "ended", and without a claim the list is empty rather than null.
  const Json without = run<runtime::operations::Operation::SessionEnd>(
                           run_session_end, EndArgs{.work = "b", .expected_revision = revision()}, true)
                           .json();
  EXPECT_EQ(without["closed_claim_ids"], Json::array());
  EXPECT_EQ(without["session"]["status"], "ended");
  EXPECT_EQ(without["event"]["type"], "session.ended");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::session
// clang-format on
