#include "kiv-mcp/hub/bounded_echo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::mcp::hub {
namespace {

using core::Json;

TEST(BoundedEcho, ShowsTheFirst64BytesAndTheLength) {
  const std::string exact(64, 'a');
  EXPECT_EQ(bounded_echo(exact), exact);
  EXPECT_EQ(bounded_echo(exact + "b"), exact + "... (65 bytes)");
  // A two-byte character across the 64th byte is left out whole.
  const std::string accented = std::string(63, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(bounded_echo(accented), std::string(63, 'a') + "... (67 bytes)");
}

TEST(BoundedEcho, ErrorResultsShowLongArgumentsBounded) {
  const std::string long_key(100, 'k');
  const std::string quoted = std::string(80, 'q') + "\"\\";
  const Json arguments{{"work", long_key}, {"short", "s"}, {"nested", {{"list", Json::array({quoted})}}}};
  const std::vector<std::string> values = long_values(arguments);
  ASSERT_EQ(values.size(), 2u);

  const Json report{{"code", "NotFound"},
                    {"message", "not found: " + long_key + " or " + long_key},
                    {"details", {{"asked", quoted}, {"other", "s"}}}};
  const ToolResult bounded = bound_echoes(ToolResult::of_object(report, true), values);
  const Json expected{{"code", "NotFound"},
                      {"message", "not found: " + bounded_echo(long_key) + " or " + bounded_echo(long_key)},
                      {"details", {{"asked", bounded_echo(quoted)}, {"other", "s"}}}};
  EXPECT_EQ(*bounded.structured_content, expected);
  EXPECT_EQ(bounded.content[0]["text"], core::json::compact(expected));

  // A successful answer may carry what was asked for.
  const ToolResult answered = bound_echoes(ToolResult::of_object(report, false), values);
  EXPECT_EQ(*answered.structured_content, report);
}

}  // namespace
}  // namespace kiv::mcp::hub
