#include "core/yaml/yaml_to_json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json/value.hpp"

namespace kiv::core::yaml {
namespace {

std::string convert(std::string_view text) {
  auto r = yaml_to_json(text);
  if (!r) return "error: " + r.error().text;
  return json::compact(*r);
}

TEST(YamlToJson, ScalarsCollectionsAndKeys) {
  struct Case {
    std::string_view yaml;
    std::string_view json;
  };
  const Case cases[] = {
      {"", "null"},
      {"a: 1\nb: -2\nc: 1.5\nd: true\ne: ~\nf: hello\ng: '1'\nh: 0x1F\ni: 0o17",
       R"({"a":1,"b":-2,"c":1.5,"d":true,"e":null,"f":"hello","g":"1","h":31,"i":15})"},
      {"- [1, two]\n- {x: y}", R"([[1,"two"],{"x":"y"}])"},
      {"true: 1\n2: 2\n1.5: 3", R"({"1.5":3,"2":2,"true":1})"},
      {"x: .inf\ny: .nan", R"({"x":null,"y":null})"},
      {"x: !!str 5\ny: !local {a: 1}", R"({"x":{"!!str":5},"y":{"!local":{"a":1}}})"},
      {"a: &x [1, 2]\nb: *x", R"({"a":[1,2],"b":[1,2]})"},
      {"text: |\n  line one\n  line two\n", R"({"text":"line one\nline two\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.yaml), c.json) << c.yaml;
}

TEST(YamlToJson, RefusesWhatJsonCannotHold) {
  for (std::string_view bad : {"~: 1", "[1]: 1", "{a: 1}: 2", ".inf: 1", "!!str k: 1", "a: 1\na: 2",
                               "a: [unclosed", "--- 1\n--- 2", "a: *nowhere"}) {
    EXPECT_FALSE(yaml_to_json(bad).has_value()) << bad;
  }
}

// An empty view's data may be null, on which libyaml's assertion aborts the process; the reads
// run in a child that must exit normally, so that a regression fails this test alone.
TEST(YamlToJson, EmptyViewReadsAsTheEmptyText) {
  EXPECT_EXIT(
      {
        auto converted = yaml_to_json(std::string_view());
        auto read = read_yaml_document(std::string_view());
        auto expected_read = read_yaml_document("");
        bool same = converted && json::compact(*converted) == convert("") && !read && !expected_read &&
                    read.error().error.display() == expected_read.error().error.display();
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(YamlToJson, AliasBombIsCapped) {
  // Each level doubles the size: ten levels of ten aliases is 10^10 nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  while (bomb.size() < 16 * 1024) bomb += "# padding to sixteen kibibytes of text\n";
  auto r = yaml_to_json(bomb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "yaml: document expands to too many nodes");
}

// Aliases may repeat values, but the value they expand to stays within a small multiple of the
// text: each of these texts is under 100 KiB and would expand to megabytes.
TEST(YamlToJson, AliasesCannotExpandFarBeyondTheText) {
  std::string long_text = "t: &t " + std::string(32 * 1024, 'x') + "\nr: [*t";
  for (int i = 0; i < 64; ++i) long_text += ", *t";
  long_text += "]\n";
  // Nine nodes per alias of a few bytes: three times the text in nodes.
  std::string fan_out = "r: &r [a, b, c, d, e, f, g, h]\nl:\n";
  while (fan_out.size() < 64 * 1024) fan_out += "- *r\n";
  // A tag directive makes a short handle stand for a long prefix.
  std::string tags = "%TAG !e! tag:example.com,2026:" + std::string(1000, 'p') + "/\n--- [!e!a x";
  for (int i = 0; i < 4000; ++i) tags += ", !e!a x";
  tags += "]\n";
  for (const std::string& text : {long_text, fan_out, tags}) {
    auto r = yaml_to_json(text);
    EXPECT_EQ(r ? "read" : r.error().text, "yaml: document expands to too many nodes") << text.substr(0, 80);
  }
}

TEST(YamlToJson, OrdinaryAliasingReads) {
  // Shared defaults aliased by every record of a ledger.
  std::string ledger = "defaults: &d {owner: team, tags: [a, b], notes: shared notes}\nwork_items:\n";
  for (int i = 0; i < 1000; ++i) ledger += "  - {id: W-" + std::to_string(i) + ", meta: *d}\n";
  auto r = yaml_to_json(ledger);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::compact((*r)["work_items"][999]),
            R"({"id":"W-999","meta":{"notes":"shared notes","owner":"team","tags":["a","b"]}})");
  // Without aliases a value outgrows its text only through escapes: each "\L" is three bytes.
  std::string escapes = "l: \"";
  for (int i = 0; i < 256 * 1024; ++i) escapes += "\\L";
  EXPECT_TRUE(yaml_to_json(escapes + "\"\n").has_value());
}

TEST(YamlToJson, NestingIsCapped) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = yaml_to_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "yaml: nesting too deep");
  // Depth through aliases counts too.
  std::string nested = "a: &a " + std::string(100, '[') + std::string(100, ']') +
                       "\nb: " + std::string(60, '[') + "*a" + std::string(60, ']');
  EXPECT_FALSE(yaml_to_json(nested).has_value());
  EXPECT_TRUE(yaml_to_json(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(ReadYamlDocument, NeedsExactlyOneDocument) {
  struct Case {
    std::string_view yaml;
    std::string_view outcome;  // compact JSON, or the error text
  };
  const Case cases[] = {
      {"", "yaml: stream has no document"},
      {"# only a comment\n\n# and another\n", "yaml: stream has no document"},
      {"---\na: 1\n...\n", R"({"a":1})"},
      {"--- 1\n--- 2\n", "yaml: more than one document at line 2 column 1"},
      {"d: !date x", R"({"d":{"!date":"x"}})"},
      {"!!str 5", R"({"!!str":5})"},
  };
  for (const auto& c : cases) {
    auto r = read_yaml_document(c.yaml);
    EXPECT_EQ(r ? json::compact(*r) : r.error().error.text, c.outcome) << c.yaml;
  }
}

TEST(ReadYamlDocument, RepeatedKeysFailWithTheirPlace) {
  struct Case {
    std::string_view yaml;
    YamlPosition at;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", {5, 2, 1}},
      // Keys that become the same text are repeated too, so neither value is dropped.
      {"1: a\n\"1\": b\n", {5, 2, 1}},
      {"true: a\n'true': b\n", {8, 2, 1}},
      {"x: {1.50: a, 1.5: b}", {13, 1, 14}},
      // Offsets in bytes, columns in characters, lines by line feeds only: libyaml's own
      // line counter also breaks at U+2028 and counts its column from there.
      {"a: '\xe2\x80\xa8'\r\nb: {\xc3\xa9: 1, \xc3\xa9: 2}\r\n", {21, 2, 11}},
  };
  for (const auto& c : cases) {
    auto r = read_yaml_document(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_TRUE(r.error().error.text.starts_with("yaml: duplicate mapping key at line "))
        << r.error().error.text;
    ASSERT_TRUE(r.error().position.has_value()) << c.yaml;
    EXPECT_EQ(*r.error().position, c.at) << c.yaml;
    const auto* location = r.error().error.details<DiagnosticLocation>();
    ASSERT_NE(location, nullptr) << c.yaml;
    EXPECT_EQ(location->line, c.at.line);
    EXPECT_EQ(location->column, c.at.column);
  }
}

TEST(ReadYamlDocument, SyntaxErrorsCarryTheirPlace) {
  // The unclosed quote is reported at the end of the text, after a U+2028 that libyaml counts
  // as a line break and a two-byte character.
  auto r = read_yaml_document("a: 1\nb: \"\xc3\xa9\xe2\x80\xa8x");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().position.has_value());
  EXPECT_EQ(*r.error().position, (YamlPosition{15, 2, 8}));
  EXPECT_EQ(r.error().error.text, "yaml: found unexpected end of stream at line 2 column 8");
  // Bytes that are not UTF-8 are placed at their byte.
  auto bad = read_yaml_document("a: 1\nb: \xff\n");
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().position.has_value());
  EXPECT_EQ(*bad.error().position, (YamlPosition{8, 2, 4}));
}

}  // namespace
}  // namespace kiv::core::yaml
