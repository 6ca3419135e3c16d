/*
 * Checks decode against fixed texts under both padding rules, then checks that decode undoes
 * encode for inputs of each length modulo three.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace kiv::core::base64 {
namespace {

TEST(Base64, DecodesPaddedAndUnpaddedForms) {
  struct Case {
    std::string_view text;
    Padding padding;
    std::optional<std::string> expected;
  };
  // Empty text decodes to an empty string, which differs from the nullopt of a refusal. The last
  // case gives its length explicitly and uses the values 62 and 63, whose bytes all have the high
  // bit set.
  const Case cases[] = {
      {"", Padding::Required, ""},
      {"dXNlcjpwYXNz", Padding::Required, "user:pass"},
      {"Zm9vYg==", Padding::Required, "foob"},
      {"Zm9vYmE=", Padding::Required, "fooba"},
      {"Zm9vYg", Padding::Required, std::nullopt},  // padding missing
      {"Zm9vYg", Padding::None, "foob"},
      {"Zm9vYmE", Padding::None, "fooba"},
      {"Zm9vYg==", Padding::None, std::nullopt},      // padding present
      {"Zm9vYh==", Padding::Required, std::nullopt},  // non-zero unused bits
      {"Zm9v=Yg=", Padding::Required, std::nullopt},  // padding inside
      {"Zm9vY===", Padding::Required, std::nullopt},
      {"Z", Padding::None, std::nullopt},
      {"Zm-_", Padding::None, std::nullopt},  // URL-safe alphabet is not this one
      {"+/+/", Padding::Required, std::string("\xfb\xff\xbf", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, c.padding), c.expected) << c.text;
  }
}

TEST(Base64, EncodeRoundTrips) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; as a plain C string, the last input would end at
  // its leading zero byte.
  for (const std::string& s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\x00\xff\x10"s}) {
    EXPECT_EQ(decode(encode(s), Padding::Required), s);
  }
  EXPECT_EQ(encode("user:pass"), "dXNlcjpwYXNz");
}

}  // namespace
}  // namespace kiv::core::base64
