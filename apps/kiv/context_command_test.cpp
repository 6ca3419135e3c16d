/*
 * Parses whole command lines against the root command table, so the context grammar is tested as
 * the program mounts it, then reads accepted results into records. One test covers acceptance and
 * the kind of each refusal, the other covers defaults, lists and normalised values. No context
 * command is run.
 */
#include "kiv/context_command.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli {
namespace {

using core::args::ParseErrorKind;

constexpr std::string_view kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

std::expected<core::args::Matches, core::args::ParseError> parse_line(std::vector<std::string_view> args) {
  return core::args::parse(cli_command(), args);
}

// Adds the command name in front, so callers pass the subcommand and its options alone. The line
// must be one the grammar accepts, because the results are dereferenced for the return value.
ContextCommand context_of(std::vector<std::string_view> args) {
  args.insert(args.begin(), "context");
  auto parsed = parse_line(std::move(args));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
  auto command = read_context_command(*parsed->subcommand());
  EXPECT_TRUE(command.has_value());
  return *command;
}

TEST(ContextGrammar, EachLineIsAcceptedOrRefusedWithItsKind) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<ParseErrorKind> refusal;  // absent: accepted
  };
  const Case cases[] = {
      {{"context"}, ParseErrorKind::DisplayHelpOnBareCommand},
      {{"context", "compile", "--checkpoint", kUlid, "--after-revision", "5"},
       ParseErrorKind::ArgumentConflict},
      {{"context", "compile", "--after-revision", "5", "--checkpoint", kUlid},
       ParseErrorKind::ArgumentConflict},
      {{"context", "delta", "--checkpoint", kUlid, "--after-revision", "5"},
       ParseErrorKind::ArgumentConflict},
      {{"context", "compile", "--checkpoint", kUlid}, {}},
      {{"context", "compile", "--after-revision", "0"}, {}},
      {{"context", "compile", "--session", "abc"}, ParseErrorKind::InvalidValue},
      {{"context", "compile", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FAI"}, ParseErrorKind::InvalidValue},
      {{"context", "compile", "--budget", "-1"}, ParseErrorKind::InvalidValue},
      {{"context", "compile", "--budget", "12k"}, ParseErrorKind::InvalidValue},
      {{"context", "compile", "--detached", "--session", kUlid}, {}},
      {{"context", "bootstrap", "--detached"}, ParseErrorKind::UnknownArgument},
      {{"context", "compile", "--intent", "a", "--intent", "b"}, ParseErrorKind::RepeatedOption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_line(c.args);
    if (c.refusal) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *c.refusal) << parsed.error().text;
      continue;
    }
    // ASSERT ends the test here, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_TRUE(read_context_command(*parsed->subcommand()).has_value());
  }
}

TEST(ContextRecords, DefaultsAndLists) {
  // Ties the defaults written in the option table to the member initialisers of the record;
  // changing one side alone fails here.
  EXPECT_EQ(std::get<CompileArgs>(context_of({"compile"})), CompileArgs{});
  const CompileArgs compile = std::get<CompileArgs>(context_of({"compile"}));
  EXPECT_EQ(compile.intent, "work");
  EXPECT_EQ(compile.budget, 5000u);
  EXPECT_FALSE(compile.path || compile.tag);

  // The repeated path gives two entries in order, while `x,y` stays one tag because commas do not
  // split. The lower-case branch comes back in upper case, and revision 0 counts as given.
  const CompileArgs given = std::get<CompileArgs>(
      context_of({"compile", "--path", "a", "--path", "b", "--tag", "x,y", "--branch",
                  "01arz3ndektsv4rrffq69g5fav", "--budget", "200000", "--after-revision", "0"}));
  EXPECT_EQ(given.path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(given.tag, (std::vector<std::string>{"x,y"}));
  EXPECT_EQ(given.branch, std::string(kUlid));
  EXPECT_EQ(given.budget, 200000u);
  EXPECT_EQ(given.after_revision, 0u);

  EXPECT_EQ(std::get<BootstrapArgs>(context_of({"bootstrap"})).budget, 1000u);
  EXPECT_EQ(std::get<ContextDeltaArgs>(context_of({"delta"})), ContextDeltaArgs{});
  EXPECT_EQ(std::get<ContextDeltaArgs>(context_of({"delta", "--event-limit", "0", "--entity-limit", "1000"})),
            (ContextDeltaArgs{.event_limit = 0, .entity_limit = 1000}));
}

}  // namespace
}  // namespace kiv::cli
