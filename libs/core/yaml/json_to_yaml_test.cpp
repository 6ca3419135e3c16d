/*
 * Tests the YAML writer in two ways: a table compares the exact output, and a round trip through
 * yaml_to_json compares the values. The last test covers text that must be refused.
 */
#include "core/yaml/json_to_yaml.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/yaml/yaml_to_json.hpp"

namespace kiv::core::yaml {
namespace {

// A failure becomes part of the returned text, so a table case shows the message in its mismatch.
std::string write(const Json& value) {
  auto text = json_to_yaml(value);
  return text ? *text : "error: " + text.error().text;
}

TEST(JsonToYaml, WritesBlockStyleWithSortedKeysAndQuotesOnlyWhatWouldNotReadBack) {
  struct Case {
    const char* json;
    std::string_view yaml;
  };
  // The first case gives b before a and expects a first, which shows the sorting.
  const Case cases[] = {
      {R"({"b":1,"a":[]})", "a: []\nb: 1\n"},
      {R"({"items":[{"id":"INTAKE-001","required":true,"depends_on":["INTAKE-001"]}]})",
       "items:\n- depends_on:\n  - INTAKE-001\n  id: INTAKE-001\n  required: true\n"},
      // Texts the reader would take for null, a boolean or a number.
      {R"(["true","1","","null","~","0x1F","1.5","False"])",
       "- \"true\"\n- \"1\"\n- \"\"\n- \"null\"\n- \"~\"\n- \"0x1F\"\n- \"1.5\"\n- \"False\"\n"},
      // Long lines stay on one line; non-ASCII is kept as it is.
      {R"({"t":"Review the original plan section in PLAN.md; first add concrete actions and acceptance criteria."})",
       "t: Review the original plan section in PLAN.md; first add concrete actions and acceptance "
       "criteria.\n"},
      {R"({"t":"计划 — été"})", "t: 计划 — été\n"},
      {R"({"e":{},"n":null,"f":-2.5})", "e: {}\nf: -2.5\nn: null\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(Json::parse(c.json)), c.yaml) << c.json;
}

TEST(JsonToYaml, EveryTextReadsBackAsItself) {
  // The texts hold indicator characters, outer spaces, control characters and words resembling
  // other types. The last three members put such texts in key position.
  const Json value = Json::parse(R"({"texts":["Verify and advance: Setup: step one","- dash","#hash"," lead",
    "trail ","a\nb","quote \"x\" and 'y'","key: value","[x]","{y}","@at","`tick","% pct","!bang","*star",
    "&amp","|pipe",">gt","?q",": colon","tab\there","\u0001ctl","yes","no","on",".inf","-.5","0o17","1e3"],
    "true":"key that reads as a boolean","1":"numeric key","":"empty key"})");
  auto text = json_to_yaml(value);
  ASSERT_TRUE(text) << text.error().text;
  auto back = yaml_to_json(*text);
  // The YAML is printed as well, because the reader's message alone would not show what was
  // written.
  ASSERT_TRUE(back) << back.error().text << "\n" << *text;
  EXPECT_TRUE(json::json_equal(*back, value)) << *text;
}

TEST(JsonToYaml, RefusesTextThatIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_FALSE(json_to_yaml(Json::array({std::string("\xff")})));
}

}  // namespace
}  // namespace kiv::core::yaml
