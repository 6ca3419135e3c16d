// Whole command lines of the read, source, record, onboarding, execution,
// runtime, operator and workspace commands: refused by the grammar with a
// usage error, or accepted, read into their record and refused as not
// implemented with the words of the command.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/command_line_testing.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli {
namespace {

using cli_testing::kLowerUlid;
using cli_testing::kUlid;
using core::args::ParseErrorKind;

struct Line {
  std::vector<std::string_view> args;
  std::optional<ParseErrorKind> refusal;  // absent: accepted
  std::string_view words = {};            // the command words of an accepted line
};

constexpr auto kMissing = ParseErrorKind::MissingRequired;
constexpr auto kConflict = ParseErrorKind::ArgumentConflict;
constexpr auto kInvalid = ParseErrorKind::InvalidValue;
constexpr auto kUnknown = ParseErrorKind::UnknownArgument;
constexpr auto kBare = ParseErrorKind::DisplayHelpOnBareCommand;
constexpr auto kNoSubcommand = ParseErrorKind::MissingSubcommand;
constexpr auto kRepeated = ParseErrorKind::RepeatedOption;

void check_lines(const std::vector<Line>& lines) {
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line.args));
    auto parsed = core::args::parse(cli_command(), line.args);
    if (line.refusal) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *line.refusal) << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    const Cli cli = read_cli(*parsed);
    ASSERT_NE(cli.command, nullptr);
    const CommandOutcome outcome = runner_for(cli.command->command().name)(cli.globals, *cli.command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, core::ErrorKind::Unsupported);
    EXPECT_EQ(outcome->error().text, std::string(line.words));
  }
}

TEST(CommandLines, ExecutionRunTakesItsCommandOnlyAfterDoubleDash) {
  check_lines({
      {{"execution", "run", "--session", kUlid, "--key", "K", "--purpose", "P", "--", "tool", "--json"},
       std::nullopt,
       "execution run"},
      {{"execution", "run", "--session", kUlid, "--key", "K", "--purpose", "P", "tool"}, kUnknown},
      {{"execution", "run", "--session", kUlid, "--key", "K", "--purpose", "P", "--"}, kMissing},
      {{"execution", "run", "--key", "K", "--purpose", "P", "--", "tool"}, kMissing},
      {{"execution", "run", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FAU", "--key", "K", "--purpose", "P", "--",
        "x"},
       kInvalid},
      {{"--project", "R", "execution", "worker", kUlid}, std::nullopt, "execution worker"},
      {{"execution", "worker"}, kMissing},
      {{"execution", "show", "not-a-ulid"}, kInvalid},
      {{"execution", "inspect", kLowerUlid}, std::nullopt, "execution inspect"},
      {{"execution", "list"}, std::nullopt, "execution list"},
      {{"execution", "report", "--input", "F"}, kMissing},
      {{"execution", "report", "--input", "F", "--expected-revision", "0"}, std::nullopt, "execution report"},
      {{"execution", "register", "--session", kUlid, "--key", "K", "--purpose", "P"}, kMissing},
      {{"execution"}, kBare},
  });
}

TEST(CommandLines, EventAndObjectFiltersKindsAndConflicts) {
  check_lines({
      {{"event", "history", "--work", "W", "--source", "S"}, kConflict},
      {{"event", "history", "--session", kUlid, "--source", "S"}, kConflict},
      {{"event", "history", "--branch", kUlid, "--main"}, kConflict},
      {{"event", "history", "--work", "W", "--session", kUlid}, std::nullopt, "event history"},
      {{"event", "history", "--importance", "whatever", "--limit", "5000"}, std::nullopt, "event history"},
      {{"event", "history", "--branch", "main"}, kInvalid},
      {{"event", "show", "01ARZ3NDEKTSV4RRFFQ69G5FA"}, kInvalid},
      {{"event", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAVX"}, kInvalid},
      {{"event", "show", kLowerUlid, "--max-bytes", "0"}, std::nullopt, "event show"},
      {{"event", "append", "--type", "note", "--summary", "S"}, kMissing},
      {{"event", "append", "--event-type", "note", "--summary", "S", "--expected-revision", "3"}, kUnknown},
      {{"object", "show", "Work", "K"}, kInvalid},
      {{"object", "show", "work_item", "K"}, std::nullopt, "object show"},
      {{"object", "show", "K", "work"}, kInvalid},
      {{"object", "show", "plan"}, kMissing},
      {{"object", "list", "work_item"}, kInvalid},
      {{"object", "list", "goal", "--scope", "ALL"}, kInvalid},
      {{"object", "list"}, kMissing},
      {{"object", "list", "relation", "--scope", "all", "--limit", "201", "--cached"},
       std::nullopt,
       "object list"},
  });
}

TEST(CommandLines, SourceReadWindowsAndRelocation) {
  check_lines({
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9"}, kMissing},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9", "--content"},
       std::nullopt,
       "source show"},
      {{"source", "show", "R", "--content", "--end-line", "9"}, kMissing},
      {{"source", "show", "R", "--max-bytes", "0"}, std::nullopt, "source show"},
      {{"source", "history", "R", "--after-revision", "0", "--cursor", "C"}, kConflict},
      {{"source", "history", "R", "--cursor", "C"}, std::nullopt, "source history"},
      {{"source", "history", "R", "--after-revision", "-1"}, kInvalid},
      {{"source", "history", "R", "--limit", "1.5"}, kInvalid},
      {{"source", "history"}, kMissing},
      {{"source", "changes", "--cursor", "C"}, kMissing},
      {{"source", "changes", "--cursor", "C", "--through-revision", "40"}, std::nullopt, "source changes"},
      {{"source", "changes", "--after-revision", "12", "--cursor", "C", "--through-revision", "40"},
       kConflict},
      {{"source", "relocate", "--source", kUlid, "--to", "f", "--expected-preview", "p"}, kMissing},
      {{"source", "relocate", "--source", kUlid, "--to", "f", "--expected-preview", "p", "--accept"},
       std::nullopt,
       "source relocate"},
      {{"source", "relocate", "--source", kUlid}, kMissing},
      {{"source", "relocate", "--source", "01ARZ3NDEKTSV4RRFFQ69G5FAL", "--to", "f"}, kInvalid},
      {{"source", "inventory"}, kMissing},
      {{"source", "inventory", "--include", "docs"}, std::nullopt, "source inventory"},
      {{"source", "configure", "--manifest", "m", "--expected-preview", "p"}, kMissing},
      {{"source", "configure-status", "abc"}, std::nullopt, "source configure-status"},
      {{"source", "relocate-recover"}, kMissing},
      {{"source", "reindex", "--force"}, std::nullopt, "source reindex"},
      {{"source", "list"}, std::nullopt, "source list"},
  });
}

TEST(CommandLines, SearchAndCapabilities) {
  check_lines({
      {{"search", "a", "b"}, kUnknown},
      {{"search", "x", "--type", "work-item"}, kInvalid},
      {{"search", "x", "--type", "Work"}, kInvalid},
      {{"search"}, std::nullopt, "search"},
      {{"search", "two words", "--type", "work", "--limit", "0"}, std::nullopt, "search"},
      {{"capabilities", "--protocol-version", "4294967296"}, kInvalid},
      {{"capabilities", "--protocol-version", "-1"}, kInvalid},
      {{"capabilities", "--protocol-version", "1", "--protocol-version", "1"}, kRepeated},
      {{"capabilities", "--require"}, ParseErrorKind::MissingValue},
  });
}

TEST(CommandLines, OnboardingKeepsItsWaysApart) {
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
      {{"intake", "review", "--source", "s", "--write-draft", "o"}, std::nullopt, "intake review"},
      {{"intake", "review", "--from-review", "r"}, std::nullopt, "intake review"},
      {{"intake", "inspect"}, std::nullopt, "intake inspect"},
      {{"intake"}, kBare},
      {{"organization", "change", "--input", "f", "--expected-preview", "p"}, kMissing},
      {{"organization", "change", "--input", "f", "--expected-preview", "p", "--expected-revision", "0"},
       std::nullopt,
       "organization change"},
      {{"organization", "show", "--source", kLowerUlid}, kMissing},
      {{"organization", "recover", "--key", "k", "--expected-revision", "18446744073709551616"}, kInvalid},
      {{"organization", "--json"}, kNoSubcommand},
  });
}

TEST(CommandLines, RecordsReadsAndWrites) {
  check_lines({
      {{"artifact", "add", "f", "--type", "t", "--mime", "m", "--source-event", kUlid, "--expected-revision",
        "1"},
       std::nullopt,
       "artifact add"},
      {{"artifact", "add", "f", "--type", "t", "--mime", "m", "--source-event", kUlid}, kMissing},
      {{"artifact", "show", "01ARZ3NDEKTSV4RRFFQ69G5FA"}, kInvalid},
      {{"artifact", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAO"}, kInvalid},
      {{"artifact", "cat", kLowerUlid, "--max-bytes", "0"}, std::nullopt, "artifact cat"},
      {{"decision", "show", "not-a-ulid"}, std::nullopt, "decision show"},
      {{"evidence", "add", "--input", "e.json"}, kMissing},
      {{"evidence", "show", "E-1", "--source-sha", "abc", "--content"}, std::nullopt, "evidence show"},
      {{"artifact"}, kBare},
      {{"document", "recover", "--key", "k"}, kMissing},
      {{"batch", "change", "--input", "f"}, std::nullopt, "batch change"},
      {{"batch", "change", "--input", "f", "--accept"}, std::nullopt, "batch change"},
      {{"document", "status", "--key", "k", "--key", "j"}, kRepeated},
      {{"batch", "recover", "--key", "k", "--expected-revision", "+3"}, std::nullopt, "batch recover"},
      {{"host", "save", "--input", "f"}, kMissing},
      {{"host", "save", "--input", "f", "--expected-revision", "2"}, std::nullopt, "host save"},
      {{"host", "preview", "--input", ""}, ParseErrorKind::MissingValue},
  });
}

TEST(CommandLines, RuntimeRecoveryClientAndDoctor) {
  check_lines({
      {{"runtime"}, kBare},
      {{"runtime", "restore", "--backup", "b", "--expected-preview", "p"}, kMissing},
      {{"runtime", "restore", "--backup", "b", "--expected-preview", "p", "--offline"},
       std::nullopt,
       "runtime restore"},
      {{"runtime", "restore-recover"}, kMissing},
      {{"runtime", "restore-status", "--id", "latest"}, kInvalid},
      {{"runtime", "check"}, kMissing},
      {{"runtime", "binding"}, std::nullopt, "runtime binding"},
      {{"recovery"}, kBare},
      {{"recovery", "inspect"}, kMissing},
      {{"recovery", "inspect", "--session", "abc"}, kInvalid},
      {{"recovery", "resume", "--session", kUlid}, ParseErrorKind::UnknownSubcommand},
      {{"recovery", "inspect", "--session", kUlid}, std::nullopt, "recovery inspect"},
      {{"client", "bind", "--client", "generic", "--external-session", "x"}, kMissing},
      {{"client", "bind", "--client", "generic", "--external-session", "x", "--work", "W", "--session", "s"},
       kInvalid},
      {{"client", "hook", "--client", "codex", "--work", "W"}, std::nullopt, "client hook"},
      {{"client", "hook", "--client", "codex", "--work", "W", "--external-session", "x"}, kUnknown},
      {{"client", "show", "--client", "generic", "--external-session", "x"}, std::nullopt, "client show"},
      {{"doctor", "repair"}, kBare},
      {{"doctor", "repair", "--reason", "r"}, kUnknown},
      {{"doctor", "repair", "expire-claim", "--id", kUlid, "--expected-revision", "4"}, kMissing},
      {{"doctor", "repair", "clear-invalid-branch", "--id", kUlid, "--expected-revision", "4", "--reason",
        "r", "--database-only"},
       kUnknown},
  });
}

TEST(CommandLines, WorkspaceTreeWithItsSubtreeConfig) {
  check_lines({
      {{"workspace"}, kBare},
      {{"workspace", "--config", "c.toml"}, kNoSubcommand},
      {{"workspace", "credential"}, kBare},
      {{"workspace", "handoff"}, kBare},
      {{"workspace", "drop"}, kMissing},
      {{"workspace", "credential", "set", "--input", "f", "--stdin"}, kConflict},
      {{"workspace", "credential", "set"}, std::nullopt, "workspace credential set"},
      {{"workspace", "credential", "set", "--stdin", "--config", "c.toml"},
       std::nullopt,
       "workspace credential set"},
      {{"workspace", "publish", "--dry-run=yes"}, ParseErrorKind::UnexpectedValue},
      {{"workspace", "sync", "--config", "a", "--config", "b"}, kRepeated},
      {{"workspace", "handoff", "push", "--file", "f"}, kMissing},
      {{"workspace", "handoff", "pull", "--outdir", "o"}, std::nullopt, "workspace handoff pull"},
      {{"status", "--config", "c.toml"}, kUnknown},
  });
}

}  // namespace
}  // namespace kiv::cli
