#include "kiv/execution/execution_command.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/command_line.hpp"

namespace kiv::cli::execution {
namespace {

using namespace cli::testing::line_reading;

TEST(ExecutionRecord, RunKeepsEveryWordAfterDoubleDashVerbatim) {
  struct Case {
    std::vector<std::string_view> command;
  };
  const Case cases[] = {
      {{"git", "status", "--short"}},
      {{"tool", "--json"}},
      {{"tool", "--session", "X"}},
      {{"tool", "--", "--project", "elsewhere", "help"}},
      {{"-v"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> line = {"execution", "run",       "--session", kLowerUlid, "--key",
                                          "K",         "--purpose", "P",         "--"};
    line.insert(line.end(), c.command.begin(), c.command.end());
    SCOPED_TRACE(::testing::PrintToString(line));
    auto read = read_line(read_execution_command, line);
    const auto& run = held<execution_args::Run>(read.record);
    EXPECT_EQ(run.session, kUlid);
    EXPECT_EQ(run.key, "K");
    EXPECT_EQ(run.purpose, "P");
    EXPECT_EQ(run.command, std::vector<std::string>(c.command.begin(), c.command.end()));
    // Words after "--" set no global option.
    const Cli cli = read_cli(read.root);
    EXPECT_FALSE(cli.globals.json);
    EXPECT_EQ(cli.globals.project, ".");
  }
}

TEST(ExecutionRecord, TheWorkerLineThatRunStartsParsesIntoTheWorker) {
  const std::vector<std::string> args = worker_arguments("/srv/projects/app", kUlid);
  const std::vector<std::string_view> words(args.begin(), args.end());
  auto read = read_line(read_execution_command, words);
  EXPECT_EQ(held<execution_args::Worker>(read.record).id, kUlid);
  EXPECT_EQ(read_cli(read.root).globals.project, "/srv/projects/app");
}

TEST(ExecutionRecord, OtherSubcommands) {
  auto list = read_line(read_execution_command, {"execution", "list"});
  EXPECT_FALSE(held<execution_args::List>(list.record).work);
  auto listed = read_line(read_execution_command, {"execution", "list", "--work", "W"});
  EXPECT_EQ(held<execution_args::List>(listed.record).work, "W");

  auto reg = read_line(read_execution_command, {"execution", "register", "--session", kUlid, "--key", "K",
                                                "--purpose", "P", "--reference", "ci:42"});
  EXPECT_EQ(held<execution_args::Register>(reg.record).reference, "ci:42");
  auto report = read_line(read_execution_command,
                          {"execution", "report", "--input", "r.json", "--expected-revision", "0"});
  EXPECT_EQ(held<execution_args::Report>(report.record).input, "r.json");
  auto status = read_line(read_execution_command, {"execution", "report-status", "--key", "K"});
  EXPECT_EQ(held<execution_args::ReportStatus>(status.record).key, "K");
  auto show = read_line(read_execution_command, {"execution", "show", kLowerUlid});
  EXPECT_EQ(held<execution_args::Show>(show.record).id, kUlid);
  auto inspect = read_line(read_execution_command, {"execution", "inspect", kUlid});
  EXPECT_EQ(held<execution_args::Inspect>(inspect.record).id, kUlid);
}

}  // namespace
}  // namespace kiv::cli::execution
