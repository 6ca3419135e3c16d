// The program's entry through the built `kiv`, as a user runs it: the root
// help and version, the screen of sensitive arguments, unknown commands and
// usage errors, each tree's lines reaching their handler or refused before
// it, the answers given before any project, and init in a Git repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv_runs.hpp"

namespace entry_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// Only the opening words are pinned here, so the help text can grow without touching the rows that
// use it. The test that lists the commands checks the rest of its shape.
const std::string kRootHelpStart = "Persistent work state";

// The refusal is JSON even in rows that pass no `--json`, and it ends in one newline. The rows
// compare it exactly, so the offending argument must not be echoed in it.
const std::string kSecretRefusal =
    "{\"code\":\"RuleViolation\",\"message\":\"rule violation: sensitive command arguments are not "
    "accepted\"}\n";

// Each row gives the arguments, the exit code, what stdout must hold and what stderr must hold.
// The two refusal rows fix the order of work: `--help` beside a sensitive argument does not print
// help, and `--bogus` beside one exits 1 rather than the 2 of a usage error, so the screen has to
// run before the line is parsed.
TEST(KivEntry, RootHelpVersionAndSecretScreen) {
  check_cases({
      {{}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--json"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--project", "x"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--json", "--help"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"help"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--version"}, 0, {Expect::Exact, "kiv 0.5.1\n"}, kNothing},
      {{"status", "--version"}, 2, kNothing, {Expect::Contains, "--version"}},
      {{"--help", "password=hunter2"}, 1, kNothing, {Expect::Exact, kSecretRefusal}},
      {{"status", "--goal", "password=hunter2", "--bogus"}, 1, kNothing, {Expect::Exact, kSecretRefusal}},
      {{"status", "--help"}, 0, {Expect::Contains, "--page-size <PAGE_SIZE>"}, kNothing},
  });
  // The program's own path is screened too.
  TempDir dir;
  // The sensitive text stands in the link's file name alone. The only argument is `--version`,
  // which would otherwise print the version and exit 0.
  const auto link = dir.path() / "password=hunter2";
  fs::create_symlink(KIV_BINARY, link);
  // The link's path is given both as the file to run and as the name the program is started under,
  // unlike the git calls below, where the two differ.
  const ProcessRun run = run_program(link.string(), link.string(), {"--version"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kSecretRefusal);
}

// The help must name the commands in exactly this order, so a command that is moved in the program
// has to be moved in this array too.
TEST(KivEntry, RootHelpListsGlobalsThenEveryCommandInOrder) {
  const ProcessRun run = kiv({});
  ASSERT_EQ(run.exit, 0);
  EXPECT_TRUE(run.out.ends_with("\n"));
  EXPECT_LT(run.out.find("--project <PROJECT>"), run.out.find("--json"));
  const char* commands[] = {"runtime",  "organization", "batch",    "host",      "document", "capabilities",
                            "init",     "intake",       "client",   "execution", "recovery", "source",
                            "status",   "ready",        "work",     "session",   "evidence", "decision",
                            "artifact", "context",      "object",   "event",     "search",   "proposal",
                            "branch",   "doctor",       "workspace"};
  // Holds where the previous name was found. Each search starts again from the top of the text, so
  // it is the comparison with this offset that proves the order.
  size_t last = 0;
  for (const char* name : commands) {
    // The newline and two spaces tie the match to the start of a listed line, and the space after
    // the name keeps a short name from matching a longer one: "\n  work " does not match the line
    // of `workspace`.
    const auto at = run.out.find(std::string("\n  ") + name + " ");
    // This must stop the test before the comparison below: npos is the largest size_t, so a
    // missing name would otherwise count as coming after the last one.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// These lines exit 1, not 2: the parser lets them through and a later check refuses them. An
// unknown command is answered with its own words. A `--json` before it chooses the JSON form,
// while one after it is taken as part of the unknown line, echoed back and answered in plain text.
TEST(KivEntry, UnknownCommandsAndStatusViewChecks) {
  // The plain form puts the code before the message. The JSON rows carry the code in a member of
  // its own, so they spell out the text without this prefix.
  const std::string not_implemented = "Unsupported: operation is not implemented: ";
  // The limits 0 and 101 are the nearest values outside 1..100. None of these lines names a
  // project, and the answers are about the arguments, so the checks have to come before a project
  // is opened.
  check_cases({
      {{"frob", "a", "b"}, 1, kNothing, {Expect::Exact, not_implemented + "frob a b\n"}},
      {{"--json", "frob", "a", "b"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"Unsupported\",\"message\":\"operation is not implemented: frob a b\"}\n"}},
      {{"frob", "--json"}, 1, kNothing, {Expect::Exact, not_implemented + "frob --json\n"}},
      {{"status", "--queue", "current", "--view", "summary"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --queue requires --view action\n"}},
      {{"status", "--view", "full", "--work", "W"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: scope selectors require --view action or summary\n"}},
      {{"status", "--view", "full", "--queue", "current"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --queue requires --view action\n"}},
      {{"--json", "status", "--view", "full", "--goal", "G"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"InvalidInput\",\"message\":\"invalid input: scope selectors require --view action or "
        "summary\"}\n"}},
      {{"ready", "--limit", "0"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: ready limit must be 1..100\n"}},
      {{"ready", "--limit", "101"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: ready limit must be 1..100\n"}},
  });
  // Lines that pass the view checks reach the handler, which finds no project here.
  TempDir empty;
  // The expected messages contain this path. Resolving symbolic links first keeps them equal to
  // what the program prints if the temporary folder is itself reached through a link.
  const std::string project = fs::canonical(empty.path()).string();
  // For an existing folder without a project, `status` writes this line to stdout and still fails
  // with the error on stderr, so the rows below check both streams of the same run.
  const Stream not_initialized{Expect::Prefix, "Project organization: NotInitialized\n"};
  // The prefix stops after the path and its colon, leaving the reason that follows open.
  const Stream unavailable{Expect::Prefix, "SourceUnavailable: source unavailable: " + project + "/.kiv: "};
  // `--branch` passes with `--view full`, where `--work` and `--goal` were refused above, and
  // `--queue` passes when no view is named. An offset of `+7` and a page size of 100, the largest
  // allowed, are accepted too. The last row names a folder that does not exist: that is an Io
  // error, and nothing reaches stdout.
  check_cases({
      {{"--project", project, "status", "--view", "full", "--branch", "B"}, 1, not_initialized, unavailable},
      {{"--project", project, "status", "--queue", "ready", "--offset", "+7", "--page-size", "100"},
       1,
       not_initialized,
       unavailable},
      {{"--project", project, "status", "--queue", "waiting"}, 1, not_initialized, unavailable},
      {{"status", "--json", "--project", project + "/missing"},
       1,
       kNothing,
       {Expect::Prefix, "{\"code\":\"Io\",\"message\":\"" + project + "/missing: "}},
  });
}

// Exit code 2 marks a line the parser itself refuses. Compare `ready --limit -1` here with `ready
// --limit 0` in the test above: the first cannot be read as a limit and exits 2, the second is
// read, found out of range and exits 1.
TEST(KivEntry, UsageErrorsExitTwoAsJsonOnlyWhenJsonPrecedesDoubleDash) {
  const Stream parser_text{Expect::Prefix, "error: "};
  // The parser's complaint is wrapped as an InvalidInput error in the JSON form. Only the start is
  // compared, because the rest depends on the faulty line.
  const Stream json_report{Expect::Prefix, "{\"code\":\"InvalidInput\",\"message\":\"invalid input: "};
  // The offset 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, and
  // `0x10` shows that only decimal digits are read. `--offset` and `--page-size` are refused
  // without `--queue`. A `--json` after `--` is no longer an option, so that error stays in plain
  // text. A bare `work` prints its help on stderr, but adding `--json` or `--project x` turns that
  // into an error report.
  check_cases({
      {{"status", "--queue", "all", "--page-size", "0"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--page-size", "101"}, 2, kNothing, parser_text},
      {{"status", "--offset", "3"}, 2, kNothing, parser_text},
      {{"status", "--page-size", "3"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--offset", "-1"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--offset", "0x10"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--offset", "18446744073709551616"}, 2, kNothing, parser_text},
      {{"status", "--view", "Full"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--queue", "ready"}, 2, kNothing, parser_text},
      {{"status", "--cached=true"}, 2, kNothing, parser_text},
      {{"ready", "--limit", "-1"}, 2, kNothing, parser_text},
      {{"--project", "", "status"}, 2, kNothing, parser_text},
      {{"status", "--bogus", "--json"}, 2, kNothing, json_report},
      {{"--json", "status", "--bogus"}, 2, kNothing, json_report},
      {{"status", "--bogus", "--", "--json"}, 2, kNothing, parser_text},
      {{"work"}, 2, kNothing, {Expect::Prefix, "Read one work item"}},
      {{"--json", "work"}, 2, kNothing, json_report},
      {{"work", "--project", "x"}, 2, kNothing, {Expect::Contains, "requires a subcommand"}},
      {{"runtime", "nope"}, 2, kNothing, parser_text},
  });
  // One line of JSON, whatever the parser's text holds.
  const ProcessRun run = kiv({"status", "--bogus", "--json"});
  // The first newline has to be the last byte, so line breaks inside the parser's message must be
  // escaped in the JSON string. A caller can then read the error as a single line.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
}

// The rows often come in pairs: a line the parser refuses with exit 2, and a close neighbour it
// accepts, which fails later with exit 1. The second kind shows that the options were understood
// and that the handler ran until it missed its project or file, or refused a value.
TEST(KivEntry, ReadSourceRecordOnboardingExecutionRuntimeAndWorkspaceLines) {
  // A well-formed identifier of 26 characters, so that rows using it are not refused for the
  // identifier itself. Dropping its first character leaves 25, which the `artifact show` row
  // expects to be refused for its length.
  const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const Stream usage{Expect::Prefix, "error: "};
  // The working folder is no project.
  const Stream unopened{Expect::Prefix, "SourceUnavailable: "};
  // Passed through `--project` where a row needs a folder that exists. A name such as `R`, which
  // does not exist, gives an Io error instead of SourceUnavailable.
  const TempDir no_project;  // a folder that holds no project
  // What follows `--` belongs to the tool being run, so a `--json` there does not change the
  // error's form. `--start-line` needs `--content`, and `--end-line` needs `--start-line`. The
  // cursor `C` is refused as bad JSON before the missing project is noticed. 4294967296 is 2^32,
  // one too many for 32 bits. `decision show` takes `not-a-ulid` as far as the project, while
  // `artifact show` checks the identifier while parsing. Of the two missing files, only the
  // project folder's message ends in "(os error 2)", and both are compared exactly.
  check_cases({
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "--", "tool", "--json"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: "}},
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "tool"}, 2, kNothing, usage},
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "--"}, 2, kNothing, usage},
      {{"--project", "R", "execution", "worker", ulid},
       1,
       kNothing,
       {Expect::Exact, "Io: R: No such file or directory (os error 2)\n"}},
      {{"event", "history", "--work", "W", "--source", "S"}, 2, kNothing, usage},
      {{"event", "history", "--branch", ulid, "--main"}, 2, kNothing, usage},
      {{"event", "history", "--work", "W", "--session", ulid}, 1, kNothing, unopened},
      {{"object", "show", "Work", "K"},
       2,
       kNothing,
       {Expect::Contains, "[possible values: goal, plan, rule, work, checkpoint]"}},
      {{"object", "show", "work_item", "K"}, 1, kNothing, unopened},
      {{"object", "show", "K", "work"}, 2, kNothing, usage},
      {{"object", "list", "work_item"}, 2, kNothing, usage},
      {{"object", "list", "goal", "--scope", "ALL"}, 2, kNothing, usage},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9"},
       2,
       kNothing,
       {Expect::Contains, "--content"}},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9", "--content"}, 1, kNothing, unopened},
      {{"source", "show", "R", "--content", "--end-line", "9"},
       2,
       kNothing,
       {Expect::Contains, "--start-line"}},
      {{"source", "history", "R", "--after-revision", "0", "--cursor", "C"}, 2, kNothing, usage},
      {{"source", "history", "R", "--cursor", "C"}, 1, kNothing, {Expect::Prefix, "Json: "}},
      {{"source", "changes", "--cursor", "C"}, 2, kNothing, {Expect::Contains, "--through-revision"}},
      {{"source", "changes", "--cursor", "C", "--through-revision", "40"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: invalid source event cursor JSON\n"}},
      {{"search", "a", "b"}, 2, kNothing, usage},
      {{"search", "x", "--type", "work-item"}, 2, kNothing, usage},
      {{"capabilities", "--protocol-version", "4294967296"}, 2, kNothing, usage},
      {{"capabilities", "--protocol-version", "-1"}, 2, kNothing, usage},
      {{"capabilities", "--protocol-version", "1", "--protocol-version", "1"}, 2, kNothing, usage},
      {{"capabilities", "--require", "a,b"},
       1,
       kNothing,
       {Expect::Exact,
        "InvalidInput: invalid input: require accepts at most 100 capability IDs of 1..128 ASCII identifier "
        "characters\n"}},
      {{"init", "--write-draft", "d", "--accept"}, 2, kNothing, usage},
      {{"init", "--from-draft", "d", "--goal", "g"}, 2, kNothing, usage},
      {{"init", "--manifest", "m", "--goal", "g"}, 2, kNothing, usage},
      {{"init", "--expected-preview", "p"}, 2, kNothing, usage},
      {{"init", "--from-draft", "d", "--accept", "--expected-preview", "p"},
       1,
       kNothing,
       Stream{Expect::Exact, "Io: d: No such file or directory\n"}},
      {{"intake", "review"}, 2, kNothing, usage},
      {{"intake", "review", "--from-review", "r", "--source", "s"}, 2, kNothing, usage},
      {{"source", "relocate", "--source", ulid, "--to", "f", "--expected-preview", "p"}, 2, kNothing, usage},
      {{"source", "relocate", "--source", ulid, "--to", "f", "--expected-preview", "p", "--accept"},
       1,
       kNothing,
       unopened},
      {{"organization", "change", "--input", "f", "--expected-preview", "p"},
       2,
       kNothing,
       {Expect::Contains, "--expected-revision"}},
      {{"runtime"}, 2, kNothing, {Expect::Prefix, "Inspect, back up and explicitly restore"}},
      {{"runtime", "restore", "--backup", "b", "--expected-preview", "p"},
       1,
       kNothing,
       Stream{Expect::Exact,
              "InvalidInput: invalid input: restore requires explicit offline acknowledgement\n"}},
      {{"workspace"}, 2, kNothing, {Expect::Prefix, "Share tracked project files"}},
      {{"workspace", "--config", "c.toml"}, 2, kNothing, {Expect::Contains, "requires a subcommand"}},
      {{"workspace", "drop"}, 2, kNothing, usage},
      {{"workspace", "credential", "set", "--input", "f", "--stdin"}, 2, kNothing, usage},
      {{"workspace", "publish", "--dry-run=yes"}, 2, kNothing, usage},
      {{"workspace", "--config", "c.toml", "sync"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: workspace config "}},
      {{"--project", no_project.path().string(), "workspace", "credential", "status"},
       0,
       {Expect::Prefix, "Workspace credentials: none at "},
       kNothing},
      {{"--project", no_project.path().string(), "artifact", "add", "f", "--type", "t", "--mime", "m",
        "--source-event", ulid, "--expected-revision", "1"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"artifact", "show", ulid.substr(1)}, 2, kNothing, {Expect::Contains, "invalid length"}},
      {{"decision", "show", "not-a-ulid"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"doctor", "--max-bytes", "0"},
       1,
       kNothing,
       {Expect::Exact,
        "InvalidInput: invalid input: doctor artifact read cap must be 1..1073741824 bytes\n"}},
      {{"doctor", "--database-only", "repair", "expire-claim", "--id", ulid, "--expected-revision", "1",
        "--reason", "r"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --database-only cannot be combined with a repair\n"}},
      {{"doctor", "repair", "expire-claim", "--id", ulid, "--expected-revision", "1", "--reason", "r"},
       1,
       kNothing,
       {Expect::Prefix, "NotFound: not found: KIV database: "}},
      {{"doctor", "repair"}, 2, kNothing, {Expect::Prefix, "Apply exactly one named runtime repair"}},
      {{"document", "recover", "--key", "k"}, 2, kNothing, usage},
  });
}

// The worker subcommand does exist: the test above runs `execution worker` and gets as far as its
// project folder. Here it must stay out of the help, so that users are not offered it.
TEST(KivEntry, ExecutionHelpListsItsSubcommandsButNotTheWorker) {
  const ProcessRun run = kiv({"execution", "--help"});
  ASSERT_EQ(run.exit, 0);
  // `list` and `show` have no about text, so their line ends with the name.
  auto listed_at = [&](const std::string& name) {
    // The character after the name matters in both searches: without it, `report` could be found
    // at the line of `report-status`. If neither form is there, the second search returns npos,
    // which the loop's assertion catches.
    const auto at = run.out.find("\n  " + name + " ");
    return at != std::string::npos ? at : run.out.find("\n  " + name + "\n");
  };
  size_t last = 0;
  for (const char* name : {"run", "register", "report", "report-status", "list", "show", "inspect"}) {
    const auto at = listed_at(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // The whole output is searched, not just the list, so the word may not turn up in another
  // command's description either.
  EXPECT_EQ(run.out.find("worker"), std::string::npos);
}

// The root help normally exits 0. When stdout is closed, or is a pipe that nobody reads, the
// program must notice the failed write, report it on stderr and exit 1, so that a script does not
// take lost output for success.
TEST(KivEntry, FailedHelpWriteIsAnIoError) {
  for (Stdout kind : {Stdout::Closed, Stdout::BrokenPipe}) {
    // The empty argument list asks for the root help, which gives the program something to write.
    const ProcessRun run = run_program(KIV_BINARY, KIV_BINARY, {}, kind);
    EXPECT_EQ(run.exit, 1);
    EXPECT_TRUE(run.err.starts_with("Io: ")) << run.err;
  }
}

// As in the test of the read commands, exit 2 with the parser's text means the line was refused,
// and exit 1 with a project error means that it parsed and its handler ran. No row succeeds, since
// none of them is given a project.
TEST(KivEntry, WorkLoopLinesReachTheirHandlerOrAreRefused) {
  const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const std::string unsupported = "Unsupported: operation is not implemented: ";
  const Stream usage{Expect::Prefix, "error: "};
  const TempDir no_project;  // a folder that holds no project
  // For messages whose telling part stands somewhere after the parser's opening words, where a
  // prefix would not reach it.
  auto refused_with = [](const std::string& text) { return Stream{Expect::Contains, text}; };
  // Deliberately incomplete: it lacks the source fingerprint, the expected preview and the
  // expected revision, and used as it stands it is refused. A row below adds all three but gives
  // the revision as `1.5`, which is refused because a revision is a whole number.
  const std::vector<std::string> edit = {"work", "edit",     "W", "--request-key", "K", "--actor",
                                         "A",    "--reason", "R", "--accept"};
  // Takes the head by value, so the shared lines above and below stay unchanged from row to row.
  // The tail goes at the end: with `edit` it adds options, and with a head of just `--project` and
  // a folder it is the whole command.
  auto with = [](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  // Complete as it stands, so it reaches its handler. The rows that add options to it therefore
  // show the effect of those options alone.
  const std::vector<std::string> resume = {"--project",
                                           no_project.path().string(),
                                           "session",
                                           "resume",
                                           "--agent",
                                           "a",
                                           "--provider",
                                           "p",
                                           "--model",
                                           "m",
                                           "--expected-revision",
                                           "7"};
  const Stream not_a_project{Expect::Prefix, "SourceUnavailable: source unavailable: "};
  // Holds no patch. The row that uses it unchanged is refused, and so is the one that adds both
  // `--patch` and `--patch-file`. The `proposal create` row that reaches its handler spells out
  // its own line, with the kind `work` and a single `--patch`.
  const std::vector<std::string> create = {
      "proposal", "create",   "--kind", "work-item",           "--target",
      "T",        "--intent", "I",      "--expected-revision", "1"};
  // Several options depend on each other. `--ttl-ms` needs `--to-session` in a handoff and
  // `--claim` in a resume, and `--claim` excludes `--no-claim`. `context compile` takes a
  // checkpoint or an after-revision, each accepted alone and refused together. The session
  // `01ARZ3NDEKTSV4RRFFQ69G5FA` is one character short. In the last row the missing input file `f`
  // is reported rather than the missing project, so the file is read first.
  check_cases({
      {{"work", "bogus"}, 2, kNothing, usage},
      {edit, 2, kNothing, usage},
      {with({"--project", no_project.path().string()},
            {"work", "edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--accept",
             "--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "3"}),
       1, kNothing, not_a_project},
      {with(edit, {"--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "1.5"}), 2,
       kNothing, usage},
      {{"work", "handoff", "W", "--expected-revision", "3", "--ttl-ms", "5"}, 2, kNothing, usage},
      {{"--project", no_project.path().string(), "work", "handoff", "W", "--expected-revision", "3",
        "--ttl-ms", "5", "--to-session", ulid},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"--project", no_project.path().string(), "work", "prepare", "W", "--response-view", "action"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"work", "progress", "W", "--session", ulid, "--reason", "r", "--expected-revision", "1",
        "--response-view", "action"},
       2,
       kNothing,
       usage},
      {{"work", "create", "--input", "f", "--title", "t"}, 2, kNothing, usage},
      {{"work", "create"}, 2, kNothing, usage},
      {{"work", "claim", "W", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FA", "--expected-revision", "1"},
       2,
       kNothing,
       refused_with("invalid length")},
      {resume, 1, kNothing, not_a_project},
      {with(resume, {"--claim", "--no-claim"}), 2, kNothing, usage},
      {with(resume, {"--ttl-ms", "60000"}), 2, kNothing, usage},
      {with(resume, {"--ttl-ms", "60000", "--claim"}), 1, kNothing, not_a_project},
      {{"session", "end", "--outcome", "Ended", "--expected-revision", "1"}, 2, kNothing, usage},
      {{"session", "compaction"}, 2, kNothing, {Expect::Prefix, "Observe native compaction"}},
      {with({"--project", no_project.path().string()},
            {"proposal", "create", "--kind", "work", "--target", "T", "--intent", "I", "--expected-revision",
             "1", "--patch", "{}"}),
       1, kNothing, not_a_project},
      {with(create, {"--patch", "{}", "--patch-file", "p.json"}), 2, kNothing, usage},
      {create, 2, kNothing, usage},
      {{"proposal", "create", "--kind", "checkpoint", "--target", "T", "--intent", "I", "--patch", "{}",
        "--expected-revision", "1"},
       2,
       kNothing,
       usage},
      {{"proposal", "list", "--status", "merged"},
       2,
       kNothing,
       refused_with("[possible values: draft, ready, approved, applied, conflict, rejected, failed]")},
      {{"context", "compile", "--checkpoint", ulid, "--after-revision", "5"}, 2, kNothing, usage},
      {{"--project", no_project.path().string(), "context", "compile", "--checkpoint", ulid},
       1,
       kNothing,
       not_a_project},
      {{"--project", no_project.path().string(), "context", "compile", "--after-revision", "5"},
       1,
       kNothing,
       not_a_project},
      {{"branch", "context", "X", "--branch", "Y"}, 2, kNothing, usage},
      {{"--json", "branch", "close", "X", "--input", "f", "--actor", "a", "--reason", "r",
        "--expected-revision", "1"},
       1,
       kNothing,
       {Expect::Exact, "{\"code\":\"Io\",\"message\":\"f: No such file or directory (os error 2)\"}\n"}},
  });
}

// The list is an error answer here, since a subcommand was required: it goes to stderr with exit 2
// and stdout stays empty, so a script reading stdout receives nothing.
TEST(KivEntry, BareWorkListsItsTwentySubcommandsInOrderOnStderr) {
  const ProcessRun run = kiv({"work"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  const char* subcommands[] = {
      "edit",    "graph",         "assess",         "manage",   "prepare", "prepare-completion",
      "create",  "create-status", "create-recover", "progress", "block",   "unblock",
      "cancel",  "reopen",        "complete",       "claim",    "release", "history",
      "handoff", "show"};
  size_t last = 0;
  for (const char* name : subcommands) {
    // The trailing space separates names that share a beginning: `create` from `create-status` and
    // `create-recover`, and `prepare` from `prepare-completion`.
    const auto at = run.err.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// The steps build on each other in one folder: a preview in text, the same preview in JSON for its
// fingerprint, an accept bound to that fingerprint, a repeated accept, and an accept with a
// fingerprint that does not match. The first two must leave the folder untouched.
TEST(KivEntry, InitWithAManifestPreviewsThenInitializesOnceInAGitRepository) {
  TempDir dir;
  // The success message prints the manifest's full path, so the root is resolved first for the
  // comparison to hold.
  const fs::path root = fs::canonical(dir.path()) / "demo";
  fs::create_directory(root);
  const ProcessRun git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
  // The remaining steps need a Git repository, so a machine without a working git skips the test
  // instead of failing it.
  if (git.exit != 0) GTEST_SKIP() << "git is not available: " << git.err;
  write_file(root / "PLAN.md", "# Plan {#plan}\nShip it.\n");
  write_file(root / "m.toml",
             "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\n"
             "path = \"PLAN.md\"\nadapter = \"markdown-heading-v1\"\n");
  // `m.toml` is a relative name and the file lies in the project's root, so it has to be looked up
  // from there rather than from the folder the test runs in.
  const std::vector<std::string> init = {"--project", root.string(), "init", "--manifest", "m.toml"};
  // Copies `init` for each call, so options given to one run do not carry over into the next. They
  // land after the `init` word, which shows that `--json` is accepted there as well.
  auto with = [&](std::initializer_list<std::string> more) {
    std::vector<std::string> args = init;
    args.insert(args.end(), more);
    return args;
  };

  const ProcessRun preview = kiv(init);
  EXPECT_EQ(preview.exit, 0) << preview.err;
  EXPECT_TRUE(preview.out.starts_with("Source authority mapping preview (no files changed).\n"))
      << preview.out;
  EXPECT_TRUE(preview.out.ends_with("Use init --accept with this mapping to initialize.\n")) << preview.out;
  // A preview may not create the state folder. The check is repeated after the JSON preview, as
  // that is a separate run.
  EXPECT_FALSE(fs::exists(root / ".kiv"));

  // The plan's own fingerprint is the first one its pretty, key-sorted JSON shows.
  const ProcessRun json = kiv(with({"--json"}));
  ASSERT_EQ(json.exit, 0) << json.err;
  const std::string key = "\"fingerprint\": \"";
  const size_t at = json.out.find(key);
  ASSERT_NE(at, std::string::npos) << json.out;
  // The value is 71 characters long: 7 for "sha256:" and 64 for the hexadecimal digits of a
  // 256-bit hash.
  const std::string fingerprint = json.out.substr(at + key.size(), 71);
  EXPECT_TRUE(fingerprint.starts_with("sha256:")) << fingerprint;
  EXPECT_FALSE(fs::exists(root / ".kiv"));

  // The fingerprint ties the accept to the preview just read. The sources have not changed since,
  // so the program must arrive at the same value and go ahead.
  const ProcessRun accepted = kiv(with({"--accept", "--expected-preview", fingerprint}));
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_TRUE(
      accepted.out.starts_with("Initialized demo using " + (root / ".kiv/project.toml").string() + "\n"))
      << accepted.out;
  EXPECT_TRUE(fs::is_regular_file(root / ".kiv/project.toml"));
  EXPECT_TRUE(fs::is_regular_file(root / ".kiv/state.db"));
  // Both files are kept as the first accept left them, for comparison after the second one.
  const std::string manifest = slurp(root / ".kiv/project.toml");
  const std::string ignore = slurp(root / ".gitignore");
  // The test made no ignore file, so the text starts with the blank line that sets the added block
  // apart from any entries before it.
  EXPECT_TRUE(ignore.starts_with("\n# KIV local runtime state\n.kiv/state.db\n")) << ignore;

  // Initializing twice is allowed and needs no fingerprint. Comparing the full contents would
  // show, for example, a second copy of the ignore entry being appended.
  const ProcessRun again = kiv(with({"--accept"}));
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), manifest);
  EXPECT_EQ(slurp(root / ".gitignore"), ignore);

  // This value has the right form, 7 + 64 = 71 characters, but is not the fingerprint of this
  // mapping. It must be answered as a conflict with exit 1, even though the project is already
  // initialized and a plain accept has just succeeded.
  const ProcessRun stale = kiv(with({"--accept", "--expected-preview", "sha256:" + std::string(64, '0')}));
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_TRUE(stale.err.starts_with("SourceConflict: source fingerprint conflict: intake preview changed;"))
      << stale.err;
}

// With no manifest, `init` drafts the work from the documents it finds. The test follows that
// draft from the preview through the accept to the commands that read it back: `status`, `ready`
// and `work show`.
TEST(KivEntry, InitWithoutAManifestPreviewsTheIntakeThenAcceptsItInAGitRepository) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "intake";
  fs::create_directory(root);
  const ProcessRun git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
  if (git.exit != 0) GTEST_SKIP() << "git is not available: " << git.err;
  // Three headings with a line of text each. The checks below expect four work items from this
  // folder, INTAKE-001 to INTAKE-004, so the count is not simply one for each heading.
  write_file(root / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n\n# Ship\n\nSend it.\n");
  write_file(root / "README.md", "# Intake demo\n");

  const ProcessRun preview = kiv({"--project", root.string(), "init"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  // The preview's members print in key order, so the line that accepts the plan stands first.
  EXPECT_TRUE(preview.out.starts_with("{\n  \"accept_command\": \"kiv --project ")) << preview.out;
  // The needle starts with the closing quote of the member before it, so it also proves that
  // `ambiguous_domains` directly follows `accept_command`.
  EXPECT_NE(preview.out.find("\",\n  \"ambiguous_domains\": [],\n"), std::string::npos) << preview.out;
  // The closing brace at the start of its line is part of the needle, which makes `status` the
  // last member of the outermost object.
  EXPECT_NE(preview.out.find("\n  \"requires_accept\": true,\n  \"status\": \"preview\"\n}\n"),
            std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("Verify and advance: Ship"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / ".kiv"));
  // The plan's own fingerprint (the draft's is another member), the same on a second look.
  auto plan_fingerprint = [](const std::string& out) {
    const std::string needle = "\n    \"fingerprint\": \"";
    const size_t at = out.find(needle);
    return at == std::string::npos
               ? std::string("<absent>")
               : out.substr(at + needle.size(), out.find('"', at + needle.size()) - at - needle.size());
  };
  const std::string fingerprint = plan_fingerprint(preview.out);
  EXPECT_TRUE(fingerprint.starts_with("sha256:")) << preview.out;
  // The accept works out the preview again and compares fingerprints, so two looks at unchanged
  // files must give the same value. Anything that varies from run to run, if it entered the hash,
  // would make a reviewed preview impossible to accept.
  EXPECT_EQ(plan_fingerprint(kiv({"--project", root.string(), "init"}).out), fingerprint);
  EXPECT_NE(preview.out.find("\n      \"organization_state\": \"needs_organization\",\n"), std::string::npos)
      << preview.out;

  const ProcessRun accepted =
      kiv({"--project", root.string(), "--json", "init", "--accept", "--expected-preview", fingerprint});
  ASSERT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  // The project's organization once its intake is indexed: organizing work only.
  const size_t report = accepted.out.find("\n  \"organization\": {\n");
  ASSERT_NE(report, std::string::npos) << accepted.out;
  // Cutting the output at this member keeps the two searches below from matching a `state` that
  // belongs to an earlier part of the report.
  const std::string organization = accepted.out.substr(report);
  EXPECT_NE(organization.find("\n    \"state\": \"needs_organization\",\n"), std::string::npos)
      << accepted.out;
  EXPECT_NE(organization.find("\n    \"business_execution_ready\": false,\n"), std::string::npos);
  EXPECT_EQ(member_line(accepted.out, "initialized"), "true");
  // The accept leaves the project's own manifest and database, and beside them the intake folder
  // with the drafted goals, ledger, inventory and a manifest of its own.
  for (auto file : {".kiv/project.toml", ".kiv/state.db", ".kiv/intake/GOALS.md",
                    ".kiv/intake/work-ledger.yaml", ".kiv/intake/inventory.json", ".kiv/intake/project.toml"})
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  EXPECT_TRUE(slurp(root / ".gitignore").starts_with("\n# KIV local runtime state\n.kiv/state.db\n"));
  const std::string ledger = slurp(root / ".kiv/intake/work-ledger.yaml");
  // Finding 004 and not finding 005 bounds the ledger from both sides, and the totals of 4 below
  // rest on it.
  EXPECT_NE(ledger.find("id: INTAKE-004\n"), std::string::npos) << ledger;
  EXPECT_EQ(ledger.find("INTAKE-005"), std::string::npos) << ledger;

  // The accepted intake is the project's queue.
  const ProcessRun status = kiv({"--project", root.string(), "status"});
  EXPECT_EQ(status.exit, 0) << status.err;
  // No manifest named the project, and the name shown is that of its folder, `intake`.
  EXPECT_TRUE(status.out.starts_with("Project: intake | 4 selected\n")) << status.out;
  const ProcessRun full = kiv({"--project", root.string(), "status", "--view", "full", "--json"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_EQ(member_line(full.out, "total"), "4");
  // The counts add up to the total: 3 planned and 1 ready make 4. The claim queue below must
  // agree, with 1 ready and 3 not selectable.
  EXPECT_NE(full.out.find("\n  \"counts\": {\n    \"planned\": 3,\n    \"ready\": 1\n  },\n"),
            std::string::npos)
      << full.out;

  // Its claim queue and one of its items read back.
  const ProcessRun ready = kiv({"--project", root.string(), "ready"});
  EXPECT_EQ(ready.exit, 0) << ready.err;
  // The expected text stops just before the revision number, which this test does not fix.
  EXPECT_TRUE(
      ready.out.starts_with("Claim queue only. Use kiv status for current continuation and waits.\n"
                            "Ready: 1; not selectable: 3; revision: "))
      << ready.out;
  const ProcessRun shown = kiv({"--project", root.string(), "work", "show", "INTAKE-001"});
  EXPECT_EQ(shown.exit, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("INTAKE-001 \u2014 ")) << shown.out;
  EXPECT_NE(shown.out.find("\nBlocker: none\n"), std::string::npos) << shown.out;

  // A second acceptance changes neither the manifest nor the ignore file.
  const std::string manifest = slurp(root / ".kiv/project.toml");
  const std::string ignore = slurp(root / ".gitignore");
  const ProcessRun again = kiv({"--project", root.string(), "init", "--accept"});
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), manifest) << again.err;
  EXPECT_EQ(slurp(root / ".gitignore"), ignore);
}

// An accept stopped once its intake stood in `.kiv/intake` and before the
// manifest was made is carried on by the same accept of the same reviewed
// preview, which takes up the files it staged itself.
TEST(KivEntry, InitAcceptStoppedAfterItsIntakeWasStagedIsCarriedOnByTheSameAccept) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "intake";
  fs::create_directory(root);
  const ProcessRun git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
  if (git.exit != 0) GTEST_SKIP() << "git is not available: " << git.err;
  // No other document is written here, and the file stays unchanged to the end, so the second
  // accept can reach the same fingerprint as the first.
  write_file(root / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n");
  const ProcessRun preview = kiv({"--project", root.string(), "--json", "init"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const std::string needle = "\n    \"fingerprint\": \"";
  const size_t at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  // Takes the text between the needle's closing quote and the next one, as the lambda in the test
  // above does.
  const std::string fingerprint =
      preview.out.substr(at + needle.size(), preview.out.find('"', at + needle.size()) - at - needle.size());
  // Used for both accepts. The second must work with the fingerprint reviewed before anything
  // existed under `.kiv`, so the staged files may not alter the result.
  const std::vector<std::string> accept = {"--project", root.string(),        "init",
                                           "--accept",  "--expected-preview", fingerprint};
  // A full accept runs first to produce the reference files. The stopped state is then made by
  // deleting what comes after the staging, so no process has to be interrupted at the right
  // moment.
  ASSERT_EQ(kiv(accept).exit, 0);
  const std::string manifest = slurp(root / ".kiv/project.toml");
  const std::string ignore = slurp(root / ".gitignore");
  // What the accept had made when it stopped: its staged intake, nothing after it.
  for (const auto& entry : fs::directory_iterator(root / ".kiv"))
    if (entry.path().filename() != "intake") fs::remove_all(entry.path());
  // The ignore file came from the accept, not from the test, so it too has to go for the folder to
  // look as it did at the stop.
  fs::remove(root / ".gitignore");

  const ProcessRun again = kiv(accept);
  ASSERT_EQ(again.exit, 0) << again.err << again.out;
  // Carrying on must give the same bytes as an accept that was never stopped, in the manifest and
  // in the ignore file.
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), manifest);
  EXPECT_EQ(slurp(root / ".gitignore"), ignore);
  // The loop above removed the database, so finding it here means the second accept made a new
  // one. The `status` run that follows shows that the project opens with it.
  EXPECT_TRUE(fs::is_regular_file(root / ".kiv/state.db"));
  EXPECT_EQ(kiv({"--project", root.string(), "status"}).exit, 0);
}

// The answer never looks at the project; the JSON form is the golden file's,
// with the build's operating system and processor masked.
TEST(KivEntry, CapabilitiesAnswerBeforeAnyProject) {
  // The folder does not exist, which makes `status` fail with an Io error. This command must
  // answer with exit 0 all the same.
  const ProcessRun text = kiv({"capabilities", "--project", "/does/not/exist"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("kiv 0.5.1 \u2014 host protocol 1\n"));
  // Counts the lines of the whole answer, so adding or removing one in the program means changing
  // this number along with the golden file.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 47);

  ProcessRun json = kiv({"--json", "capabilities", "--project", "/does/not/exist"});
  ASSERT_EQ(json.exit, 0) << json.err;
  // Each key includes the opening quote of its value, so the replacement starts right behind it
  // and ends before the next quote. A value of `x86_64` for `arch` becomes `<arch>`, and the
  // quotes stay in place.
  for (const char* key : {"\"arch\": \"", "\"os\": \""}) {
    const size_t at = json.out.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + std::strlen(key);
    // The key's first character is a quote, so the second one tells the two apart: `a` for `arch`,
    // otherwise `os`.
    const std::string masked = std::string(key[1] == 'a' ? "<arch>" : "<os>");
    json.out.replace(from, json.out.find('"', from) - from, masked);
  }
  // The folder and the file name are joined as adjacent string literals, so KIV_E2E_DIR has to be
  // defined as a quoted string.
  std::ifstream golden(KIV_E2E_DIR "/golden/capabilities.json");
  // Compares the complete output byte for byte, including the order of members, the indentation
  // and the final newline. The empty braces stand for the end-of-stream iterator.
  EXPECT_EQ(json.out, std::string(std::istreambuf_iterator<char>(golden), {}));

  // In the first row `a b` is no valid capability ID, yet the unsupported version is what gets
  // reported, so the version is checked first. In the second, `zz` and `aa` come back sorted as
  // `aa`, `zz`, while `work.read` is known and appears in neither list. The details also state
  // that nothing was written.
  check_cases({
      {{"capabilities", "--protocol-version", "2", "--require", "a b"},
       1,
       kNothing,
       {Expect::Prefix, "ProtocolUnsupported: host protocol version 2 is not supported"}},
      {{"--json", "capabilities", "--require", "zz", "--require", "aa", "--require", "work.read"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"CapabilityUnavailable\",\"message\":\"required host capabilities are unavailable\","
        "\"details\":{\"runtime_write_performed\":false,\"source_write_performed\":false,\"unknown\":[\"aa\","
        "\"zz\"],\"unsupported\":[]}}\n"}},
  });
}

}  // namespace

}  // namespace entry_e2e
