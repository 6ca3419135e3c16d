#include "kiv-mcp/requests/identified_writes.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace kiv::mcp::requests {
namespace {

// Stored receipts are compared with fresh fingerprints for as long as a store
// lives, so these digests must never change.
TEST(ArgumentFingerprint, IsTheDigestOfTheCanonicalText) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* digest;  // of the canonical text in the comment
  };
  const Case cases[] = {
      // {"arguments":{"a":{"c":"x","d":[1,2]},"b":1},"tool":"kiv_event_append"}
      {"kiv_event_append", R"({"b":1,"a":{"d":[1,2],"c":"x"}})",
       "41283cdf5447dadd9e0b93e13b556e0fb5dab3ed31adccf9e3b70a731f101468"},
      // {"arguments":{"s":"\u0001\n\u001f"},"tool":"t"}
      {"t", R"({"s":"\u0001\n\u001F"})", "8c87e76ae51a2b4952b44f02b847c90d7731719f0b2de02949bc90336cd6994e"},
      // {"arguments":{"f":100.0,"g":-2,"h":0.5},"tool":"t"}
      {"t", R"({"h":5e-1,"g":-2,"f":1e2})",
       "8d5fca38c2d75a913f2fd9f47729475d501c917789379736959961589df5db82"},
      // {"arguments":{"n":18446744073709551615},"tool":"t"}
      {"t", R"({"n":18446744073709551615})",
       "23c7c6b2890ed8322d6d8d33542bf2e1ef3e4403fd52f8d7370d8aa106f9a80f"},
      // {"arguments":{"s":"é"},"tool":"t"}
      {"t", "{\"s\":\"\xC3\xA9\"}", "bcb587a24fd6ed65b1f39872f662298f317542c2cb97fc0fdf4a63b39207be5e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto arguments = core::json::parse(c.arguments);
    ASSERT_TRUE(arguments);
    EXPECT_EQ(argument_fingerprint(c.tool, *arguments), c.digest);
  }
  // The tool is part of what is fingerprinted.
  auto empty = core::json::parse("{}");
  EXPECT_NE(argument_fingerprint("a", *empty), argument_fingerprint("b", *empty));
}

}  // namespace
}  // namespace kiv::mcp::requests
