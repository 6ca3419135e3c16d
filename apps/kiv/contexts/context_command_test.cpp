/*
 * Checks which `context` lines are accepted, which error kind each refused line gives, and what
 * accepted lines read into. Lines are written without the leading `context`, which goes to the
 * shared helpers as a separate argument. The expected records are the runtime's own input types,
 * so a default that differs between them and the option table fails here.
 */
#include "kiv/contexts/context_command.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/line_cases.hpp"

namespace kiv::cli::inline contexts {
namespace {

using core::args::ParseErrorKind;

using testing::kUlid;

// The caller names the record, and it has to be the one that the line's subcommand reads into, as
// CompileArgs is for `compile`.
template <class Record>
Record context_of(std::vector<std::string_view> args) {
  return testing::tree_routed_record<Record>("context", std::move(args));
}

TEST(ContextGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  // Empty braces mean two things here: in first place a line with nothing after `context`, in
  // second place no refusal.
  const testing::LineCase cases[] = {
      {{}, ParseErrorKind::DisplayHelpOnBareCommand},
      {{"compile", "--checkpoint", kUlid, "--after-revision", "5"}, ParseErrorKind::ArgumentConflict},
      {{"compile", "--after-revision", "5", "--checkpoint", kUlid}, ParseErrorKind::ArgumentConflict},
      {{"delta", "--checkpoint", kUlid, "--after-revision", "5"}, ParseErrorKind::ArgumentConflict},
      {{"compile", "--checkpoint", kUlid}, {}},
      {{"compile", "--after-revision", "0"}, {}},
      {{"compile", "--session", "abc"}, ParseErrorKind::InvalidValue},
      {{"compile", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FAI"}, ParseErrorKind::InvalidValue},
      {{"compile", "--budget", "-1"}, ParseErrorKind::InvalidValue},
      {{"compile", "--budget", "12k"}, ParseErrorKind::InvalidValue},
      {{"compile", "--detached", "--session", kUlid}, {}},
      {{"bootstrap", "--detached"}, ParseErrorKind::UnknownArgument},
      {{"compile", "--intent", "a", "--intent", "b"}, ParseErrorKind::RepeatedOption},
  };
  testing::check_lines("context", cases);
}

TEST(ContextRecords, DefaultsAndLists) {
  EXPECT_EQ(context_of<CompileArgs>({"compile"}), CompileArgs{});
  const CompileArgs compile = context_of<CompileArgs>({"compile"});
  EXPECT_EQ(compile.intent, "work");
  EXPECT_EQ(compile.budget, 5000u);
  EXPECT_FALSE(compile.path || compile.tag);

  // Covers values that could be altered on the way: `x,y` must stay a single tag, the branch must
  // come back in upper case, and revision 0 must not be taken for an absent one.
  const CompileArgs given =
      context_of<CompileArgs>({"compile", "--path", "a", "--path", "b", "--tag", "x,y", "--branch",
                               "01arz3ndektsv4rrffq69g5fav", "--budget", "200000", "--after-revision", "0"});
  EXPECT_EQ(given.path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(given.tag, (std::vector<std::string>{"x,y"}));
  EXPECT_EQ(given.branch, std::string(kUlid));
  EXPECT_EQ(given.budget, 200000u);
  EXPECT_EQ(given.after_revision, 0u);

  EXPECT_EQ(context_of<BootstrapArgs>({"bootstrap"}).budget, 1000u);
  EXPECT_EQ(context_of<ContextDeltaArgs>({"delta"}), ContextDeltaArgs{});
  // An event limit of 0 has to survive as 0 and not turn back into the default.
  EXPECT_EQ(context_of<ContextDeltaArgs>({"delta", "--event-limit", "0", "--entity-limit", "1000"}),
            (ContextDeltaArgs{.event_limit = 0, .entity_limit = 1000}));
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::contexts
// clang-format on
