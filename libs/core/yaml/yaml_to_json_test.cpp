#include "core/yaml/yaml_to_json.hpp"

#include <gtest/gtest.h>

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

TEST(YamlToJson, NestingIsCapped) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = yaml_to_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "yaml: nesting too deep");
  // Depth through aliases counts too.
  std::string nested = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: " +
                       std::string(60, '[') + "*a" + std::string(60, ']');
  EXPECT_FALSE(yaml_to_json(nested).has_value());
  EXPECT_TRUE(yaml_to_json(std::string(100, '[') + std::string(100, ']')).has_value());
}

}  // namespace
}  // namespace kiv::core::yaml
