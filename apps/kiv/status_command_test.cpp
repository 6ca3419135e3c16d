/*
 * Checks how `kiv` command lines become typed input, without running a handler. Words are parsed
 * against the whole command tree, the chosen subcommand's matches are read into a record, and for
 * status that record is turned into a request, which is where conflicting options are refused. A
 * last test reads the global options and the chosen or external command from the root matches. The
 * tests share no state.
 */
#include "kiv/status_command.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli {
namespace {

core::args::Matches parse_ok(std::vector<std::string_view> args) {
  auto parsed = core::args::parse(cli_command(), args);
  // The streamed message is evaluated only when the expectation fails, so `error()` is not touched
  // on a successful parse.
  EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
  return std::move(*parsed);
}

using runtime::status::ReadyInput;
using runtime::status::StatusInput;

StatusInput status_of(std::vector<std::string_view> args) {
  // Held in a local because `subcommand()` returns a pointer, and the matches must still exist
  // while the record is read.
  auto root = parse_ok(std::move(args));
  auto read = read_args<StatusInput>(*root.subcommand());
  EXPECT_TRUE(read.has_value());
  return *read;
}

TEST(StatusRecord, BareStatusReadsTheDefaults) {
  const StatusInput args = status_of({"status"});
  EXPECT_FALSE(args.queue);
  EXPECT_EQ(args.offset, 0u);
  EXPECT_EQ(args.page_size, 20);
  EXPECT_EQ(args.view, "action");
  EXPECT_TRUE(args.work.empty());
  EXPECT_FALSE(args.goal || args.milestone || args.branch || args.source_sha);
  EXPECT_FALSE(args.cached);

  auto request = status_request(args);
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->action);
  // An engaged but empty scope is expected: an absent one would compare unequal to
  // `StatusScope{}`.
  EXPECT_EQ(request->scope, StatusScope{});
  EXPECT_FALSE(request->queue);
}

TEST(StatusRecord, EveryOptionReachesItsField) {
  // `--json` stands before the command word, `--project` sits between the two `--work` options,
  // and `+7` carries a sign; the line must still parse, with the offset read as 7.
  const StatusInput args =
      status_of({"--json",       "status", "--queue",     "ready",     "--offset", "+7",     "--page-size",
                 "100",          "--work", "A",           "--project", "p",        "--work", "B",
                 "--goal",       "G",      "--milestone", "M",         "--branch", "B1",     "--cached",
                 "--source-sha", "abc"});
  EXPECT_EQ(args.queue, "ready");
  EXPECT_EQ(args.offset, 7u);
  EXPECT_EQ(args.page_size, 100);
  // Repeated `--work` values accumulate in the order given rather than the last one winning.
  EXPECT_EQ(args.work, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(args.goal, "G");
  EXPECT_EQ(args.milestone, "M");
  EXPECT_EQ(args.branch, "B1");
  EXPECT_TRUE(args.cached);
  EXPECT_EQ(args.source_sha, "abc");

  auto request = status_request(args);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(request->queue);
  EXPECT_EQ(request->queue->queue, "ready");
  EXPECT_EQ(request->queue->offset, 7u);
  EXPECT_EQ(request->queue->page_size, 100);
  EXPECT_EQ(request->scope, (StatusScope{{"A", "B"}, "G", "M"}));
  EXPECT_EQ(request->branch, "B1");
  EXPECT_EQ(request->source_sha, "abc");
  EXPECT_TRUE(request->cached);
}

TEST(StatusRecord, ViewDecidesScopeActionFlagAndWhichCombinationsAreRefused) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view refusal;  // empty: accepted
    // Refused rows leave both flags at their defaults, since the loop moves on before checking
    // them.
    bool has_scope = false;
    bool action = false;
  };
  // `--queue waiting` passes alone because the view defaults to `action`. The row with `--queue`,
  // `--view full` and `--work` breaks both rules and expects the queue text, which pins the order
  // of the checks.
  const Case cases[] = {
      {{"status", "--view", "summary"}, "", true, false},
      {{"status", "--view", "full"}, "", false, false},
      {{"status", "--view", "full", "--branch", "B"}, "", false, false},
      {{"status", "--queue", "waiting"}, "", true, true},
      {{"status", "--queue", "current", "--view", "summary"}, "--queue requires --view action"},
      {{"status", "--queue", "current", "--view", "full", "--work", "W"}, "--queue requires --view action"},
      {{"status", "--view", "full", "--work", "W"}, "scope selectors require --view action or summary"},
      {{"status", "--view", "full", "--goal", "G"}, "scope selectors require --view action or summary"},
      {{"status", "--view", "full", "--milestone", "M"}, "scope selectors require --view action or summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto request = status_request(status_of(c.args));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(request.error().text, c.refusal);
      continue;
    }
    // A failed ASSERT ends the whole test, so the remaining rows are not run.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->scope.has_value(), c.has_scope);
    if (c.has_scope) {
      EXPECT_EQ(request->scope, StatusScope{});
    }
    EXPECT_EQ(request->action, c.action);
  }
}

TEST(ReadyRecord, DefaultsAndValues) {
  auto bare = parse_ok({"ready"});
  auto args = read_args<ReadyInput>(*bare.subcommand());
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->limit, 10u);
  EXPECT_FALSE(args->branch);
  EXPECT_FALSE(args->cached);

  // An explicit limit of 0 must stay 0 and not fall back to the default of 10.
  auto given = parse_ok({"ready", "--limit", "0", "--branch", "B", "--cached"});
  args = read_args<ReadyInput>(*given.subcommand());
  EXPECT_EQ(args->limit, 0u);
  EXPECT_EQ(args->branch, "B");
  EXPECT_TRUE(args->cached);
}

TEST(CliRecord, GlobalsAnywhereAndDefaultProject) {
  auto root = parse_ok({"status", "--project", "there", "--json"});
  Cli cli = read_cli(root);
  EXPECT_EQ(cli.globals.project, "there");
  EXPECT_TRUE(cli.globals.json);
  ASSERT_NE(cli.command, nullptr);
  EXPECT_EQ(cli.command->command().name, "status");

  auto bare = parse_ok({});
  cli = read_cli(bare);
  EXPECT_EQ(cli.globals.project, ".");
  EXPECT_FALSE(cli.globals.json);
  EXPECT_EQ(cli.command, nullptr);

  // `frob` is taken as an external command, so the words from it onwards are kept verbatim; the
  // `--json` after it belongs to that command and leaves the global flag unset.
  auto external = parse_ok({"frob", "--json", "x"});
  cli = read_cli(external);
  EXPECT_FALSE(cli.globals.json);
  EXPECT_EQ(cli.external, (std::vector<std::string>{"frob", "--json", "x"}));
}

}  // namespace
}  // namespace kiv::cli
