/*
 * Runs the observe, inspect and defer commands against a test project and checks both what they
 * print and what they record. Each test starts with one session and feeds observation documents
 * through files in the project folder. The project revision serves as the measure of writing: a
 * new observation or a deferral adds one, while a repeat or an inspection leaves it alone.
 */
#include "kiv/session/session_compaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/value.hpp"
#include "kiv/testing/session_loop_project.hpp"

namespace kiv::cli::inline session {
namespace {

using core::Json;
using runtime::operations::Operation;

// The base SetUp has to run first, because start() works on the project it prepares. The session
// id is kept for the documents and arguments built later.
class SessionCompactionTest : public testing::SessionLoopTest {
 protected:
  void SetUp() override {
    SessionLoopTest::SetUp();
    session_ = start("a")["session"]["id"].get<std::string>();
  }

  // An observation document of the session at the current revision.
  std::string observation(const std::string& id, uint64_t before, uint64_t after,
                          std::string extra = {}) const {
    // The revision is read when the document is built, so text kept from before another write
    // carries the older number.
    Json document = {{"session", session_},
                     {"expected_revision", revision()},
                     {"observation",
                      {{"compaction_id", id},
                       {"sequence", 1},
                       {"observed_at", 1700000000000},
                       {"trigger", "automatic"},
                       {"model", "m"},
                       {"source", "host"},
                       {"measurement_scope", "full_request"},
                       {"measurement_basis", "host_reported"},
                       {"before_tokens", before},
                       {"after_tokens", after},
                       {"context_window_tokens", 1000}}}};
    std::string text = core::json::compact(document);
    // The extra text goes just before the closing brace, which makes it a top-level member. It
    // must bring its own leading comma: `{...}` with `,"note":"x"` becomes `{...,"note":"x"}`.
    if (!extra.empty()) text.insert(text.size() - 1, extra);
    return text;
  }

  testing::HandlerRun observe(const std::string& input, bool json = true) {
    return run<Operation::SessionCompactionObserve>(run_compaction_observe,
                                                    CompactionObserveArgs{.input = input}, json);
  }

  std::string session_;
};

TEST_F(SessionCompactionTest, AnObservationIsRecordedOnceAndReadFromTheProjectFolder) {
  folder_.write("obs.json", observation("c1", 900, 300));
  const uint64_t before = revision();
  // The file name is relative: it is the project's, whatever the working directory.
  const Json first = observe("obs.json").json();
  EXPECT_EQ(first["already_recorded"], false);
  EXPECT_EQ(first["read_only"], false);
  EXPECT_TRUE(first["recorded_event_id"].is_string());
  EXPECT_EQ(first["observation_event_id"], first["recorded_event_id"]);
  EXPECT_EQ(revision(), before + 1);

  // The file is unchanged and still names the revision from before the first recording. The repeat
  // is accepted all the same, returns the first event's id and adds no event.
  const Json again = observe("obs.json").json();
  EXPECT_EQ(again["already_recorded"], true);
  EXPECT_EQ(again["recorded_event_id"], first["recorded_event_id"]);
  EXPECT_EQ(revision(), before + 1);

  const auto text = observe("obs.json", false);
  ASSERT_TRUE(text.outcome) << text.outcome.error().display();
  const std::string state = core::json::compact(first["state"]);
  // The state is compared in its compact JSON form, since the text output prints the string with
  // its quotes.
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "Compaction: " + state);
  EXPECT_NE(text.out.find("\nObservation: \"" + first["recorded_event_id"].get<std::string>() + "\"\n"),
            std::string::npos)
      << text.out;
}

TEST_F(SessionCompactionTest, InputsThatAreNotTheDocumentAreOneRefusal) {
  const std::string message =
      "invalid input: compaction input requires session, expected_revision, observation and optional "
      "policy; see context-continuity.md";
  // The first file is valid JSON with one member too many, the second is no JSON at all; both must
  // end in the same message.
  folder_.write("note.json", observation("c1", 900, 300, R"(,"note":"x")"));
  folder_.write("text.json", "not json");
  EXPECT_EQ(observe("note.json").error(), message);
  EXPECT_EQ(observe("text.json").error(), message);
  // The reader's own cap: exactly the cap is read, one byte more is not.
  std::string padded = observation("c2", 900, 300);
  // Trailing spaces change the size but not the JSON. A 400-byte document, for example, gets 65136
  // spaces to reach exactly 65536 bytes.
  folder_.write("full.json", padded + std::string(65536 - padded.size(), ' '));
  folder_.write("over.json", padded + std::string(65537 - padded.size(), ' '));
  EXPECT_TRUE(observe("full.json").outcome) << observe("full.json").out;
  // A different message is expected here, because the size cap stops the file before the parser
  // sees it.
  EXPECT_NE(observe("over.json").error(), message);
  EXPECT_FALSE(observe("missing.json").outcome);
}

TEST_F(SessionCompactionTest, InspectPrintsSixLinesAndTheObservationOnlyOnRequest) {
  folder_.write("obs.json", observation("c1", 900, 300));
  const Json recorded = observe("obs.json").json();
  const uint64_t before = revision();

  const auto six = run<Operation::SessionCompactionInspect>(
      run_compaction_inspect, CompactionInspectArgs{.session = session_}, false);
  ASSERT_TRUE(six.outcome) << six.outcome.error().display();
  // Six line ends mean that the observation block was left out, although an observation is
  // recorded.
  EXPECT_EQ(std::count(six.out.begin(), six.out.end(), '\n'), 6) << six.out;
  const char* heads[] = {"Compaction: ", "Observation: ", "When: ", "Basis: ", "Next: ", "Recheck: "};
  size_t at = 0;
  // `at` holds the start of the current line and moves just past the next line end, so every
  // heading is checked at the beginning of its own line and in order.
  for (const char* head : heads) {
    EXPECT_EQ(six.out.compare(at, std::string_view(head).size(), head), 0) << six.out;
    at = six.out.find('\n', at) + 1;
  }

  const auto seven = run<Operation::SessionCompactionInspect>(
      run_compaction_inspect, CompactionInspectArgs{.session = session_, .include_observation = true}, false);
  ASSERT_TRUE(seven.outcome) << seven.outcome.error().display();
  // The brace followed by a line end shows that the details are pretty-printed rather than
  // compact.
  const size_t details = seven.out.find("Observation details: {\n");
  ASSERT_NE(details, std::string::npos) << seven.out;
  EXPECT_NE(seven.out.find("\"compaction_id\": \"c1\"", details), std::string::npos);
  // Neither inspection moved the revision, so the deferral below is measured from the same
  // starting number.
  EXPECT_EQ(revision(), before);

  // A deferral names the observation event it answers as well as the current revision, and is
  // itself recorded as one more event.
  const Json deferred =
      run<Operation::SessionCompactionDefer>(
          run_compaction_defer,
          CompactionDeferArgs{.session = session_,
                              .observation_event_id = recorded["recorded_event_id"].get<std::string>(),
                              .expected_revision = revision()},
          true)
          .json();
  EXPECT_EQ(deferred["state"], "deferred");
  EXPECT_EQ(deferred["already_recorded"], false);
  EXPECT_EQ(revision(), before + 1);
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::session
// clang-format on
