/*
 * Exercises the TOML conversion through parse_document: accepted documents are compared with the
 * equivalent JSON, and refused ones are told apart by error kind. Syntax errors must give
 * InvalidInput, non-finite floats Json.
 */
#include "core/toml/document.hpp"

#include <gtest/gtest.h>

namespace kiv::core::toml {
namespace {

TEST(TomlDocument, MapsEveryValueKindAndRefusesBadSyntax) {
  auto doc = parse_document(R"(
version = 2
ratio = 0.5
on = true
when = 2026-01-02T03:04:05Z
names = ["a", "b"]
[[items]]
key = "x"
[nested.table]
n = -7
)");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(*doc, Json::parse(R"({"version":2,"ratio":0.5,"on":true,"when":"2026-01-02T03:04:05Z",
      "names":["a","b"],"items":[{"key":"x"}],"nested":{"table":{"n":-7}}})"));
  // Integer and floating JSON numbers can compare equal, so the integer type is checked
  // separately.
  EXPECT_TRUE((*doc)["version"].is_number_integer());

  // A key assigned twice, a missing value and a table defined twice.
  for (std::string_view bad : {"a = 1\na = 2\n", "a = \n", "[t]\n[t]\n"}) {
    auto refused = parse_document(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(refused.error().text.starts_with("TOML parse error at line ")) << refused.error().text;
  }
}

TEST(TomlDocument, DatesKeepTheirTomlTextAndNonFiniteFloatsHaveNoJsonForm) {
  auto doc = parse_document("d = 2024-01-02\nt = 07:32:00\nlocal = 1979-05-27T07:32:00\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, Json::parse(R"({"d":"2024-01-02","t":"07:32:00","local":"1979-05-27T07:32:00"})"));
  // The second input nests the float, so the failure must also escape from an inner table.
  for (std::string_view bad : {"x = nan\n", "[t]\nx = -inf\n"}) {
    auto refused = parse_document(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::Json);
  }
}

}  // namespace
}  // namespace kiv::core::toml
