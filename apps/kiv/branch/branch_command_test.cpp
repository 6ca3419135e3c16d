/*
 * Checks the grammar of the branch tree without opening a project. One test feeds argument lines
 * to the parser and compares the kind of error, if any; the other routes accepted lines into their
 * records and compares the fields. Limits that the handlers enforce are outside its reach, so a
 * line accepted here may still be refused when run.
 */
#include "kiv/branch/branch_command.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/line_cases.hpp"

namespace kiv::cli::inline branch {
namespace {

using core::args::ParseErrorKind;
using runtime::branch::BranchCloseArgs;
using runtime::branch::BranchCreateArgs;
using runtime::branch::BranchListArgs;
using runtime::branch::BranchSwitchArgs;

using testing::kUlid;

// Parses the arguments as a line under `branch` and returns the record the line was routed to; the
// caller names the type it expects.
template <class Record>
Record branch_of(std::vector<std::string_view> args) {
  return testing::tree_routed_record<Record>("branch", std::move(args));
}

// An empty second member means the line must parse. The offset 18446744073709551616 is 2^64, one
// more than 64 unsigned bits hold, and the session given to delta has 25 characters where a ULID
// has 26. Revision 0 is a valid number to the grammar.
TEST(BranchGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  const testing::LineCase cases[] = {
      {{}, ParseErrorKind::DisplayHelpOnBareCommand},
      {{"context", "X", "--branch", "Y"}, ParseErrorKind::UnknownArgument},
      {{"context", "X", "--checkpoint", kUlid}, ParseErrorKind::UnknownArgument},
      {{"context", "X", "--after-revision", "1"}, ParseErrorKind::UnknownArgument},
      {{"list", "--limit", "-1"}, ParseErrorKind::InvalidValue},
      {{"list", "--offset", "18446744073709551616"}, ParseErrorKind::InvalidValue},
      {{"list", "--limit", "5000", "--status", "whatever"}, {}},
      {{"show", "A", "B"}, ParseErrorKind::UnknownArgument},
      {{"show", "--close-plan=yes"}, ParseErrorKind::UnexpectedValue},
      {{"close", "X", "--actor", "a", "--reason", "r", "--expected-revision", "1"},
       ParseErrorKind::MissingRequired},
      {{"create", "N", "--actor", "a", "--reason", "r"}, ParseErrorKind::MissingRequired},
      {{"create", "N", "--actor", "a", "--reason", "r", "--expected-revision", "0"}, {}},
      {{"delta", "X", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FA"}, ParseErrorKind::InvalidValue},
      {{"switch", "--actor", "a", "--reason", "r", "--expected-revision", "1"},
       ParseErrorKind::MissingRequired},
  };
  testing::check_lines("branch", cases);
}

// The records are compared whole, by position, so reordering or adding fields in a record shows up
// here.
TEST(BranchRecords, DefaultsAndFields) {
  EXPECT_EQ(branch_of<BranchListArgs>({"list"}), (BranchListArgs{std::nullopt, 0, 50}));
  EXPECT_EQ(branch_of<BranchShowArgs>({"show"}), (BranchShowArgs{std::nullopt, false}));
  EXPECT_EQ(branch_of<BranchShowArgs>({"show", "B", "--close-plan"}), (BranchShowArgs{"B", true}));
  EXPECT_EQ(branch_of<BranchCloseArgs>(
                {"close", "X", "--input", "f", "--actor", "a", "--reason", "r", "--expected-revision", "1"}),
            (BranchCloseArgs{"X", "f", "main", "a", "r", 1}));
  EXPECT_EQ(branch_of<BranchCreateArgs>({"create", "N", "--parent", "P", "--git-ref", "refs/heads/x",
                                         "--actor", "a", "--reason", "r", "--expected-revision", "0"}),
            (BranchCreateArgs{"N", "P", "refs/heads/x", "a", "r", 0}));
  // The final 12 and 24 are the event and entity limits, written as numbers so that changing
  // either default constant fails this test.
  EXPECT_EQ(branch_of<BranchDeltaArgs>({"delta", "X"}),
            (BranchDeltaArgs{"X", std::nullopt, std::nullopt, std::nullopt, 12, 24}));
  EXPECT_EQ(branch_of<BranchSwitchArgs>(
                {"switch", "X", "--actor", "a", "--reason", "r", "--expected-revision", "4"}),
            (BranchSwitchArgs{"X", "a", "r", 4}));

  const auto context = branch_of<BranchContextCommandArgs>({"context", "X"});
  EXPECT_EQ(context.reference, "X");
  // The parser's defaults must equal those of a default-constructed record, so that callers who
  // build the record directly get the same context.
  EXPECT_EQ(context.context, BranchContextArgs{});
  EXPECT_EQ(context.context.intent, "work");
  EXPECT_EQ(context.context.budget, 5000u);
  const auto narrowed = branch_of<BranchContextCommandArgs>(
      {"context", "X", "--detached", "--goal", "g", "--tag", "t", "--intent", "review"});
  EXPECT_TRUE(narrowed.context.detached);
  EXPECT_EQ(narrowed.context.goal, (std::vector<std::string>{"g"}));
  EXPECT_EQ(narrowed.context.tag, (std::vector<std::string>{"t"}));
  EXPECT_FALSE(narrowed.context.path);
  EXPECT_EQ(narrowed.context.intent, "review");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::branch
// clang-format on
