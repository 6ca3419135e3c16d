/*
 * Runs parse_listen_address over a table of texts and checks, for each accepted one, what text()
 * prints back and whether loopback() holds.
 */
#include "kiv-mcp/program/program.hpp"

#include <gtest/gtest.h>

namespace kiv::mcp::program {
namespace {

TEST(ListenAddress, TakesOnlyAnAddressWithAPort) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> shown;  // none: refused
    bool loopback = false;
  };
  // An accepted address is printed in its canonical form, so 0:0:0:0:0:0:0:1 comes back as ::1.
  // Without brackets the last colon splits the text: "::1:80" gives host "::1" and port "80", and
  // the host is refused as no IPv4 address.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.1.2.3:0", "127.1.2.3:0", true},
      {"[::1]:9000", "[::1]:9000", true},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1", true},
      {"0.0.0.0:80", "0.0.0.0:80", false},
      {"[::]:80", "[::]:80", false},
      {"10.1.2.3:65535", "10.1.2.3:65535", false},
      {"localhost:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.shown.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->text(), *c.shown);
    EXPECT_EQ(parsed->loopback(), c.loopback);
  }
}

}  // namespace
}  // namespace kiv::mcp::program
