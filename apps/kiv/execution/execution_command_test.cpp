/*
 * Routes whole command lines through the grammar and checks the records and global options that
 * come out. Nothing is executed: the tests stop at the parsed values.
 */
#include "kiv/execution/execution_command.hpp"

#include <gtest/gtest.h>

#include "kiv/execution/dispatch.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli::execution {
namespace {

using namespace cli::testing::line_reading;

TEST(ExecutionRecord, RunKeepsEveryWordAfterDoubleDashVerbatim) {
  struct Case {
    std::vector<std::string_view> command;
  };
  // The words are chosen to be mistaken for something else: global options (`--json`,
  // `--project`), an option of `run` itself (`--session`), a second "--" that has to survive as a
  // word, and a command that begins with a dash.
  const Case cases[] = {
      {{"git", "status", "--short"}},
      {{"tool", "--json"}},
      {{"tool", "--session", "X"}},
      {{"tool", "--", "--project", "elsewhere", "help"}},
      {{"-v"}},
  };
  for (const auto& c : cases) {
    // The session is given in lower case and expected back as `kUlid`, so the line also covers the
    // normalising of ULIDs.
    std::vector<std::string_view> line = {"execution", "run",       "--session", kLowerUlid, "--key",
                                          "K",         "--purpose", "P",         "--"};
    line.insert(line.end(), c.command.begin(), c.command.end());
    SCOPED_TRACE(::testing::PrintToString(line));
    const auto run = routed_record<execution_args::Run>(line);
    EXPECT_EQ(run.session, kUlid);
    EXPECT_EQ(run.key, "K");
    EXPECT_EQ(run.purpose, "P");
    EXPECT_EQ(run.command, std::vector<std::string>(c.command.begin(), c.command.end()));
    // Words after "--" set no global option.
    const Cli cli = read_cli(cli::testing::route_line(line).root);
    EXPECT_FALSE(cli.globals.json);
    EXPECT_EQ(cli.globals.project, ".");
  }
}

// Ties `worker_arguments` to the grammar: if either changes alone, `run` would start a supervisor
// whose line no longer parses, or one that works in another project.
TEST(ExecutionRecord, TheWorkerLineThatRunStartsParsesIntoTheWorker) {
  const std::vector<std::string> args = worker_arguments("/srv/projects/app", kUlid);
  const std::vector<std::string_view> words(args.begin(), args.end());
  EXPECT_EQ(routed_record<execution_args::Worker>(words).id, kUlid);
  EXPECT_EQ(read_cli(cli::testing::route_line(words).root).globals.project, "/srv/projects/app");
}

TEST(ExecutionRecord, OtherSubcommands) {
  // Without `--work` the optional stays empty, which keeps "no filter given" apart from a given
  // text.
  EXPECT_FALSE(routed_record<execution_args::List>({"execution", "list"}).work);
  EXPECT_EQ(routed_record<execution_args::List>({"execution", "list", "--work", "W"}).work, "W");

  EXPECT_EQ(routed_record<execution_args::Register>({"execution", "register", "--session", kUlid, "--key",
                                                     "K", "--purpose", "P", "--reference", "ci:42"})
                .reference,
            "ci:42");
  EXPECT_EQ(routed_record<execution_args::Report>(
                {"execution", "report", "--input", "r.json", "--expected-revision", "0"})
                .input,
            "r.json");
  EXPECT_EQ(routed_record<execution_args::ReportStatus>({"execution", "report-status", "--key", "K"}).key,
            "K");
  // A lower-case id reaches the record in its canonical spelling.
  EXPECT_EQ(routed_record<execution_args::Show>({"execution", "show", kLowerUlid}).id, kUlid);
  EXPECT_EQ(routed_record<execution_args::Inspect>({"execution", "inspect", kUlid}).id, kUlid);
}

}  // namespace
}  // namespace kiv::cli::execution
