/*
 * Tests the `work` command line from typed words to the record and operation a handler would get,
 * without running a handler. One group checks which lines the grammar accepts and which error kind
 * it gives for the rest. Another routes valid lines and compares the resulting records, defaults
 * included, with literal values, so a changed default or field order shows up here. Two small
 * helpers put `work` in front of the line, so most cases list only the words after it.
 */
#include "kiv/work/work_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/line_cases.hpp"

namespace kiv::cli::inline work {
namespace {

using core::args::ParseErrorKind;
using runtime::operations::Operation;

using runtime::session::ClaimArgs;
using runtime::session::HandoffArgs;
using runtime::session::HistoryArgs;
using runtime::session::ReleaseArgs;
using runtime::session::Selection;
using testing::kUlid;

// Routes one line through the `work` tree and returns its arguments as Record, so the caller must
// name the record type that belongs to the subcommand.
template <class Record>
Record work_record_of(std::vector<std::string_view> args) {
  return testing::tree_routed_record<Record>("work", std::move(args));
}

// The operation whose row runs `kiv work ARGS...`.
std::optional<Operation> work_operation(std::vector<std::string_view> args) {
  // route_line takes the line from the top of the tree, so the command name has to come first. The
  // vector is a by-value copy, which leaves the caller's line unchanged.
  args.insert(args.begin(), "work");
  const testing::Routed routed = testing::route_line(std::move(args));
  // A line that finds no row gives nullopt, so a comparison with an expected operation fails
  // cleanly where reading the runner would dereference null.
  if (routed.runner == nullptr) return std::nullopt;
  return routed.runner->operation;
}

// An empty expectation, {}, means the line must be accepted; otherwise the error kind has to
// match. Many cases come in pairs that differ by one argument, so the result can be traced to one
// rule: handoff with --ttl-ms fails alone and passes once --to-session is added.
TEST(WorkGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  // The two malformed ULIDs fail for different reasons. The claim case has 25 characters where a
  // ULID has 26; the release case has 26 but ends in the letter O, which the ULID alphabet leaves
  // out. An empty --input counts as a missing value, while a word outside the view list or a
  // fraction in a number counts as an invalid one.
  const testing::LineCase cases[] = {
      {{"bogus"}, ParseErrorKind::UnknownSubcommand},
      {{"--json"}, ParseErrorKind::MissingSubcommand},
      // edit: the three apply values are required exactly when --accept is written.
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R"}, {}},
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--accept"},
       ParseErrorKind::MissingRequired},
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--accept",
        "--source-fingerprint", "F", "--expected-preview", "P"},
       ParseErrorKind::MissingRequired},
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--accept",
        "--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "3"},
       {}},
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--expected-revision", "1.5"},
       ParseErrorKind::InvalidValue},
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--expected-revision", "-1"},
       ParseErrorKind::InvalidValue},
      {{"edit", "W", "--request-key", "K", "--actor", "A"}, ParseErrorKind::MissingRequired},
      {{"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--title", "a", "--title", "b"},
       ParseErrorKind::RepeatedOption},
      // graph and show.
      {{"graph", "--limit", "-1"}, ParseErrorKind::InvalidValue},
      {{"graph", "--limit", "1.5"}, ParseErrorKind::InvalidValue},
      {{"show"}, ParseErrorKind::MissingRequired},
      {{"show", "W", "--cached", "--cached"}, ParseErrorKind::RepeatedOption},
      // assess and manage.
      {{"assess"}, ParseErrorKind::MissingRequired},
      {{"manage", "--input", ""}, ParseErrorKind::MissingValue},
      // prepare and the actions: response views per command.
      {{"prepare", "W", "--response-view", "action"}, {}},
      {{"prepare", "W", "--response-view", "Summary"}, ParseErrorKind::InvalidValue},
      {{"progress", "W", "--session", kUlid, "--reason", "r", "--expected-revision", "1", "--response-view",
        "action"},
       ParseErrorKind::InvalidValue},
      {{"complete", "W", "--session", kUlid, "--reason", "r", "--input", "m.json", "--expected-revision", "1",
        "--response-view", "action"},
       ParseErrorKind::InvalidValue},
      {{"block", "W", "--reason", "r", "--expected-revision", "1"}, ParseErrorKind::MissingRequired},
      {{"complete", "W", "--session", kUlid, "--reason", "r", "--expected-revision", "4"},
       ParseErrorKind::MissingRequired},
      {{"complete", "W", "--session", kUlid, "--reason", "r", "--input", "", "--expected-revision", "4"},
       ParseErrorKind::MissingValue},
      {{"prepare-completion", "W", "--report", "R", "--evidence-key", "K"}, ParseErrorKind::MissingRequired},
      {{"prepare", "W", "--budget", "1.5"}, ParseErrorKind::InvalidValue},
      // create: a file, or a title and a request key.
      {{"create"}, ParseErrorKind::MissingRequired},
      {{"create", "--title", "t"}, ParseErrorKind::MissingRequired},
      {{"create", "--input", "f", "--title", "t"}, ParseErrorKind::ArgumentConflict},
      {{"create", "--input", "f", "--source", kUlid}, ParseErrorKind::ArgumentConflict},
      {{"create", "--request-key", "k", "--input", "f"}, ParseErrorKind::ArgumentConflict},
      {{"create", "--input", "f", "--expected-revision", "x"}, ParseErrorKind::InvalidValue},
      {{"create", "--title", "t", "--request-key", "k", "--source", "nope"}, ParseErrorKind::InvalidValue},
      {{"create-status"}, ParseErrorKind::MissingRequired},
      {{"create-recover", "--key", "k"}, ParseErrorKind::MissingRequired},
      // claim, release, handoff, history.
      {{"claim", "W"}, ParseErrorKind::MissingRequired},
      {{"claim", "W", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FA", "--expected-revision", "1"},
       ParseErrorKind::InvalidValue},
      {{"release", "W", "--expected-revision", "5"}, ParseErrorKind::MissingRequired},
      {{"release", "W", "--claim", "01ARZ3NDEKTSV4RRFFQ69G5FAO", "--expected-revision", "5"},
       ParseErrorKind::InvalidValue},
      {{"handoff", "W", "--expected-revision", "3", "--ttl-ms", "5"}, ParseErrorKind::MissingRequired},
      {{"handoff", "W", "--expected-revision", "3", "--ttl-ms", "5", "--to-session", kUlid}, {}},
      {{"history", "W", "--agent", "A"}, ParseErrorKind::UnknownArgument},
      {{"history", "W", "--after-revision", "-1"}, ParseErrorKind::InvalidValue},
      {{"history", "W", "--limit", "1.5"}, ParseErrorKind::InvalidValue},
      {{"history", "W", "--cursor", "c", "--after-revision", "4"}, {}},
  };
  // The cases omit the command name, so it is passed separately.
  testing::check_lines("work", cases);
}

// The kind InvalidValue covers several faults, so the table above cannot tell a short ULID from
// one with a bad character. This test checks the message for the reason.
TEST(WorkGrammar, TheClaimErrorNamesTheUlidReason) {
  std::vector<std::string_view> args = {
      "work", "claim", "W", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FA", "--expected-revision", "1"};
  // Parses from the root command, which is why `work` is written out in this line.
  auto parsed = core::args::parse(cli_command(), args);
  // Must stop the test on failure, since the next line reads error(), which is valid only when
  // there is no value.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().text.find("invalid length"), std::string::npos);
}

// The records are aggregates filled by position, so inserting or reordering a field in one of them
// requires the literals here to follow.
TEST(WorkRecords, DefaultsWhenOnlyTheRequiredArgumentsAreGiven) {
  // The limit is written as 100 and not through its constant, so a change of the default has to be
  // made here deliberately.
  EXPECT_EQ(work_record_of<WorkGraphInput>({"graph"}), (WorkGraphInput{{}, std::nullopt, 100}));
  // Repeated roots keep the order in which they were typed, and a leading plus is accepted: `+7`
  // becomes 7.
  EXPECT_EQ(work_record_of<WorkGraphInput>({"graph", "--root", "A", "--root", "B", "--limit", "+7"}),
            (WorkGraphInput{{"A", "B"}, std::nullopt, 7}));
  EXPECT_EQ(work_record_of<WorkShowInput>({"show", "W"}),
            (WorkShowInput{"W", std::nullopt, std::nullopt, false}));
  // The options are typed in another order than the fields, which shows that values are placed by
  // name and not by position on the line.
  EXPECT_EQ(work_record_of<WorkShowInput>({"show", "W", "--cached", "--source-sha", "abc", "--branch", "B"}),
            (WorkShowInput{"W", "B", "abc", true}));
  // Without options the history starts after revision 0, stays off all branches and is limited to
  // 20 entries.
  EXPECT_EQ(work_record_of<HistoryArgs>({"history", "W"}),
            (HistoryArgs{"W", std::nullopt, false, std::nullopt, 0, std::nullopt, 20}));
  // A limit of zero must get through parsing without disturbing the other values; only the
  // revision is compared.
  EXPECT_EQ(
      work_record_of<HistoryArgs>({"history", "W", "--after-revision", "+7", "--limit", "0"}).after_revision,
      7u);
  EXPECT_EQ(work_record_of<PrepareArgs>({"prepare", "W"}),
            (PrepareArgs{"W", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt, "full"}));
  // Two --goal options give two entries, and the comma in the second does not split it.
  EXPECT_EQ(
      work_record_of<PrepareArgs>({"prepare", "W", "--goal", "g1", "--goal", "a,b", "--budget", "0"}).goal,
      (std::vector<std::string>{"g1", "a,b"}));
  // Branch is not named in the expected record, so it takes its default, which must match an
  // omitted option.
  EXPECT_EQ(work_record_of<CompletionArgs>(
                {"prepare-completion", "W", "--report", "R", "--evidence-key", "K", "--source-sha", "S"}),
            (CompletionArgs{.work = "W",
                            .report = "R",
                            .evidence_key = "K",
                            .source_sha = "S",
                            .level_name = "locally_verified"}));
  // The session is typed in lower case but must equal kUlid in the record, so later comparisons of
  // identifiers see one spelling. The three absent values are next action, summary and blocker.
  EXPECT_EQ(work_record_of<ActionArgs>({"progress", "W", "--session", "01arz3ndektsv4rrffq69g5fav",
                                        "--reason", "R", "--expected-revision", "+4"}),
            (ActionArgs{"W", std::string(kUlid), "R", std::nullopt, std::nullopt, std::nullopt, 4, "full"}));
  // With neither session nor agent on the line, the selection stays empty and parsing still
  // succeeds.
  EXPECT_EQ(work_record_of<ClaimArgs>({"claim", "W", "--ttl-ms", "60000", "--expected-revision", "5"}),
            (ClaimArgs{"W", Selection{}, 60000, 5}));
  // --agent fills the second field of the selection and leaves the session absent; the claim is
  // stored separately from both.
  EXPECT_EQ(work_record_of<ReleaseArgs>(
                {"release", "W", "--agent", "a", "--claim", kUlid, "--expected-revision", "5"}),
            (ReleaseArgs{"W", Selection{std::nullopt, "a"}, std::string(kUlid), 5}));
  // A handoff without a receiver leaves both the target session and the lifetime absent.
  EXPECT_EQ(work_record_of<HandoffArgs>({"handoff", "W", "--session", kUlid, "--expected-revision", "3"}),
            (HandoffArgs{"W", Selection{std::string(kUlid), std::nullopt}, std::nullopt, std::nullopt, 3}));
  EXPECT_EQ(work_record_of<runtime::management::AssessInput>({"assess", "--work", "W"}),
            (runtime::management::AssessInput{"W", std::nullopt}));
  // No file named m.json is needed, because the record holds just the path.
  EXPECT_EQ(work_record_of<runtime::management::ManageInput>({"manage", "--input", "m.json"}),
            (runtime::management::ManageInput{"m.json"}));
  EXPECT_EQ(work_record_of<WorkCreateStatusArgs>({"create-status", "--key", "k"}),
            (WorkCreateStatusArgs{"k"}));
}

TEST(WorkRecords, EditPreviewAndApply) {
  // An empty title is kept as a present empty string, unlike the omitted summary, which is
  // nullopt; a handler can thus tell the two apart. Revision 0 is also kept as a value and is
  // allowed without --accept.
  const EditArgs preview =
      work_record_of<EditArgs>({"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--title",
                                "", "--expected-revision", "0"});
  EXPECT_EQ(preview, (EditArgs{"W", "K", "A", "R", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               false, std::nullopt, 0}));
  // The full apply line: --accept together with the three values it makes mandatory, plus one
  // changed field.
  const EditArgs apply = work_record_of<EditArgs>(
      {"edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--next-action", "N", "--accept",
       "--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "3"});
  EXPECT_TRUE(apply.accept);
  EXPECT_EQ(apply.next_action, "N");
  EXPECT_EQ(apply.source_fingerprint, "F");
  EXPECT_EQ(apply.expected_preview, "P");
  EXPECT_EQ(apply.expected_revision, 3u);
}

// Creation uses signed revisions where edit uses unsigned ones. A switch of kind in the grammar
// would refuse the -2 below.
TEST(WorkRecords, CreationRevisionsAreSigned) {
  EXPECT_EQ(work_record_of<WorkCreateArgs>(
                {"create", "--input", "f.json", "--accept", "--expected-revision", "-2"}),
            (WorkCreateArgs{"f.json", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, -2}));
  // The form without a file: input stays absent, the source ULID in lower case is stored as kUlid,
  // and accept is false because the flag was not written.
  EXPECT_EQ(work_record_of<WorkCreateArgs>(
                {"create", "--title", "T", "--request-key", "K", "--source", "01arz3ndektsv4rrffq69g5fav"}),
            (WorkCreateArgs{std::nullopt, "T", "K", std::string(kUlid), false, std::nullopt, std::nullopt}));
  EXPECT_EQ(
      work_record_of<WorkCreateRecoverArgs>({"create-recover", "--key", "k", "--expected-revision", "+9"}),
      (WorkCreateRecoverArgs{"k", 9}));
}

// The record does not say which change was asked for, so the operation is the only thing that
// separates the five. Checking it per name catches two rows or subcommands that were swapped.
TEST(WorkRecords, TheFiveStateChangesShareOneRecordAndDifferInTheOperation) {
  const std::pair<std::string_view, Operation> actions[] = {{"progress", Operation::WorkProgress},
                                                            {"block", Operation::WorkBlock},
                                                            {"unblock", Operation::WorkUnblock},
                                                            {"cancel", Operation::WorkCancel},
                                                            {"reopen", Operation::WorkReopen}};
  for (const auto& [name, operation] : actions) {
    // The same words serve all five names, so --blocker is accepted even where its help text does
    // not ask for it, and --next-action may be missing at this stage.
    const std::vector<std::string_view> line = {
        name,        "W", "--session",           kUlid, "--reason",        "R",
        "--blocker", "B", "--expected-revision", "1",   "--response-view", "summary"};
    // Both helpers take the line by value, so it can be routed twice. The name is streamed into
    // each check to show which of the five failed.
    EXPECT_EQ(work_operation(line), operation) << name;
    const ActionArgs args = work_record_of<ActionArgs>(line);
    EXPECT_EQ(args.blocker, "B") << name;
    EXPECT_EQ(args.response_view, "summary") << name;
  }
  // One name begins with the other, so this pair checks that `prepare-completion` and `prepare`
  // reach separate operations.
  EXPECT_EQ(work_operation(
                {"prepare-completion", "W", "--report", "R", "--evidence-key", "K", "--source-sha", "S"}),
            Operation::WorkPrepareCompletion);
  EXPECT_EQ(work_operation({"prepare", "W"}), Operation::WorkPrepare);
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::work
// clang-format on
