/*
 * Runs the resume handler on small projects made by the session loop fixture and checks the
 * output, the error text and the project revision together. Two ledgers are used: the one
 * SessionResumeTest inherits, whose items leave the preflight context incomplete, and an
 * overriding one whose single item gives a complete context. Three cases go through the whole
 * handler. The last takes a real result from the runtime, edits it and passes it straight to
 * print_resume_result, to reach the state of a successor without a ready context.
 */
#include "kiv/session/session_resume_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/error_report.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv/testing/captured_output.hpp"
#include "kiv/testing/session_loop_project.hpp"
#include "store/opening/store_open.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::cli::inline session {
namespace {

using core::Json;
using runtime::session::ResumeInput;

class SessionResumeTest : public testing::SessionLoopTest {
 protected:
  static std::string text(const Json& value) { return value.get<std::string>(); }

  // The expected revision is read at each call, so a test may write to the project between two
  // resumes without sending a stale number. Claim mode and time limit keep their defaults, which
  // is why the suggested start below is expected to have --claim but no --ttl-ms.
  testing::HandlerRun resume(std::optional<std::string> from_session, bool json) {
    const ResumeInput input{.from_session = std::move(from_session),
                            .agent = "next",
                            .provider = "prov2",
                            .model = "model2",
                            .expected_revision = revision()};
    return run<runtime::operations::Operation::SessionResume>(run_session_resume, input, json);
  }
};

// W-1 with its goal, acceptance and next action under the minimal profile,
// which needs no rules source: a context the compile calls complete.
class CompleteSessionResumeTest : public SessionResumeTest {
 protected:
  // The base SetUp is not called, so these tests depend only on the project made here.
  void SetUp() override {
    folder_.make_project(
        "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
        "  W-1: {title: One, status: ready, summary: Do one, next_action: Write it, acceptance: [It works], "
        "goals: [G-1]}\n",
        "context_profile = \"minimal\"\n");
  }
};

// No session is named in either resume, so both also check which active session gets selected.
TEST_F(CompleteSessionResumeTest, ContinuesACheckpointedSessionInANewSession) {
  const std::string session = text(start("W-1", true)["session"]["id"]);
  const std::string checkpoint = text(checkpoint_json(session)["checkpoint"]["id"]);

  const auto resumed = resume(std::nullopt, true);
  auto value = core::json::parse(resumed.out);
  // A failed parse has to stop the test here, because value is dereferenced next.
  ASSERT_TRUE(value) << resumed.out;
  const Json& json = *value;
  EXPECT_EQ(json["selection_basis"], "active_session");
  EXPECT_EQ(json["from_session_id"], session);
  EXPECT_EQ(json["checkpoint_id"], checkpoint);
  EXPECT_EQ(json["recovery_basis"], "checkpoint");
  EXPECT_EQ(json["context_phase"], "resumed_session");
  const Json& successor = json["resumed"]["session"];
  const std::string next = text(successor["id"]);
  EXPECT_NE(next, session);
  EXPECT_EQ(successor["agent_id"], "next");
  EXPECT_EQ(successor["provider"], "prov2");
  EXPECT_EQ(json["resumed"]["from_session"]["status"], "interrupted");
  // The claim the predecessor held is still live, so the successor keeps it.
  EXPECT_EQ(json["resumed"]["claim"]["session_id"], next);
  ASSERT_TRUE(json["context"].is_object());
  EXPECT_EQ(json["context"]["ok"], json["context_ready"]);
  EXPECT_EQ(json["context"]["freshness_basis"], "source_refresh");
  // revision() is read after the resume, so the reported number must already count the writes the
  // resume made.
  EXPECT_EQ(json["committed_project_revision"], revision());

  EXPECT_EQ(json["context_ready"], true);
  EXPECT_TRUE(resumed.outcome) << resumed.outcome.error().display();
  // JSON needs no final newline, so the parse above could not show that it is missing.
  EXPECT_TRUE(resumed.out.ends_with("\n"));

  // The predecessor is no longer active: resuming again continues from the successor.
  const auto again = resume(std::nullopt, false);
  // The successor has saved no checkpoint of its own, yet the second resume prints the first
  // session's checkpoint: it is carried along the chain of sessions.
  EXPECT_NE(again.out.find("From: " + next + "\nCheckpoint: " + checkpoint + "\n"), std::string::npos)
      << again.out;
}

TEST_F(SessionResumeTest, AnIncompletePreflightPrintsItsContextThenFails) {
  // The items of this ledger have no acceptance or next action: the preflight context has gaps.
  const std::string session = text(start("a")["session"]["id"]);
  // Taken before the resume and compared after it, to show that a refused preflight leaves the
  // project revision alone.
  const uint64_t before = revision();
  const auto resumed = resume(session, false);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this string.
  EXPECT_EQ(resumed.error().rfind(
                "context incomplete: resume preflight is incomplete; no successor session was created", 0),
            0u)
      << resumed.error();
  EXPECT_EQ(resumed.out.rfind("Resume: not created; preflight incomplete\nFrom: " + session +
                                  "\nCheckpoint: none; source/session-start recovery\nContext ready: false\n"
                                  "Recovery gap: " +
                                  std::string(runtime::session::kNoCheckpointGap) + "\n",
                              0),
            0u)
      << resumed.out;
  // The Agent line is printed only for a successor, so its absence confirms that none was
  // reported.
  EXPECT_EQ(resumed.out.find("Agent: "), std::string::npos);
  EXPECT_NE(resumed.out.find("CONTEXT INCOMPLETE"), std::string::npos);
  EXPECT_EQ(revision(), before);
  // After the fixed text: the gaps, then the start of the work without the resume; the session
  // still runs, so it is ended first and the start expects the revision after that one write.
  EXPECT_NE(resumed.error().find("; its gaps: "), std::string::npos) << resumed.error();
  // Quoted with the same helper as the handler's own arguments, so the comparison holds for a
  // project path that needs quoting.
  const std::string kiv = "kiv --project " + core::text::shell_word(folder_.project());
  // If before is 5, the end command must expect 5 and the start 6, since ending the session is the
  // write between them.
  EXPECT_NE(resumed.error().find(fmt::format(
                "; repair them, then run {0} session resume again, or start the work without the resume: end "
                "session {1} ({0} session end --session {1} --expected-revision {2}), then {0} session start "
                "--work a --claim --agent next --provider prov2 --model model2 --expected-revision {3}. ",
                kiv, session, before, before + 1)),
            std::string::npos)
      << resumed.error();

  // The refused resume left the session active and the revision unchanged, so the same session can
  // be resumed again to check the JSON form.
  const Json json = core::json::parse(resume(session, true).out).value_or(Json());
  EXPECT_EQ(json["context_ready"], false);
  EXPECT_EQ(json["resumed"], nullptr);
  EXPECT_EQ(json["context"]["ok"], false);
  EXPECT_EQ(json["context"]["error"]["code"], "ContextIncomplete");
}

// The choice between two sessions is refused inside the handler, before print_resume_result runs,
// so there is no output even in JSON form. The message names the later session first.
TEST_F(SessionResumeTest, TwoActiveSessionsNeedTheSessionToResumeFrom) {
  const std::string first = text(start("a")["session"]["id"]);
  const std::string second = text(start("b", false, "other")["session"]["id"]);
  const uint64_t before = revision();
  const auto refused = resume(std::nullopt, true);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.error(),
            "invalid input: multiple active sessions; specify --from-session: " + second + ", " + first);
  EXPECT_EQ(revision(), before);
}

// A successor whose own context is not ready: the runtime keeps it, so the
// whole output prints and the failure names it as the session to compile.
TEST_F(CompleteSessionResumeTest, ASuccessorWithoutAReadyContextIsNamedAfterPrinting) {
  start("W-1");
  auto store = store::opening::open_for_write(folder_.database());
  ASSERT_TRUE(store) << store.error().display();
  // The runtime is called directly, without the command's handler, so that the result can be
  // changed before it is printed.
  auto resumed = runtime::session::select_resume_session(
      *store, folder_.root(),
      resume_request(
          {.agent = "next", .provider = "prov2", .model = "model2", .expected_revision = revision()}));
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The successor is dereferenced next and throughout the loop, so the test cannot go on without
  // one.
  ASSERT_TRUE(resumed->resumed);
  const std::string next = resumed->resumed->successor.id;
  // Only the result in memory is edited; the successor in the database stays as the runtime made
  // it. The three changes belong together: no context, not ready, and an error that says why.
  resumed->context.reset();
  resumed->context_ready = false;
  resumed->context_error = core::render_report(core::Error::source_stale("ledger changed"));

  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    const GlobalOptions globals{.project = folder_.project(), .json = json};
    testing::CapturedOutput out;
    Frame frame{globals, out};
    // An empty input is enough here, because the input is read only when there is no successor to
    // name.
    const core::Status outcome = print_resume_result(frame, *resumed, {});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().display().starts_with("context incomplete: successor session " + next +
                                                      " was created; use context compile --session " + next +
                                                      " before execution instead of repeating resume"))
        << outcome.error().display();
    if (json) {
      const Json value = core::json::parse(out.text()).value_or(Json());
      EXPECT_EQ(value["context_ready"], false);
      EXPECT_EQ(value["resumed"]["session"]["id"], next);
      EXPECT_EQ(value["context_error"]["code"], "SourceStale");
    } else {
      EXPECT_TRUE(out.text().starts_with("Resume: " + next + "\n")) << out.text();
      EXPECT_NE(out.text().find("\nContext ready: false\nAgent: next | Provider: prov2 | Model: model2\n"),
                std::string::npos)
          << out.text();
      // The context error is the last part the text form appends, so it must end the output.
      EXPECT_TRUE(out.text().ends_with("\nContext error: SourceStale: source is stale: ledger changed\n"))
          << out.text();
    }
  }
  // Nothing is undone: the successor stays for the caller to compile.
  auto kept = store::sessions::load_session(*store, resumed->resumed->successor.project_id, next);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->status, "active");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::session
// clang-format on
