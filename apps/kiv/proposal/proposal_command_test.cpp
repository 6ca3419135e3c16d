/*
 * Checks the `proposal` tree from the typed line to the operation and record it leads to. Lines go
 * through three helpers: one only parses, one finds the operation whose runner takes the line, and
 * one returns the record read from it. The grammar tests cover which lines are refused and with
 * what kind of error. The record tests cover the values, defaults and operations of accepted
 * lines. No handler is run, so no project or store is needed.
 */
#include "kiv/proposal/proposal_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/line_cases.hpp"

namespace kiv::cli::inline proposal {
namespace {

using core::args::ParseErrorKind;
using runtime::operations::Operation;

using testing::kLowerUlid;
using testing::kUlid;

// Parses with the whole program's command instead of the proposal tree alone, so the tree's place
// under the root is tested too.
std::expected<core::args::Matches, core::args::ParseError> parse_proposal(
    std::vector<std::string_view> args) {
  // The arguments are taken by value, so the insertion changes a copy and a caller can use its
  // line again.
  args.insert(args.begin(), "proposal");
  return core::args::parse(cli_command(), args);
}

// The operation whose row the program runs the line `kiv proposal ARGS...` with.
std::optional<Operation> routed_operation(std::vector<std::string_view> args) {
  args.insert(args.begin(), "proposal");
  const testing::Routed routed = testing::route_line(std::move(args));
  // A line that reaches no runner becomes an empty optional, which compares unequal to any
  // operation and so fails the expectation without a null dereference.
  if (routed.runner == nullptr) return std::nullopt;
  return routed.runner->operation;
}

// Takes the line without `proposal` in front, since the tree's name is passed to the testing
// helper by itself.
template <class Record>
Record proposal_of(std::vector<std::string_view> args) {
  return testing::tree_routed_record<Record>("proposal", std::move(args));
}

TEST(ProposalGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  // `{}` as the expected kind marks an accepted line. The create lines step through the patch
  // rule: inline only, file only, neither, both. `Work` is refused because the kind words are
  // matched by case, and `-1` because a limit is unsigned.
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
  testing::check_lines("proposal", cases);
}

TEST(ProposalGrammar, AnUnknownStatusListsTheSevenInOrder) {
  auto parsed = parse_proposal({"list", "--status", "merged"});
  // Has to stop the test on failure, as the error of a successful parse must not be read.
  ASSERT_FALSE(parsed.has_value());
  // Looks for the bracketed list alone, so the rest of the message may change, while adding,
  // dropping or reordering a status word fails here.
  EXPECT_NE(parsed.error().text.find(
                "[possible values: draft, ready, approved, applied, conflict, rejected, failed]"),
            std::string::npos)
      << parsed.error().text;
}

TEST(ProposalRecords, FieldsAndDefaults) {
  // One line tries three conversions: `work_item` is taken with an underscore, the lower-case ULID
  // comes out in upper case, and `+1` reads as 1.
  const std::vector<std::string_view> create = {"create",    "--kind",    "work_item", "--target",
                                                "T",         "--intent",  "I",         "--patch",
                                                "{\"a\":1}", "--session", kLowerUlid,  "--expected-revision",
                                                "+1"};
  EXPECT_EQ(routed_operation(create), Operation::ProposalCreate);
  // The values follow the member order of the record, so the nullopt after the patch is
  // `patch_file`; a reordered struct needs this line changed too.
  EXPECT_EQ(
      proposal_of<ProposalCreateArgs>(create),
      (ProposalCreateArgs{EntityKind::WorkItem, "T", "I", "{\"a\":1}", std::nullopt, std::string(kUlid), 1}));

  // 20 is written out here instead of the named constant, so a changed default is noticed.
  EXPECT_EQ(proposal_of<ProposalListArgs>({"list"}), (ProposalListArgs{std::nullopt, 20}));
  EXPECT_EQ(proposal_of<ProposalListArgs>({"list", "--status", "conflict", "--limit", "+5"}),
            (ProposalListArgs{ProposalStatus::Conflict, 5}));
  EXPECT_EQ(proposal_of<ProposalShowArgs>({"show", kUlid, "--full"}),
            (ProposalShowArgs{std::string(kUlid), true}));

  const std::pair<std::string_view, Operation> steps[] = {{"submit", Operation::ProposalSubmit},
                                                          {"approve", Operation::ProposalApprove},
                                                          {"reject", Operation::ProposalReject},
                                                          {"apply", Operation::ProposalApply},
                                                          {"recover", Operation::ProposalRecover}};
  for (const auto& [name, operation] : steps) {
    const std::vector<std::string_view> line = {
        name, kUlid, "--actor", "a", "--reason", "r", "--expected-revision", "3"};
    // The steps share one record type, so equal records alone would not show two steps with their
    // operations swapped.
    EXPECT_EQ(routed_operation(line), operation) << name;
    EXPECT_EQ(proposal_of<ReviewArgs>(line), (ReviewArgs{std::string(kUlid), "a", "r", 3})) << name;
  }
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::proposal
// clang-format on
