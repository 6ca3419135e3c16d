/*
 * Tables of small inputs that pin which tags the listing scan accepts and which entities it
 * decodes, including malformed input that must yield nothing or come through unchanged.
 */
#include "workspace/s3/listing_xml.hpp"

#include <gtest/gtest.h>

namespace kiv::workspace::s3 {
namespace {

TEST(ListingXml, TagsMatchOnlyBareOrPrefixedNames) {
  struct Case {
    std::string_view xml, name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"<Key>a</Key>", "Key", "a"},
      {"<s3:Key>a</s3:Key>", "Key", "a"},
      {"<Key id=\"1\">a</Key><Key>b</Key>", "Key", "b"},
      {"<Key/><Key>b</Key>", "Key", "b"},
      {"<KeyX>a</KeyX>", "Key", std::nullopt},
      {"<Key>a</KeyX></Key>", "Key", "a</KeyX>"},
      {"<Key>a", "Key", std::nullopt},
      {"<Key", "Key", std::nullopt},
      {"<Key></Key>", "Key", ""},
  };
  // `std::nullopt` means no complete element, while an empty string means an element without text;
  // the comparison keeps the two apart.
  for (const Case& c : cases) EXPECT_EQ(element_text(c.xml, c.name), c.want) << c.xml;
}

// References outside the Unicode scalar values, such as the surrogate `&#xD800;` and `&#x110000;`,
// must come back letter for letter, not dropped or replaced.
TEST(ListingXml, UnescapeDecodesOnePassAndCopiesTheRest) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"plain", "plain"},
      {"&quot;abc&quot;", "\"abc\""},
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&apos;", "<>'"},
      {"&#x41;&#65;&#X42;&#xx43;&#+68;", "AABCD"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#;&#x;", "&#;&#x;"},
      {"&bogus;", "&bogus;"},
      {"&;", "&;"},
      {"a&amp;lt;", "a&lt;"},
      {"x&amp", "x&amp"},
      {"&#x20AC;", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_unescape(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kiv::workspace::s3
