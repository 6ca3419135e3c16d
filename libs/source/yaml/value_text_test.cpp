#include "source/yaml/value_text.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/yaml/yaml_to_json.hpp"

namespace kiv::source::yaml {
namespace {

using core::Json;

TEST(WriteYamlString, CompactJsonWithYamlLineBreaksEscaped) {
  struct Case {
    Json value;
    std::string_view text;
  };
  const Case cases[] = {
      {Json::parse(R"({"b":1,"a":[1,"x"],"c":null})"), R"({"a":[1,"x"],"b":1,"c":null})"},
      {Json("a\u2028b\u2029c\u0085d"), R"("a\u2028b\u2029c\u0085d")"},
      // Characters that YAML refuses raw are escaped too.
      {Json("del\x7f c1\xc2\x9f"), R"("del\u007f c1\u009f")"},
      {Json("\xc3\xa9\n"), "\"\xc3\xa9\\n\""},
  };
  for (const auto& c : cases) {
    auto r = write_yaml_string(c.value);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.text);
    auto read = core::yaml::read_yaml_document(*r);
    ASSERT_TRUE(read.has_value()) << *r;
    EXPECT_TRUE(core::json::json_equal(*read, c.value)) << *r;
  }
  auto nan = write_yaml_string(Json(std::nan("")));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind, core::ErrorKind::Json);
}

TEST(ScalarReplacementText, KeepsTheOldStyleWhereItCarriesTheValue) {
  struct Case {
    std::string_view document;  // the old scalar is the value of `k`
    Json value;
    std::string_view text;  // the replacement, or the error's display text
  };
  const Case cases[] = {
      {"k: x\n", Json("a:b"), "a:b"},
      {"k: x\n", Json("true"), R"("true")"},
      {"k: x\n", Json("12"), R"("12")"},
      {"k: x\n", Json(""), R"("")"},
      {"k: x\n", Json(" lead"), R"(" lead")"},
      {"k: x\n", Json("a: b"), R"("a: b")"},
      {"k: x\n", Json("- a"), R"("- a")"},
      {"k: x\n", Json(3), "3"},
      {"k: 'x'\n", Json("it's"), "'it''s'"},
      // A line feed becomes a break and an empty line; the rest is indented past the quote.
      {"k: 'x'\n", Json("a\nb"), "'a\n\n     b'"},
      {"k: 'x'\n", Json("a\n\nb"), "'a\n\n\n     b'"},
      {"k: 'x'\n", Json("a \nb"),
       "mutation unsupported: single-quoted multiline replacement cannot preserve edge whitespace or special "
       "line breaks"},
      {"k: 'x'\n", Json("a\u2028b"),
       "mutation unsupported: single-quoted multiline replacement cannot preserve edge whitespace or special "
       "line breaks"},
      {"k: \"x\"\n", Json("a\u2028"), R"("a\u2028")"},
      {"k: \"x\"\n", Json(true), "true"},
      // Chomping follows the new text's final line feeds.
      {"k: |\n  old\n", Json("new\n"), "|\n  new\n"},
      {"k: |\n  old\n", Json("new"), "|-\n  new\n"},
      {"k: |+\n  old\n", Json("new\n\n"), "|+\n  new\n\n"},
      // Under an indentation digit the old body's first two spaces were content, not indentation.
      {"k: |2- # note\n    old\n", Json("a\nb\n"), "|2 # note\n  a\n  b\n"},
      {"k: >\n  old\n", Json("a\nb\n"), ">\n  a\n  \n  b\n"},
      {"k: >\n  old\n", Json("a\n  b\nc"), ">-\n  a\n    b\n  c\n"},
      {"k: |\nz: 1\n", Json("x\n"), "|\n     x\n"},
      {"k: |\n  old\n", Json("a\rb"),
       "mutation unsupported: block scalar cannot preserve these line break characters"},
      // Leading spaces on the first line would be read as indentation.
      {"k: |\n  old\n", Json("  lead\n"), R"("  lead\n")"},
  };
  for (const auto& c : cases) {
    auto root = parse_single_document(c.document);
    ASSERT_TRUE(root.has_value()) << c.document;
    const YamlNode& old = *root->root().find("k");
    auto r = scalar_replacement_text(c.value, old, c.document, "\n");
    EXPECT_EQ(r ? *r : r.error().display(), c.text) << c.document << " <- " << c.value.dump();
    if (!r) continue;
    // Whatever is written reads back as the value.
    std::string edited(c.document);
    edited.replace(old.start, old.end - old.start, *r);
    auto read = core::yaml::read_yaml_document(edited);
    ASSERT_TRUE(read.has_value()) << edited;
    EXPECT_TRUE(core::json::json_equal((*read)["k"], c.value)) << edited;
  }
}

TEST(ScalarReplacementText, BlockScalarsUseTheDocumentsLineEnding) {
  std::string_view document = "k: |\r\n  old\r\n";
  auto root = parse_single_document(document);
  ASSERT_TRUE(root.has_value());
  auto r = scalar_replacement_text(Json("a\nb\n"), *root->root().find("k"), document, "\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "|\r\n  a\r\n  b\r\n");
}

TEST(HasEdgeWhitespace, LooksAtEveryLine) {
  struct Case {
    std::string_view text;
    bool edge;
  };
  for (const Case& c : {Case{"a\nb", false}, Case{"a\n\nb", false}, Case{"a\r\nb", false},
                        Case{"a\n b", true}, Case{"a \r\nb", true}, Case{"a\n\xc2\xa0", true}})
    EXPECT_EQ(has_edge_whitespace(c.text), c.edge) << c.text;
}

}  // namespace
}  // namespace kiv::source::yaml
