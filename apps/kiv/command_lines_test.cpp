// Whole command lines of the read, source, record, onboarding, execution,
// runtime, operator and workspace commands: refused by the grammar with a
// usage error, or accepted, read into their record and either run by their
// handler or refused as not implemented with the words of the command.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli {
namespace {

using core::args::ParseErrorKind;
using testing::kLowerUlid;
using testing::kUlid;

// The fields select one of four checks. With a refusal, parsing must fail with that kind. Without
// one, empty `words` ends the check after parsing, `kRuns` runs the command and accepts any result
// but Unsupported, and other words must be the exact text of an Unsupported error.
struct Line {
  std::vector<std::string_view> args;
  std::optional<ParseErrorKind> refusal;  // absent: accepted
  // The command words of an accepted line whose handler is not built; empty
  // for a built one, whose line is only parsed here.
  std::string_view words = {};
};

constexpr auto kMissing = ParseErrorKind::MissingRequired;
constexpr auto kConflict = ParseErrorKind::ArgumentConflict;
constexpr auto kInvalid = ParseErrorKind::InvalidValue;
constexpr auto kUnknown = ParseErrorKind::UnknownArgument;
// A command group with nothing after it is `kBare`, as in `execution`. With an option but still no
// subcommand it is `kNoSubcommand`, as in `organization --json`.
constexpr auto kBare = ParseErrorKind::DisplayHelpOnBareCommand;
constexpr auto kNoSubcommand = ParseErrorKind::MissingSubcommand;
constexpr auto kRepeated = ParseErrorKind::RepeatedOption;

// An accepted line whose handler is built: its record is read and the handler
// runs, here on a project that does not exist.
constexpr std::string_view kRuns = "<runs>";
// Each `kRuns` line names this path with `--project`, so its handler does not depend on the folder
// the test is started in.
constexpr std::string_view kNoProject = "/nonexistent/kiv-project";

// Takes each line through the parser and, where the line asks for it, through `read_cli` and
// `run_command`. A failed ASSERT returns from here, so the rest of that table goes unchecked,
// while a failed EXPECT lets the next line run.
void check_lines(const std::vector<Line>& lines) {
  for (const auto& line : lines) {
    // Adds the arguments to each failure message; without them a failure would not tell which line
    // of the table it came from.
    SCOPED_TRACE(::testing::PrintToString(line.args));
    auto parsed = core::args::parse(cli_command(), line.args);
    if (line.refusal) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *line.refusal) << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    if (line.words.empty()) continue;
    const Cli cli = read_cli(*parsed);
    ASSERT_NE(cli.command, nullptr);
    const CommandOutcome outcome = run_command(cli.globals, *cli.command);
    // There are two layers of result. The outer one must hold a value even when the command fails;
    // the command's own error is in the inner one.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    if (line.words == kRuns) {
      // Success passes too, and so does any other error: a line marked `kRuns` shows that a
      // handler was reached, not what it did.
      if (!outcome->has_value()) {
        EXPECT_NE(outcome->error().kind, core::ErrorKind::Unsupported);
      }
      continue;
    }
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, core::ErrorKind::Unsupported);
    EXPECT_EQ(outcome->error().text, std::string(line.words));
  }
}

// The `--` divides the line. After it, `--json` belongs to the tool; without it, `tool` is an
// unknown argument; and with nothing behind it, the command is missing.
TEST(CommandLines, ExecutionRunTakesItsCommandOnlyAfterDoubleDash) {
  // The refused session id has the right 26 characters but ends in U, which the ULID alphabet
  // leaves out along with I, L and O. The lower-case id is accepted.
  check_lines({
      {{"execution", "run", "--session", kUlid, "--key", "K", "--purpose", "P", "--", "tool", "--json"},
       std::nullopt},
      {{"execution", "run", "--session", kUlid, "--key", "K", "--purpose", "P", "tool"}, kUnknown},
      {{"execution", "run", "--session", kUlid, "--key", "K", "--purpose", "P", "--"}, kMissing},
      {{"execution", "run", "--key", "K", "--purpose", "P", "--", "tool"}, kMissing},
      {{"execution", "run", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FAU", "--key", "K", "--purpose", "P", "--",
        "x"},
       kInvalid},
      {{"--project", "R", "execution", "worker", kUlid}, std::nullopt},
      {{"execution", "worker"}, kMissing},
      {{"execution", "show", "not-a-ulid"}, kInvalid},
      {{"execution", "inspect", kLowerUlid}, std::nullopt},
      {{"execution", "list"}, std::nullopt},
      {{"execution", "report", "--input", "F"}, kMissing},
      {{"--project", kNoProject, "execution", "report", "--input", "F", "--expected-revision", "0"},
       std::nullopt,
       kRuns},
      {{"execution", "register", "--session", kUlid, "--key", "K", "--purpose", "P"}, kMissing},
      {{"execution"}, kBare},
  });
}

// `--source` excludes both `--work` and `--session`, while those two go together. The two refused
// `event show` ids have 25 and 27 characters instead of 26. An unknown importance, a limit of 5000
// and a byte cap of 0 all pass the grammar, so any rule on them has to come later.
TEST(CommandLines, EventAndObjectFiltersKindsAndConflicts) {
  // Object kinds are matched by exact spelling and come before the key: `Work K` and `K work` are
  // both refused. The two commands differ in the kinds they take, since `object show` accepts
  // `work_item` and `object list` does not. Scope is case-sensitive as well: `all` passes and
  // `ALL` does not.
  check_lines({
      {{"event", "history", "--work", "W", "--source", "S"}, kConflict},
      {{"event", "history", "--session", kUlid, "--source", "S"}, kConflict},
      {{"event", "history", "--branch", kUlid, "--main"}, kConflict},
      {{"--project", kNoProject, "event", "history", "--work", "W", "--session", kUlid}, std::nullopt, kRuns},
      {{"--project", kNoProject, "event", "history", "--importance", "whatever", "--limit", "5000"},
       std::nullopt,
       kRuns},
      {{"event", "history", "--branch", "main"}, kInvalid},
      {{"event", "show", "01ARZ3NDEKTSV4RRFFQ69G5FA"}, kInvalid},
      {{"event", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAVX"}, kInvalid},
      {{"--project", kNoProject, "event", "show", kLowerUlid, "--max-bytes", "0"}, std::nullopt, kRuns},
      {{"event", "append", "--type", "note", "--summary", "S"}, kMissing},
      {{"event", "append", "--event-type", "note", "--summary", "S", "--expected-revision", "3"}, kUnknown},
      {{"object", "show", "Work", "K"}, kInvalid},
      {{"--project", kNoProject, "object", "show", "work_item", "K"}, std::nullopt, kRuns},
      {{"object", "show", "K", "work"}, kInvalid},
      {{"object", "show", "plan"}, kMissing},
      {{"object", "list", "work_item"}, kInvalid},
      {{"object", "list", "goal", "--scope", "ALL"}, kInvalid},
      {{"object", "list"}, kMissing},
      {{"--project", kNoProject, "object", "list", "relation", "--scope", "all", "--limit", "201",
        "--cached"},
       std::nullopt,
       kRuns},
  });
}

// Some options are valid only in company. A line window needs `--content`, and `--end-line` also
// needs `--start-line`. In `source changes`, a cursor needs `--through-revision`; in `source
// relocate`, `--expected-preview` needs `--accept`. A cursor excludes `--after-revision`, even
// when that is 0.
TEST(CommandLines, SourceReadWindowsAndRelocation) {
  // The value `-1` is taken as the option's value and refused as invalid, not mistaken for an
  // unknown option. A limit must be a whole number, so `1.5` fails in the same way.
  check_lines({
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9"}, kMissing},
      {{"--project", kNoProject, "source", "show", "R", "--start-line", "3", "--end-line", "9", "--content"},
       std::nullopt,
       kRuns},
      {{"source", "show", "R", "--content", "--end-line", "9"}, kMissing},
      {{"--project", kNoProject, "source", "show", "R", "--max-bytes", "0"}, std::nullopt, kRuns},
      {{"source", "history", "R", "--after-revision", "0", "--cursor", "C"}, kConflict},
      {{"--project", kNoProject, "source", "history", "R", "--cursor", "C"}, std::nullopt, kRuns},
      {{"source", "history", "R", "--after-revision", "-1"}, kInvalid},
      {{"source", "history", "R", "--limit", "1.5"}, kInvalid},
      {{"source", "history"}, kMissing},
      {{"source", "changes", "--cursor", "C"}, kMissing},
      {{"--project", kNoProject, "source", "changes", "--cursor", "C", "--through-revision", "40"},
       std::nullopt,
       kRuns},
      {{"source", "changes", "--after-revision", "12", "--cursor", "C", "--through-revision", "40"},
       kConflict},
      {{"source", "relocate", "--source", kUlid, "--to", "f", "--expected-preview", "p"}, kMissing},
      {{"--project", kNoProject, "source", "relocate", "--source", kUlid, "--to", "f", "--expected-preview",
        "p", "--accept"},
       std::nullopt,
       kRuns},
      {{"source", "relocate", "--source", kUlid}, kMissing},
      {{"source", "relocate", "--source", "01ARZ3NDEKTSV4RRFFQ69G5FAL", "--to", "f"}, kInvalid},
      {{"source", "inventory"}, kMissing},
      {{"--project", kNoProject, "source", "inventory", "--include", "docs"}, std::nullopt, kRuns},
      {{"source", "configure", "--manifest", "m", "--expected-preview", "p"}, kMissing},
      {{"--project", kNoProject, "source", "configure-status", "abc"}, std::nullopt, kRuns},
      {{"source", "relocate-recover"}, kMissing},
      {{"--project", kNoProject, "source", "reindex", "--force"}, std::nullopt, kRuns},
      {{"--project", kNoProject, "source", "list"}, std::nullopt, kRuns},
  });
}

// The query is one argument, so `two words` passes as a single string while `a b` leaves `b`
// unknown; no query at all is accepted too. The protocol version 4294967296 is 2^32, one more than
// 32 unsigned bits hold. Giving an option twice is refused even when both values are equal. An
// option without its value is MissingValue, which is distinct from the MissingRequired of an
// option left out.
TEST(CommandLines, SearchAndCapabilities) {
  check_lines({
      {{"search", "a", "b"}, kUnknown},
      {{"search", "x", "--type", "work-item"}, kInvalid},
      {{"search", "x", "--type", "Work"}, kInvalid},
      {{"--project", kNoProject, "search"}, std::nullopt, kRuns},
      {{"--project", kNoProject, "search", "two words", "--type", "work", "--limit", "0"},
       std::nullopt,
       kRuns},
      {{"capabilities", "--protocol-version", "4294967296"}, kInvalid},
      {{"capabilities", "--protocol-version", "-1"}, kInvalid},
      {{"capabilities", "--protocol-version", "1", "--protocol-version", "1"}, kRepeated},
      {{"capabilities", "--require"}, ParseErrorKind::MissingValue},
  });
}

// A draft, a manifest and a goal given by hand are separate ways to start, and mixing them is a
// conflict. `intake review` needs a source or an earlier review, and `--write-draft` goes with the
// source only.
TEST(CommandLines, OnboardingKeepsItsWaysApart) {
  // For `organization change`, a preview needs the expected revision beside it: the refused and
  // the accepted line differ in that option and the project alone. The revision
  // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned number.
  check_lines({
      {{"init", "--write-draft", "d", "--accept"}, kConflict},
      {{"init", "--from-draft", "d", "--goal", "g"}, kConflict},
      {{"init", "--from-draft", "d", "--field-map", "a=b"}, kConflict},
      {{"init", "--manifest", "m", "--goal", "g"}, kConflict},
      {{"init", "--manifest", "m", "--status-map", "a=b"}, kConflict},
      {{"init", "--expected-preview", "p"}, kMissing},
      {{"intake", "review"}, kMissing},
      {{"intake", "review", "--from-review", "r", "--source", "s"}, kConflict},
      {{"intake", "review", "--from-review", "r", "--write-draft", "o"}, kConflict},
      {{"--project", kNoProject, "intake", "review", "--source", "s", "--write-draft", "o"},
       std::nullopt,
       kRuns},
      {{"--project", kNoProject, "intake", "review", "--from-review", "r"}, std::nullopt, kRuns},
      {{"--project", kNoProject, "intake", "inspect"}, std::nullopt, kRuns},
      {{"intake"}, kBare},
      {{"organization", "change", "--input", "f", "--expected-preview", "p"}, kMissing},
      {{"--project", kNoProject, "organization", "change", "--input", "f", "--expected-preview", "p",
        "--expected-revision", "0"},
       std::nullopt,
       kRuns},
      {{"organization", "show", "--source", kLowerUlid}, kMissing},
      {{"organization", "recover", "--key", "k", "--expected-revision", "18446744073709551616"}, kInvalid},
      {{"organization", "--json"}, kNoSubcommand},
  });
}

// `artifact show` has its id checked by the grammar, which refuses 25 characters and a final O.
// `decision show` takes any text, so `not-a-ulid` gets as far as the handler. An `--input` given
// as an empty string counts as having no value.
TEST(CommandLines, RecordsReadsAndWrites) {
  // A revision may carry a plus sign, so `+3` is accepted. `batch change` is complete with or
  // without `--accept`, and `--key` may be given only once, whatever its values.
  check_lines({
      {{"artifact", "add", "f", "--type", "t", "--mime", "m", "--source-event", kUlid}, kMissing},
      {{"artifact", "show", "01ARZ3NDEKTSV4RRFFQ69G5FA"}, kInvalid},
      {{"artifact", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAO"}, kInvalid},
      {{"--project", kNoProject, "decision", "show", "not-a-ulid"}, std::nullopt, kRuns},
      {{"evidence", "add", "--input", "e.json"}, kMissing},
      {{"--project", kNoProject, "evidence", "show", "E-1", "--source-sha", "abc", "--content"},
       std::nullopt,
       kRuns},
      {{"artifact"}, kBare},
      {{"document", "recover", "--key", "k"}, kMissing},
      {{"--project", kNoProject, "batch", "change", "--input", "f"}, std::nullopt, kRuns},
      {{"--project", kNoProject, "batch", "change", "--input", "f", "--accept"}, std::nullopt, kRuns},
      {{"document", "status", "--key", "k", "--key", "j"}, kRepeated},
      {{"--project", kNoProject, "batch", "recover", "--key", "k", "--expected-revision", "+3"},
       std::nullopt,
       kRuns},
      {{"host", "save", "--input", "f"}, kMissing},
      {{"--project", kNoProject, "host", "save", "--input", "f", "--expected-revision", "2"},
       std::nullopt,
       kRuns},
      {{"host", "preview", "--input", ""}, ParseErrorKind::MissingValue},
  });
}

// `client hook` knows no `--external-session`: the conversation id is read from the event on
// standard input. `client bind` and `client show` do take the option. A session id must be a ULID
// in `recovery inspect` and `client bind`, so `abc` and `s` are invalid.
TEST(CommandLines, RuntimeRecoveryClientAndDoctor) {
  // `doctor repair` is itself a group: alone it is bare, and `--reason` is unknown until a repair
  // is named. An unknown word after `recovery` is reported as an unknown subcommand, not as an
  // unknown argument.
  check_lines({
      {{"runtime"}, kBare},
      {{"runtime", "restore", "--backup", "b"}, kMissing},
      {{"runtime", "restore-status", "--id", "latest"}, kInvalid},
      {{"runtime", "check"}, kMissing},
      {{"recovery"}, kBare},
      {{"recovery", "inspect"}, kMissing},
      {{"recovery", "inspect", "--session", "abc"}, kInvalid},
      {{"recovery", "resume", "--session", kUlid}, ParseErrorKind::UnknownSubcommand},
      {{"--project", kNoProject, "recovery", "inspect", "--session", kUlid}, std::nullopt, kRuns},
      {{"client", "bind", "--client", "generic", "--external-session", "x"}, kMissing},
      {{"client", "bind", "--client", "generic", "--external-session", "x", "--work", "W", "--session", "s"},
       kInvalid},
      {{"--project", kNoProject, "client", "hook", "--client", "codex", "--work", "W"}, std::nullopt, kRuns},
      {{"client", "hook", "--client", "codex", "--work", "W", "--external-session", "x"}, kUnknown},
      {{"--project", kNoProject, "client", "show", "--client", "generic", "--external-session", "x"},
       std::nullopt,
       kRuns},
      {{"doctor", "repair"}, kBare},
      {{"doctor", "repair", "--reason", "r"}, kUnknown},
      {{"doctor", "repair", "expire-claim", "--id", kUlid, "--expected-revision", "4"}, kMissing},
      {{"doctor", "repair", "clear-invalid-branch", "--id", kUlid, "--expected-revision", "4", "--reason",
        "r", "--database-only"},
       kUnknown},
  });
}

// `--config` belongs to the `workspace` subtree. It is read directly after `workspace` and also
// behind a nested command, but `status` does not know it. It does not stand in for a subcommand,
// and giving it twice is refused.
TEST(CommandLines, WorkspaceTreeWithItsSubtreeConfig) {
  // `credential set` may name neither `--input` nor `--stdin`, but not both. `--dry-run` is a
  // plain flag, so `=yes` is an unexpected value.
  check_lines({
      {{"workspace"}, kBare},
      {{"workspace", "--config", "c.toml"}, kNoSubcommand},
      {{"workspace", "credential"}, kBare},
      {{"workspace", "handoff"}, kBare},
      {{"workspace", "drop"}, kMissing},
      {{"workspace", "credential", "set", "--input", "f", "--stdin"}, kConflict},
      {{"--project", kNoProject, "workspace", "credential", "set"}, std::nullopt, kRuns},
      // Parsed only: running it would read the test's standard input.
      {{"workspace", "credential", "set", "--stdin", "--config", "c.toml"}, std::nullopt},
      {{"workspace", "publish", "--dry-run=yes"}, ParseErrorKind::UnexpectedValue},
      {{"workspace", "sync", "--config", "a", "--config", "b"}, kRepeated},
      {{"workspace", "handoff", "push", "--file", "f"}, kMissing},
      {{"--project", kNoProject, "workspace", "handoff", "pull", "--outdir", "o"}, std::nullopt, kRuns},
      {{"status", "--config", "c.toml"}, kUnknown},
  });
}

}  // namespace
}  // namespace kiv::cli
