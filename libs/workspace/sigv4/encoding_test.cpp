#include "workspace/sigv4/encoding.hpp"

#include <gtest/gtest.h>

namespace kiv::workspace::sigv4 {
namespace {

TEST(SigV4Encoding, UriEncodeKeepsOnlyUnreservedAndExtraSafe) {
  struct Case {
    std::string_view bytes, safe, want;
  } cases[] = {
      {"a b/c~", "", "a%20b%2Fc~"},
      {"a%20b/c~", "/", "a%2520b/c~"},
      {"\xE2", "", "%E2"},
      {"\xE2", "\xE2", "%E2"},
      {"src/My File.txt", "", "src%2FMy%20File.txt"},
      {"A-z_0.9", "", "A-z_0.9"},
  };
  for (const Case& c : cases) EXPECT_EQ(uri_encode(c.bytes, c.safe), c.want) << c.bytes;
}

TEST(SigV4Encoding, PercentDecodeLeavesBrokenEscapesAndRepairsUtf8) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"%41", "A"},
      {"%4g", "%4g"},
      {"x%4", "x%4"},
      {"%", "%"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%ff", "\xEF\xBF\xBD"},
      {"a%2Fb", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.want) << c.text;
}

TEST(SigV4Encoding, PayloadHashIsLowerHexSha256) {
  EXPECT_EQ(payload_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kiv::workspace::sigv4
