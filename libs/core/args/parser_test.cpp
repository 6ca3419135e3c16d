/*
 * Runs argument lines through the parser against a small constant command tree and checks the
 * resulting matches, error kinds and message texts. Most cases go through parse_line or
 * failure_of, which fix the tree to kRoot; the signed-value and joined-table tests build a command
 * of their own and call parse directly. Help and version output come back as the error half of the
 * result, so tests read them from error().text. The tables have no mutable state, so the tests can
 * run in any order.
 */
#include "core/args/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/args/help.hpp"

namespace kiv::core::args {
namespace {

// A small tree that exercises every feature of the engine.
constexpr std::string_view kWorkAliases[] = {"work_item", "work-item"};
// The middle word carries aliases. A match on either alias is reported as "work", and neither
// alias may appear in help or in an error's list of values.
constexpr Word kKinds[] = {{"goal"}, {"work", kWorkAliases}, {"checkpoint"}};
// These are the values --queue accepts. kQueue, a few lines below, is a different thing: the
// option name that other options refer to.
constexpr Word kQueues[] = {{"all"}, {"ready"}};
constexpr Word kViews[] = {{"action"}, {"full"}};
// This and the next four arrays hold option names, not values. The option tables cite them in
// needs, conflicts, required_unless and required_when, and each name is declared in the same table
// that cites it. Renaming an option therefore means changing its name here too.
constexpr std::string_view kQueue[] = {"queue"};
constexpr std::string_view kCursor[] = {"cursor"};
constexpr std::string_view kAccept[] = {"accept"};
constexpr std::string_view kInput[] = {"input"};
constexpr std::string_view kTitle[] = {"title"};

// Both options are global, so they are accepted below any subcommand, yet their values are read
// from the root's matches rather than the subcommand's.
constexpr Option kRootOptions[] = {
    {.name = "project",
     .kind = ValueKind::Path,
     .value_name = "PROJECT",
     .default_value = ".",
     .global = true},
    {.name = "json", .kind = ValueKind::Flag, .global = true},
};
// offset and page-size have defaults and also need --queue, and after has a default and conflicts
// with --cursor. A bare `list` can parse only because defaults do not count as written. offset
// declares no maximum, so it reaches the full unsigned 64-bit range, while page-size and count are
// narrowed.
constexpr Option kListOptions[] = {
    {.name = "queue", .kind = ValueKind::Word, .value_name = "QUEUE", .words = kQueues},
    {.name = "offset",
     .kind = ValueKind::Unsigned,
     .value_name = "OFFSET",
     .default_value = "0",
     .needs = kQueue},
    {.name = "page-size",
     .kind = ValueKind::Unsigned,
     .value_name = "PAGE_SIZE",
     .default_value = "20",
     .min = 1,
     .max = 100,
     .needs = kQueue},
    {.name = "view",
     .kind = ValueKind::Word,
     .value_name = "VIEW",
     .default_value = "action",
     .words = kViews},
    {.name = "kind", .kind = ValueKind::Word, .value_name = "KIND", .words = kKinds},
    {.name = "work", .value_name = "WORK", .repeatable = true},
    {.name = "count", .kind = ValueKind::Unsigned, .value_name = "COUNT", .max = 4294967295},
    {.name = "after",
     .kind = ValueKind::Unsigned,
     .value_name = "AFTER",
     .default_value = "0",
     .conflicts = kCursor},
    {.name = "cursor", .value_name = "CURSOR"},
    {.name = "cached", .kind = ValueKind::Flag},
};
constexpr Option kRunOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "input", .kind = ValueKind::Path, .value_name = "INPUT"},
};
// Only words after "--" reach this positional, so the wrapped command's own options, such as a
// second --session, are never read as options of `run`.
constexpr Positional kRunPositionals[] = {
    {.name = "command",
     .value_name = "COMMAND",
     .required = true,
     .repeatable = true,
     .after_double_dash = true},
};
// title and input together demand exactly one of the two: without either, title is missing; with
// both, they conflict. The conflict is declared on input alone and still holds when input is
// written first. preview is optional by itself and becomes required once --accept is written.
constexpr Option kEditOptions[] = {
    {.name = "title", .value_name = "TITLE", .required_unless = kInput},
    {.name = "input", .kind = ValueKind::Path, .value_name = "INPUT", .conflicts = kTitle},
    {.name = "accept", .kind = ValueKind::Flag},
    {.name = "preview", .value_name = "PREVIEW", .required_when = kAccept},
    {.name = "checkpoint", .value_name = "CHECKPOINT", .alias = "mark"},
};
// Shared by `edit`, `show` and `worker`, so a change here alters the usage line and the required
// words of all three.
constexpr Positional kIdPositional[] = {{.name = "id", .value_name = "ID", .required = true}};
constexpr Command kGroupCommands[] = {
    {.name = "show", .about = "Show one", .positionals = kIdPositional},
    {.name = "worker", .positionals = kIdPositional, .hidden = true},
};
// The help test picks entries by position, 0 for `list` and 2 for `edit`, and also expects `list`
// to be shown before `group`. Add new commands at the end or adjust those indexes.
constexpr Command kRootCommands[] = {
    {.name = "list", .about = "List things", .options = kListOptions},
    {.name = "run", .about = "Run a command", .options = kRunOptions, .positionals = kRunPositionals},
    {.name = "edit", .about = "Edit one", .options = kEditOptions, .positionals = kIdPositional},
    {.name = "group",
     .about = "Grouped commands",
     .subcommands = kGroupCommands,
     .subcommand_required = true},
};
// Three settings here carry tests. external_subcommands lets an unknown first word through as an
// external command, the absence of subcommand_required lets an empty line parse, and the version
// belongs to the root alone, so `list --version` is an unknown argument.
constexpr Command kRoot{.name = "tool",
                        .about = "A sample tool",
                        .options = kRootOptions,
                        .subcommands = kRootCommands,
                        .external_subcommands = true,
                        .version = "1.2.3"};

// Takes a vector so that tests can pass a braced list of words; parse sees it as a span that is
// valid for the duration of the call.
std::expected<Matches, ParseError> parse_line(std::vector<std::string_view> args) {
  return parse(kRoot, args);
}

// For lines that must be refused; returns only the kind of the error.
ParseErrorKind failure_of(std::vector<std::string_view> args) {
  auto result = parse_line(std::move(args));
  EXPECT_FALSE(result.has_value());
  // If the line parsed after all, there is no error to read. The expectation above has already
  // failed the test by then, and DisplayHelp, which no caller expects, merely gives the function
  // something to return.
  return result ? ParseErrorKind::DisplayHelp : result.error().kind;
}

TEST(ArgsParser, UnsignedValuesAreDecimalWithOptionalPlusWithinTheirRange) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<uint64_t> offset;  // absent: refused
  };
  // Each line writes --queue, because offset needs it and would otherwise be refused for that
  // reason instead of for its value. The second and third values sit on either side of the 64-bit
  // limit: 18446744073709551616 is one too many and has to be refused, not wrapped round to 0.
  const Case cases[] = {
      {{"list", "--queue", "all", "--offset", "+7"}, 7},
      {{"list", "--queue", "all", "--offset=18446744073709551615"}, UINT64_MAX},
      {{"list", "--queue", "all", "--offset", "18446744073709551616"}, std::nullopt},
      {{"list", "--queue", "all", "--offset", "-1"}, std::nullopt},
      {{"list", "--queue", "all", "--offset", "0x10"}, std::nullopt},
      {{"list", "--queue", "all", "--offset", " 5"}, std::nullopt},
      {{"list", "--queue", "all", "--offset", "1.5"}, std::nullopt},
      {{"list", "--queue", "all", "--offset", "+"}, std::nullopt},
      {{"list", "--queue", "all", "--offset", ""}, std::nullopt},
      {{"list", "--queue", "all", "--offset", "++1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = parse_line(c.args);
    // The value under test is the last word of each line, or is part of it in the "=" form, so it
    // identifies the failing case.
    SCOPED_TRACE(std::string(c.args.back()));
    ASSERT_EQ(result.has_value(), c.offset.has_value());
    if (c.offset) {
      EXPECT_EQ(result->subcommand()->number("offset"), *c.offset);
    }
  }
  // Narrower ranges.
  EXPECT_EQ(parse_line({"list", "--queue", "all", "--page-size", "1"})->subcommand()->number("page-size"),
            1u);
  EXPECT_EQ(parse_line({"list", "--queue", "all", "--page-size", "100"})->subcommand()->number("page-size"),
            100u);
  // The limits are inclusive: 1 and 100 were accepted above, and their outer neighbours 0 and 101
  // are invalid values.
  EXPECT_EQ(failure_of({"list", "--queue", "all", "--page-size", "0"}), ParseErrorKind::InvalidValue);
  EXPECT_EQ(failure_of({"list", "--queue", "all", "--page-size", "101"}), ParseErrorKind::InvalidValue);
  // count declares a maximum of 4294967295, the largest unsigned 32-bit number. The next value
  // still fits the 64-bit number that holds it, so only the declared range refuses it.
  EXPECT_EQ(parse_line({"list", "--count", "4294967295"})->subcommand()->number("count"), 4294967295u);
  EXPECT_EQ(failure_of({"list", "--count", "4294967296"}), ParseErrorKind::InvalidValue);
}

TEST(ArgsParser, UlidValuesRefuseWithLengthOrCharacterReasonAndReadUpperCase) {
  // A lower-case ULID is accepted and stored in upper case, so later readers see one spelling. The
  // trailing "--" and "x" satisfy the required positional of `run` and have no part in the check.
  auto ok = parse_line({"run", "--session", "01hzx3k8q9v2m4n6p7r8s9t0ab", "--", "x"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->subcommand()->text("session"), "01HZX3K8Q9V2M4N6P7R8S9T0AB");

  struct Case {
    std::string_view value;
    std::string_view reason;
  };
  const Case cases[] = {
      {"abc", "invalid length"},
      {"01HZX3K8Q9V2M4N6P7R8S9T0A", "invalid length"},
      {"01HZX3K8Q9V2M4N6P7R8S9T0ABC", "invalid length"},
      {"01HZX3K8Q9V2M4N6P7R8S9T0AU", "invalid character"},
      {"01HZX3K8Q9V2M4N6P7R8S9T0AI", "invalid character"},
      {"01HZX3K8Q9V2M4N6P7R8S9T0A-", "invalid character"},
      {"01HZX3K8Q9V2M4N6P7R8S9T0A\xc3\xa9", "invalid character"},
  };
  for (const auto& c : cases) {
    auto result = parse_line({"run", "--session", c.value, "--", "x"});
    ASSERT_FALSE(result.has_value()) << c.value;
    EXPECT_EQ(result.error().kind, ParseErrorKind::InvalidValue);
    EXPECT_NE(result.error().text.find(c.reason), std::string::npos) << result.error().text;
  }
}

TEST(ArgsParser, TextIsKeptExactlyAndEmptyPathsAreRefused) {
  // Nothing is trimmed or split: the id keeps its spaces, and only the first "=" separates name
  // from value, so --checkpoint receives "a=b, c". The empty title counts as written, which is why
  // the line passes without --input.
  auto ok = parse_line({"edit", " K ", "--title", "", "--checkpoint=a=b, c"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->subcommand()->text("id"), " K ");
  EXPECT_EQ(ok->subcommand()->text("title"), "");
  EXPECT_EQ(ok->subcommand()->text("checkpoint"), "a=b, c");

  // An empty path is reported as a missing value, not an invalid one, whether it is a word of its
  // own or follows "=" as in the next line.
  EXPECT_EQ(failure_of({"edit", "K", "--input", ""}), ParseErrorKind::MissingValue);
  EXPECT_EQ(failure_of({"--project=", "list"}), ParseErrorKind::MissingValue);
  // A value that looks like an option is not taken silently; "=" passes it.
  EXPECT_EQ(failure_of({"edit", "K", "--title", "--accept"}), ParseErrorKind::MissingValue);
  // Here --accept is plain text, not the flag. Were it also read as the flag, the line would fail
  // for want of --preview.
  EXPECT_EQ(parse_line({"edit", "K", "--title=--accept"})->subcommand()->text("title"), "--accept");
}

TEST(ArgsParser, RelationsCountOnlyOptionsWrittenOnTheLine) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<ParseErrorKind> failure;
  };
  // The pairs to compare are those where a written value equals the default. `--after 0` conflicts
  // with --cursor although 0 is what after holds anyway, and `--offset 0` is accepted only with
  // --queue beside it. What matters is that the option was written, not what its value is.
  const Case cases[] = {
      {{"list"}, std::nullopt},  // defaults of offset and page-size demand nothing
      {{"list", "--offset", "3"}, ParseErrorKind::MissingRequired},
      {{"list", "--page-size", "5"}, ParseErrorKind::MissingRequired},
      {{"list", "--offset", "0", "--queue", "ready"}, std::nullopt},
      {{"list", "--cursor", "C"}, std::nullopt},  // the default of --after does not conflict
      {{"list", "--cursor", "C", "--after", "0"}, ParseErrorKind::ArgumentConflict},
      {{"edit", "K", "--title", "T"}, std::nullopt},
      {{"edit", "K", "--input", "f"}, std::nullopt},     // required unless --input
      {{"edit", "K"}, ParseErrorKind::MissingRequired},  // neither
      {{"edit", "K", "--input", "f", "--title", "T"}, ParseErrorKind::ArgumentConflict},
      {{"edit", "K", "--title", "T", "--accept"},
       ParseErrorKind::MissingRequired},  // --preview when accepting
      {{"edit", "K", "--title", "T", "--accept", "--preview", "P"}, std::nullopt},
      {{"edit", "K", "--title", "T", "--preview", "P"}, std::nullopt},
      {{"list", "--view", "full", "--view", "full"}, ParseErrorKind::RepeatedOption},
      {{"run", "--", "x"}, ParseErrorKind::MissingRequired},
  };
  for (const auto& c : cases) {
    auto result = parse_line(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.failure);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().text;
    }
  }
  auto missing = parse_line({"list", "--offset", "3"});
  // The message names the option that has to be added, with its value name, and not the --offset
  // that demanded it.
  EXPECT_NE(missing.error().text.find("--queue <QUEUE>"), std::string::npos);
  auto defaults = parse_line({"list"});
  EXPECT_EQ(defaults->subcommand()->number("offset"), 0u);
  // A default can be read like any value, but written() stays false; that difference is what the
  // relations above rest on.
  EXPECT_FALSE(defaults->subcommand()->written("offset"));
  EXPECT_EQ(defaults->subcommand()->text("view"), "action");
}

TEST(ArgsParser, WordsMatchExactlyAliasesSelectButAreNeverListed) {
  for (std::string_view word : {"work", "work_item", "work-item"}) {
    EXPECT_EQ(parse_line({"list", "--kind", word})->subcommand()->text("kind"), "work");
  }
  // Matching is case-sensitive, so "Work" is refused even though "work" and its aliases are
  // accepted.
  auto refused = parse_line({"list", "--kind", "Work"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ParseErrorKind::InvalidValue);
  EXPECT_NE(refused.error().text.find("[possible values: goal, work, checkpoint]"), std::string::npos);
  auto help = parse_line({"list", "--help"});
  EXPECT_NE(help.error().text.find("[possible values: goal, work, checkpoint]"), std::string::npos);
  EXPECT_EQ(help.error().text.find("work_item"), std::string::npos);
}

TEST(ArgsParser, GlobalOptionsHoldAnywhereBeforeDoubleDash) {
  // The same two options are placed before the group, between group and subcommand, and around the
  // positional. In the last line X must still become the id of `show`, with options on both sides
  // of it.
  for (auto args : std::vector<std::vector<std::string_view>>{
           {"--json", "--project", "p", "group", "show", "X"},
           {"group", "--json", "show", "X", "--project=p"},
           {"group", "show", "--project", "p", "X", "--json"},
       }) {
    auto result = parse_line(args);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(result->flag("json"));
    EXPECT_EQ(result->text("project"), "p");
  }
  auto defaults = parse_line({"list"});
  EXPECT_EQ(defaults->text("project"), ".");
  EXPECT_FALSE(defaults->flag("json"));

  // After "--" words are the command's, verbatim; before it a word cannot reach that positional.
  auto run = parse_line(
      {"run", "--session", "01HZX3K8Q9V2M4N6P7R8S9T0AB", "--", "tool", "--json", "--session", "x"});
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->flag("json"));
  // The "--" itself is dropped, and the second --session is neither taken as a repeat nor checked
  // as a ULID.
  EXPECT_EQ(run->subcommand()->texts("command"),
            (std::vector<std::string>{"tool", "--json", "--session", "x"}));
  EXPECT_EQ(failure_of({"run", "--session", "01HZX3K8Q9V2M4N6P7R8S9T0AB", "tool"}),
            ParseErrorKind::UnknownArgument);
  // `list` has no positional, so after "--" the word --json has nowhere to go. It is refused as an
  // argument and does not fall back to being the global flag.
  EXPECT_EQ(failure_of({"list", "--", "--json"}), ParseErrorKind::UnknownArgument);
}

TEST(ArgsParser, FlagsTakeNoValue) {
  EXPECT_EQ(failure_of({"list", "--cached=true"}), ParseErrorKind::UnexpectedValue);
  EXPECT_EQ(failure_of({"--json=1"}), ParseErrorKind::UnexpectedValue);
  EXPECT_TRUE(parse_line({"list", "--cached"})->subcommand()->flag("cached"));
  // A flag, like any option that is not repeatable, is written once.
  EXPECT_EQ(failure_of({"list", "--cached", "--cached"}), ParseErrorKind::RepeatedOption);
  // The occurrences of a global option are counted over the whole line: once before `list` and
  // once after it makes two.
  EXPECT_EQ(failure_of({"--json", "list", "--json"}), ParseErrorKind::RepeatedOption);
}

TEST(ArgsParser, SubcommandsHelpAndVersion) {
  struct Case {
    std::vector<std::string_view> args;
    ParseErrorKind kind;
    std::string_view contains;
  };
  // Where the option stands decides between the first three outcomes. `--json group` gives `group`
  // itself nothing, so its help is shown; `group --json` gives it an option but no subcommand,
  // which is an error. `help` follows a path of command names, and a name it cannot find is an
  // unknown subcommand.
  const Case cases[] = {
      {{"group"}, ParseErrorKind::DisplayHelpOnBareCommand, "Usage: tool group [OPTIONS] <COMMAND>"},
      {{"--json", "group"}, ParseErrorKind::DisplayHelpOnBareCommand, "Show one"},
      {{"group", "--json"}, ParseErrorKind::MissingSubcommand, "'tool group' requires a subcommand"},
      {{"group", "nope"}, ParseErrorKind::UnknownSubcommand, "unrecognized subcommand 'nope'"},
      {{"group", "--help"}, ParseErrorKind::DisplayHelp, "Show one"},
      {{"help", "group"}, ParseErrorKind::DisplayHelp, "Usage: tool group"},
      {{"group", "help", "show"}, ParseErrorKind::DisplayHelp, "Usage: tool group show [OPTIONS] <ID>"},
      {{"help", "nope"}, ParseErrorKind::UnknownSubcommand, "unrecognized subcommand 'nope'"},
      {{"-h"}, ParseErrorKind::DisplayHelp, "A sample tool"},
      {{"--version"}, ParseErrorKind::DisplayVersion, "tool 1.2.3\n"},
      {{"-V"}, ParseErrorKind::DisplayVersion, "tool 1.2.3\n"},
      {{"list", "--version"}, ParseErrorKind::UnknownArgument, "unexpected argument '--version'"},
      {{"list", "--bogus"}, ParseErrorKind::UnknownArgument, "Usage: tool list [OPTIONS]"},
  };
  for (const auto& c : cases) {
    auto result = parse_line(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_NE(result.error().text.find(c.contains), std::string::npos) << result.error().text;
  }
  // A hidden subcommand parses but is not listed.
  auto worker = parse_line({"group", "worker", "X"});
  ASSERT_TRUE(worker.has_value());
  // Matches nest one level per command word: the root holds `group`, which holds `worker`.
  EXPECT_EQ(worker->subcommand()->subcommand()->command().name, "worker");
  EXPECT_EQ(parse_line({"group", "--help"}).error().text.find("worker"), std::string::npos);
  // No command word parses with no command.
  auto bare = parse_line({});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->subcommand(), nullptr);
  EXPECT_TRUE(bare->external().empty());
}

TEST(ArgsParser, UnknownFirstWordIsAnExternalCommandKeptVerbatim) {
  // The first --json comes before the unknown word and belongs to the root. From "frob" on,
  // everything is kept, including the "--" that a known command would consume.
  auto result = parse_line({"--json", "frob", "--json", "-x", "--", "b"});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->flag("json"));
  EXPECT_EQ(result->external(), (std::vector<std::string>{"frob", "--json", "-x", "--", "b"}));
  // The line above sets the flag by its first --json, so this one leaves that out to show that a
  // --json after the external word does not reach the root.
  auto text = parse_line({"frob", "--json"});
  EXPECT_FALSE(text->flag("json"));
}

TEST(ArgsHelp, ListsOptionsInDeclarationOrderWithDefaultsAndGlobals) {
  // help_text takes the whole path from the root down to the command, which is how it can list the
  // ancestors' global options.
  const Command* path[] = {&kRoot, &kRootCommands[0]};
  const std::string help = help_text(path, false);
  const auto queue = help.find("--queue <QUEUE>");
  const auto offset = help.find("--offset <OFFSET>");
  const auto project = help.find("--project <PROJECT>");
  ASSERT_NE(queue, std::string::npos);
  EXPECT_LT(queue, offset);
  EXPECT_LT(offset, project);  // the ancestors' globals come after the command's own options
  EXPECT_NE(help.find("[default: 20]"), std::string::npos);
  const Command* root[] = {&kRoot};
  const std::string root_help = help_text(root, false);
  EXPECT_LT(root_help.find("--project"), root_help.find("--json"));
  // The two leading spaces aim at the indented entries of the command list and not at the same
  // words elsewhere in the text.
  EXPECT_LT(root_help.find("  list"), root_help.find("  group"));
  const Command* edit[] = {&kRoot, &kRootCommands[2]};
  EXPECT_NE(help_text(edit, false).find("[aliases: --mark]"), std::string::npos);
  // A value given by the alias is stored under the option's main name, so readers never need to
  // ask for "mark".
  EXPECT_EQ(parse_line({"edit", "K", "--title", "T", "--mark", "c"})->subcommand()->text("checkpoint"), "c");
}

TEST(ArgsParser, SignedValuesTakeEitherSignWithinTheSixtyFourBitRange) {
  // Static storage is needed because a constexpr object may refer to another object only if that
  // one is static.
  static constexpr Option kOptions[] = {
      {.name = "revision", .kind = ValueKind::Signed, .value_name = "REVISION"}};
  static constexpr Command kCommand{.name = "recover", .options = kOptions};
  struct Case {
    std::string_view value;
    std::optional<int64_t> read;  // absent: refused
  };
  // The range is not symmetric: -9223372036854775808 is valid while the same digits without the
  // sign are one too many, so the magnitude cannot simply be read as a positive number and negated
  // afterwards.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.5", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    // The "=" form hands over values such as "--1" and "" as they are, so that they reach the
    // number check. The string is a named variable because args holds only a view of it, which
    // must stay valid through the call to parse.
    const std::string inline_form = "--revision=" + std::string(c.value);
    std::vector<std::string_view> args = {inline_form};
    auto result = parse(kCommand, args);
    ASSERT_EQ(result.has_value(), c.read.has_value());
    if (c.read) {
      EXPECT_EQ(result->integer("revision"), *c.read);
    } else {
      EXPECT_EQ(result.error().kind, ParseErrorKind::InvalidValue);
    }
  }
  // A negative number stands as the value of the option before it.
  std::vector<std::string_view> args = {"--revision", "-4"};
  // Unlike `--title --accept`, a leading dash does not make this value look like an option.
  EXPECT_EQ(parse(kCommand, args)->integer("revision"), -4);
}

TEST(ArgsTables, JoinedFragmentsKeepTheirOrderAndParseAsOneTable) {
  static constexpr Option kShared[] = {{.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
                                       {.name = "agent", .value_name = "AGENT"}};
  static constexpr Option kHead[] = {{.name = "work", .value_name = "WORK"}};
  static constexpr Option kTail[] = {{.name = "ttl-ms", .kind = ValueKind::Unsigned, .value_name = "TTL_MS"}};
  // Joins the fragments at compile time in the order of the arguments, so a shared group of
  // options can sit between a command's own.
  static constexpr auto kJoined = join_options(kHead, kShared, kTail);
  static_assert(kJoined.size() == 4);
  static_assert(kJoined[0].name == "work" && kJoined[1].name == "session" && kJoined[2].name == "agent" &&
                kJoined[3].name == "ttl-ms");
  static constexpr Command kCommand{.name = "claim", .options = kJoined};
  // Written in a different order from the table, and without the optional --session, to show that
  // lookup goes by name and not by position.
  std::vector<std::string_view> args = {"--agent", "a", "--ttl-ms", "5", "--work", "W"};
  auto result = parse(kCommand, args);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text("agent"), "a");
  EXPECT_EQ(result->number("ttl-ms"), 5u);
}

}  // namespace
}  // namespace kiv::core::args
