/*
 * Checks how lines of `kiv proposal` are parsed and what command they are read into. A parse
 * helper serves the test of an error message, and a reading helper returns the command, which
 * pairs a subcommand with the record of its arguments. Refused lines are compared by the kind of
 * error, accepted ones by subcommand and record. Nothing is run, so the tests need no project.
 */
#include "kiv/proposal_command.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/line_cases.hpp"

namespace kiv::cli {
namespace {

using core::args::ParseErrorKind;

using testing::kUlid;

std::expected<core::args::Matches, core::args::ParseError> parse_proposal(
    std::vector<std::string_view> args) {
  // Puts the tree's name in front, as the line is parsed from the program's root command. The
  // vector is a by-value copy, so the caller's is untouched.
  args.insert(args.begin(), "proposal");
  return core::args::parse(cli_command(), args);
}

// Gives the command read from an accepted line; `args` leaves out the word `proposal`, which the
// testing helper is given separately.
ProposalCommand proposal_of(std::vector<std::string_view> args) {
  return testing::tree_record(read_proposal_command, "proposal", std::move(args));
}

TEST(ProposalGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  // `{}` in the second place means the line is accepted. Most refused lines break a single rule,
  // which ties the expected kind to it: `P1` is no ULID, `merged` no status, and the `approve`
  // line lacks only its expected revision.
  const testing::LineCase cases[] = {
      {{}, ParseErrorKind::DisplayHelpOnBareCommand},
      {{"create", "--kind", "work-item", "--target", "T", "--intent", "I", "--patch", "{}",
        "--expected-revision", "1"},
       {}},
      {{"create", "--kind", "work", "--target", "T", "--intent", "I", "--patch-file", "p.json",
        "--expected-revision", "1"},
       {}},
      {{"create", "--kind", "work", "--target", "T", "--intent", "I", "--expected-revision", "1"},
       ParseErrorKind::MissingRequired},
      {{"create", "--kind", "work", "--target", "T", "--intent", "I", "--patch", "{}", "--patch-file",
        "p.json", "--expected-revision", "1"},
       ParseErrorKind::ArgumentConflict},
      {{"create", "--kind", "checkpoint", "--target", "T", "--intent", "I", "--patch", "{}",
        "--expected-revision", "1"},
       ParseErrorKind::InvalidValue},
      {{"create", "--kind", "Work", "--target", "T", "--intent", "I", "--patch", "{}", "--expected-revision",
        "1"},
       ParseErrorKind::InvalidValue},
      {{"list", "--status", "merged"}, ParseErrorKind::InvalidValue},
      {{"list", "--limit", "-1"}, ParseErrorKind::InvalidValue},
      {{"show"}, ParseErrorKind::MissingRequired},
      {{"show", "P1"}, ParseErrorKind::InvalidValue},
      {{"approve", kUlid, "--actor", "a", "--reason", "r"}, ParseErrorKind::MissingRequired},
      {{"recover", kUlid, "--actor", "a", "--reason", "r", "--expected-revision", "2"}, {}},
  };
  // The reader is passed along with the cases, so the check has both the grammar and the step from
  // matches to a command at hand.
  testing::check_lines("proposal", cases, read_proposal_command);
}

TEST(ProposalGrammar, AnUnknownStatusListsTheSevenInOrder) {
  auto parsed = parse_proposal({"list", "--status", "merged"});
  // An assertion, not an expectation, because the next statement reads the error and there is none
  // after a successful parse.
  ASSERT_FALSE(parsed.has_value());
  // Pins the status words and their order as the user sees them, and prints the whole message when
  // they are not found.
  EXPECT_NE(parsed.error().text.find(
                "[possible values: draft, ready, approved, applied, conflict, rejected, failed]"),
            std::string::npos)
      << parsed.error().text;
}

TEST(ProposalRecords, FieldsAndDefaults) {
  // The input differs from the expected record on purpose: an underscore in the kind, a lower-case
  // ULID that must come out in upper case, and `+1` that must read as 1.
  const ProposalCommand create =
      proposal_of({"create", "--kind", "work_item", "--target", "T", "--intent", "I", "--patch", "{\"a\":1}",
                   "--session", "01arz3ndektsv4rrffq69g5fav", "--expected-revision", "+1"});
  EXPECT_EQ(create.subcommand, ProposalSubcommand::Create);
  // `std::get` throws if the command holds another record, so a wrong alternative fails the test
  // as well. The nullopt stands for `patch_file`, fifth in member order.
  EXPECT_EQ(
      std::get<ProposalCreateArgs>(create.args),
      (ProposalCreateArgs{EntityKind::WorkItem, "T", "I", "{\"a\":1}", std::nullopt, std::string(kUlid), 1}));

  // Without options the status is absent and the limit is 20, spelled out so that a change of the
  // default shows here.
  EXPECT_EQ(std::get<ProposalListArgs>(proposal_of({"list"}).args), (ProposalListArgs{std::nullopt, 20}));
  // `+5` shows that a leading plus is accepted for the limit as it is for the revision.
  EXPECT_EQ(std::get<ProposalListArgs>(proposal_of({"list", "--status", "conflict", "--limit", "+5"}).args),
            (ProposalListArgs{ProposalStatus::Conflict, 5}));
  EXPECT_EQ(std::get<ProposalShowArgs>(proposal_of({"show", kUlid, "--full"}).args),
            (ProposalShowArgs{std::string(kUlid), true}));

  // Pairs each word with its subcommand, since the five steps fill the same record type and the
  // record cannot tell them apart.
  const std::pair<std::string_view, ProposalSubcommand> steps[] = {{"submit", ProposalSubcommand::Submit},
                                                                   {"approve", ProposalSubcommand::Approve},
                                                                   {"reject", ProposalSubcommand::Reject},
                                                                   {"apply", ProposalSubcommand::Apply},
                                                                   {"recover", ProposalSubcommand::Recover}};
  for (const auto& [name, subcommand] : steps) {
    const ProposalCommand review =
        proposal_of({name, kUlid, "--actor", "a", "--reason", "r", "--expected-revision", "3"});
    EXPECT_EQ(review.subcommand, subcommand);
    // The same four values are expected for each step, and the step's name is added to a failure
    // to show which one broke.
    EXPECT_EQ(std::get<ReviewArgs>(review.args), (ReviewArgs{std::string(kUlid), "a", "r", 3})) << name;
  }
}

}  // namespace
}  // namespace kiv::cli
