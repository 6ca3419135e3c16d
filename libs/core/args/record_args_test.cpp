/*
 * Runs argument lists through parse against small constexpr command tables and compares the
 * compact JSON made from the matches with an exact string. Members stand in alphabetical order in
 * that string, whatever order the table or the arguments have. matches_to_json covers a command
 * without subcommands, chosen_to_json the command picked from a tree. The last test checks the
 * text helpers behind defaults and member names without parsing.
 */
#include "core/args/record_args.hpp"

#include <gtest/gtest.h>

#include "core/args/parser.hpp"

namespace kiv::core::args {
namespace {

// No case writes "tag", so its absence from the expected JSON shows that an unwritten repeatable
// option gives no member, not an empty array.
constexpr Option kOptions[] = {
    {.name = "page-size", .kind = ValueKind::Unsigned, .default_value = decimal<20>},
    {.name = "delta", .kind = ValueKind::Signed},
    {.name = "cached", .kind = ValueKind::Flag},
    {.name = "work", .repeatable = true},
    {.name = "tag", .repeatable = true},
    {.name = "note"},
    {.name = "from-file", .kind = ValueKind::Path, .member = "input"},
};
// Words that belong to no option fill these in order: K, r1, r2 give key "K" and rest ["r1","r2"],
// even with options between them.
constexpr Positional kPositionals[] = {{.name = "key", .value_name = "KEY"},
                                       {.name = "rest", .value_name = "REST", .repeatable = true}};
constexpr Command kCommand{.name = "probe", .options = kOptions, .positionals = kPositionals};

// A positional's name is its member's too, "-" read as "_".
TEST(RecordArgs, DashedPositionalFillsItsMember) {
  // Static because the constexpr command below refers to this table, and only an object with
  // static storage has a constant address.
  static constexpr Positional kDashed[] = {{.name = "preview-fingerprint", .value_name = "FINGERPRINT"}};
  constexpr Command kDashedCommand{.name = "probe", .positionals = kDashed};
  auto parsed = parse(kDashedCommand, std::vector<std::string_view>{"F"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(json::compact(matches_to_json(*parsed)), R"({"preview_fingerprint":"F"})");
}

TEST(RecordArgs, EachValueFillsItsMemberWithItsKind) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view json;
  };
  // Without arguments only the flag and the option with a default appear. In the second case "+7"
  // replaces the default 20 and is written as the number 7, "-3" is taken as the value of --delta
  // rather than as an option, and the empty note is kept as "", distinct from an unwritten one.
  const Case cases[] = {
      {{}, R"({"cached":false,"page_size":20})"},
      {{"K", "--cached", "--page-size", "+7", "--delta", "-3", "--work", "a", "--work", "b", "--note", "",
        "--from-file", "f.json", "r1", "r2"},
       R"({"cached":true,"delta":-3,"input":"f.json","key":"K","note":"","page_size":7,"rest":["r1","r2"],)"
       R"("work":["a","b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse(kCommand, c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(json::compact(matches_to_json(*parsed)), c.json);
  }
}

// Flags that set a word fill one member between them: the word of the one written, or nothing.
TEST(RecordArgs, FlagsThatSetAWordFillTheirMemberOnlyWhenWritten) {
  static constexpr Option kFlags[] = {
      {.name = "claim", .kind = ValueKind::Flag, .member = "mode", .sets = "acquire"},
      {.name = "no-claim", .kind = ValueKind::Flag, .member = "mode", .sets = "none"},
      {.name = "cached", .kind = ValueKind::Flag},
  };
  constexpr Command kFlagCommand{.name = "probe", .options = kFlags};
  struct Case {
    std::vector<std::string_view> args;
    std::string_view json;
  };
  // A plain flag always gives true or false, so "cached" is in every case, while "mode" is missing
  // when neither of its flags is written.
  const Case cases[] = {
      {{}, R"({"cached":false})"},
      {{"--claim"}, R"({"cached":false,"mode":"acquire"})"},
      {{"--no-claim", "--cached"}, R"({"cached":true,"mode":"none"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse(kFlagCommand, c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(json::compact(matches_to_json(*parsed)), c.json);
  }
}

// A tree's options for its whole subtree reach the chosen command's values
// wherever they were written; the root's own options stay out.
TEST(RecordArgs, TheChosenCommandTakesItsTreesSubtreeOptions) {
  static constexpr Option kRootOptions[] = {{.name = "json", .kind = ValueKind::Flag, .global = true}};
  static constexpr Option kTreeOptions[] = {
      {.name = "config", .kind = ValueKind::Path, .default_value = "c.toml", .global = true},
      {.name = "quiet", .kind = ValueKind::Flag, .global = true},
  };
  static constexpr Option kLeafOptions[] = {{.name = "note"}};
  static constexpr Command kLeaves[] = {{.name = "leaf", .options = kLeafOptions}};
  static constexpr Command kTrees[] = {{.name = "tree", .options = kTreeOptions, .subcommands = kLeaves}};
  constexpr Command kRoot{.name = "root", .options = kRootOptions, .subcommands = kTrees};
  struct Case {
    std::vector<std::string_view> args;
    std::string_view json;
  };
  // The second case writes --config before the leaf and the third after it, and both replace
  // "c.toml". --json is accepted on either side of the tree but never shows in the result.
  const Case cases[] = {
      {{"tree", "leaf"}, R"({"config":"c.toml","quiet":false})"},
      {{"--json", "tree", "--config", "a.toml", "leaf", "--note", "n"},
       R"({"config":"a.toml","note":"n","quiet":false})"},
      {{"tree", "leaf", "--quiet", "--config", "b.toml", "--json"}, R"({"config":"b.toml","quiet":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse(kRoot, c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    ASSERT_NE(parsed->subcommand(), nullptr);
    // The conversion starts from the tree's matches, one level below the root, and still reaches
    // the leaf's own "note".
    EXPECT_EQ(json::compact(chosen_to_json(*parsed->subcommand())), c.json);
  }
}

TEST(RecordArgs, DecimalDefaultsAreTheConstantsText) {
  static_assert(decimal<0> == "0");
  static_assert(decimal<20> == "20");
  // The largest unsigned 64-bit value, so all twenty digits must come out.
  static_assert(decimal<18446744073709551615u> == "18446744073709551615");
  EXPECT_EQ(member_name(Option{.name = "source-sha"}), "source_sha");
}

}  // namespace
}  // namespace kiv::core::args
