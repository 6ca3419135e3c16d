/*
 * Checks the `session` grammar in two ways: a table of lines with the parse outcome of each, and
 * tests that read lines into records and compare whole records or single fields. The words of a
 * line leave out `session`, which the helpers receive separately. No handler is called, so ids and
 * file names need not stand for anything that exists.
 */
#include "kiv/session/session_command.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/line_cases.hpp"

namespace kiv::cli::inline session {
namespace {

using core::args::ParseErrorKind;

using runtime::session::CheckpointArgs;
using runtime::session::EndArgs;
using runtime::session::ResumeInput;
using runtime::session::Selection;
using runtime::session::SessionListArgs;
using runtime::session::SessionShowArgs;
using runtime::session::SessionStartArgs;
using store::sessions::SessionEndOutcome;
using testing::kUlid;

// The record type cannot be deduced from the words, so each call names the one its subcommand is
// read into.
template <class Record>
Record record_of(std::vector<std::string_view> args) {
  return testing::tree_routed_record<Record>("session", std::move(args));
}

// A bare command that needs a subcommand asks for help instead of reporting something missing. The
// claim flags are tried in both orders because only one of them declares the conflict. `--ttl-ms`
// without `--claim` counts as missing a required option, as what is absent is the flag it needs.
TEST(SessionGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  // The second value of a row is the expected refusal, and `{}` means the line is accepted. The
  // two refused `show` ids each break one ULID rule: the first ends in U, which the alphabet
  // leaves out, and the second has 27 characters instead of 26. `12k`, `1.5` and `-1` all fail as
  // unsigned numbers.
  const testing::LineCase cases[] = {
      {{}, ParseErrorKind::DisplayHelpOnBareCommand},
      {{"compaction"}, ParseErrorKind::DisplayHelpOnBareCommand},
      {{"compaction", "observe"}, ParseErrorKind::MissingRequired},
      {{"compaction", "observe", "--input", "f"}, {}},
      {{"compaction", "inspect", "--include-observation"}, ParseErrorKind::MissingRequired},
      {{"compaction", "defer", "--session", kUlid, "--observation-event-id", kUlid},
       ParseErrorKind::MissingRequired},
      {{"compaction", "defer", "--session", kUlid, "--observation-event-id", "work_progressed",
        "--expected-revision", "1"},
       ParseErrorKind::InvalidValue},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7"}, {}},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m"}, ParseErrorKind::MissingRequired},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--claim",
        "--no-claim"},
       ParseErrorKind::ArgumentConflict},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--no-claim",
        "--claim"},
       ParseErrorKind::ArgumentConflict},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--ttl-ms",
        "60000"},
       ParseErrorKind::MissingRequired},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--session",
        kUlid, "--from-session", kUlid},
       ParseErrorKind::RepeatedOption},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--session",
        "abc"},
       ParseErrorKind::InvalidValue},
      {{"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--budget",
        "12k"},
       ParseErrorKind::InvalidValue},
      {{"start", "--agent", "a", "--provider", "p", "--expected-revision", "7"},
       ParseErrorKind::MissingRequired},
      {{"start", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7", "--ttl-ms",
        "1"},
       ParseErrorKind::MissingRequired},
      {{"list", "--limit", "0"}, {}},
      {{"show"}, ParseErrorKind::MissingRequired},
      {{"show", "01ARZ3NDEKTSV4RRFFQ69G5FAU"}, ParseErrorKind::InvalidValue},
      {{"show", "01ARZ3NDEKTSV4RRFFQ69G5FAVV"}, ParseErrorKind::InvalidValue},
      {{"checkpoint", "--context-hash", "h", "--digest", "d", "--next-action", "n", "--expected-revision",
        "1", "--expected-project-revision", "1"},
       ParseErrorKind::RepeatedOption},
      {{"checkpoint", "--context-hash", "h", "--digest", "d", "--expected-revision", "1"},
       ParseErrorKind::MissingRequired},
      {{"end", "--outcome", "Ended", "--expected-revision", "1"}, ParseErrorKind::InvalidValue},
      {{"end", "--expected-revision", "1.5"}, ParseErrorKind::InvalidValue},
      {{"end", "--expected-revision", "-1"}, ParseErrorKind::InvalidValue},
      {{"end"}, ParseErrorKind::MissingRequired},
  };
  testing::check_lines("session", cases);
}

TEST(SessionRecords, ResumeDefaultsAliasAndLists) {
  // Only the required options are given, so every other field shows its default.
  const ResumeInput bare = record_of<ResumeInput>(
      {"resume", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7"});
  // Comparing whole records also covers the fields not named here, which must equal the defaults
  // of ResumeInput.
  EXPECT_EQ(bare, (ResumeInput{
                      .agent = "a", .provider = "p", .model = "m", .expected_revision = 7, .budget = 5000}));
  // The number is written out instead of taken from kDefaultResumeBudget, so a change of that
  // default fails here.
  EXPECT_EQ(bare.budget, 5000u);
  EXPECT_EQ(bare.claim, store::sessions::ResumeClaimMode::Inherit);
  // The repeatable options are not alike in the record: without values, `goal` is an empty list
  // while `path` and `tag` are absent optionals.
  EXPECT_TRUE(bare.goal.empty());
  EXPECT_FALSE(bare.path.has_value());
  EXPECT_FALSE(bare.tag.has_value());

  // The id is typed in lower case, and the record must still hold it in the spelling of kUlid.
  const ResumeInput by_alias =
      record_of<ResumeInput>({"resume", "--agent", "a", "--provider", "p", "--model", "m",
                              "--expected-revision", "7", "--session", "01arz3ndektsv4rrffq69g5fav"});
  const ResumeInput by_name =
      record_of<ResumeInput>({"resume", "--agent", "a", "--provider", "p", "--model", "m",
                              "--expected-revision", "7", "--from-session", kUlid});
  EXPECT_EQ(by_alias.from_session, std::string(kUlid));
  // Neither the option name used nor the case of the id may leave a trace in the record.
  EXPECT_EQ(by_alias, by_name);

  // The revision and the budget are both 0 here: an explicit 0 is a value of its own and replaces
  // the default of 5000 instead of counting as absent.
  const ResumeInput lists = record_of<ResumeInput>(
      {"resume", "--agent", "a",        "--provider", "p",        "--model", "m",  "--expected-revision",
       "0",      "--tag",   "a,b",      "--goal",     "g1",       "--goal",  "g2", "--path",
       "x",      "--claim", "--ttl-ms", "60000",      "--budget", "0"});
  // A comma does not separate values; only repeating the option adds an entry, as the two goals
  // show.
  EXPECT_EQ(lists.tag, (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(lists.goal, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(lists.path, (std::vector<std::string>{"x"}));
  EXPECT_EQ(lists.claim, store::sessions::ResumeClaimMode::Acquire);
  EXPECT_EQ(lists.ttl_ms, 60000u);
  EXPECT_EQ(lists.budget, 0u);
  // Completes the three claim modes: Inherit without a flag, Acquire with `--claim`, None with
  // `--no-claim`.
  EXPECT_EQ(record_of<ResumeInput>({"resume", "--agent", "a", "--provider", "p", "--model", "m",
                                    "--expected-revision", "0", "--no-claim"})
                .claim,
            store::sessions::ResumeClaimMode::None);
}

TEST(SessionRecords, StartListShowCheckpointAndEnd) {
  EXPECT_EQ(record_of<SessionStartArgs>(
                {"start", "--agent", "a", "--provider", "p", "--model", "m", "--expected-revision", "7"}),
            (SessionStartArgs{.agent = "a", .provider = "p", .model = "m", .expected_revision = 7}));
  // `--claim` has to be on the line, or the parser would refuse `--ttl-ms` before there is a
  // record to look at.
  EXPECT_EQ(record_of<SessionStartArgs>({"start", "--agent", "a", "--provider", "p", "--model", "m",
                                         "--expected-revision", "7", "--claim", "--ttl-ms", "60000"})
                .ttl_ms,
            60000u);
  // Ties the default list limit to the literal 20; the `active` field must stay at its own
  // default.
  EXPECT_EQ(record_of<SessionListArgs>({"list"}), (SessionListArgs{.limit = 20}));
  EXPECT_EQ(record_of<SessionShowArgs>({"show", "01arz3ndektsv4rrffq69g5fav"}),
            (SessionShowArgs{std::string(kUlid)}));

  // Holds every required checkpoint option except the revision, so that `with` can add it under
  // either of its names.
  const std::vector<std::string_view> checkpoint = {
      "checkpoint", "--agent",     "a", "--context-hash", "h", "--digest", "d", "--next-action",
      "n",          "--open-loop", "a", "--open-loop",    "b"};
  // Copies the base words before adding to them, so both calls start from the same line and differ
  // only in the option name.
  auto with = [&](std::string_view option) {
    std::vector<std::string_view> args = checkpoint;
    args.insert(args.end(), {option, "12"});
    return record_of<CheckpointArgs>(args);
  };
  const CheckpointArgs by_alias = with("--expected-revision");
  EXPECT_EQ(by_alias, with("--expected-project-revision"));
  // Filled by position: `--agent a` lands in the selection, the two open loops keep their typed
  // order, the empty braces are the changed entities that no option supplied, and 12 is the
  // revision.
  EXPECT_EQ(by_alias,
            (CheckpointArgs{Selection{std::nullopt, "a"}, std::nullopt, "h", "d", "n", {"a", "b"}, {}, 12}));

  // A leading plus is accepted, so `+5` reads as 5, although `-1` is refused in the grammar test.
  // With no `--outcome`, the default word `ended` becomes the enum value.
  EXPECT_EQ(record_of<EndArgs>({"end", "--expected-revision", "+5"}),
            (EndArgs{Selection{}, std::nullopt, SessionEndOutcome::Ended, 5}));
  // The selection is filled from the session this time and has no agent, the reverse of the
  // checkpoint case.
  EXPECT_EQ(
      record_of<EndArgs>({"end", "--session", kUlid, "--outcome", "interrupted", "--expected-revision", "3"}),
      (EndArgs{Selection{std::string(kUlid), std::nullopt}, std::nullopt, SessionEndOutcome::Interrupted,
               3}));
}

TEST(SessionRecords, CompactionSubcommands) {
  EXPECT_EQ(record_of<CompactionObserveArgs>({"compaction", "observe", "--input", "obs.json"}),
            CompactionObserveArgs{"obs.json"});
  // Without the flag the second field is false, so leaving out the observation is the default.
  EXPECT_EQ(record_of<CompactionInspectArgs>({"compaction", "inspect", "--session", kUlid}),
            (CompactionInspectArgs{std::string(kUlid), false}));
  // The flag stands before the session here, which shows that the order of options does not
  // matter.
  EXPECT_EQ(record_of<CompactionInspectArgs>(
                {"compaction", "inspect", "--include-observation", "--session", kUlid}),
            (CompactionInspectArgs{std::string(kUlid), true}));
  // Both ids have the same value, so this proves that each is read but not that the two are kept
  // apart. Revision 0 is accepted.
  EXPECT_EQ(record_of<CompactionDeferArgs>({"compaction", "defer", "--session", kUlid,
                                            "--observation-event-id", kUlid, "--expected-revision", "0"}),
            (CompactionDeferArgs{std::string(kUlid), std::string(kUlid), 0}));
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::session
// clang-format on
