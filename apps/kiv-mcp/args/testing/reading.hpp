// Test helpers of the argument readers: a JSON text parsed, and a record's
// reader as a check that keeps only the outcome. Header only, for tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "core/json/reader.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"

namespace kiv::mcp::args::testing {

inline core::Json parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::Json();
}

template <class T>
std::function<core::Status(const core::Json&)> reader() {
  return [](const core::Json& v) -> core::Status {
    KIV_TRY(read_tool_arguments<T>(v));
    return {};
  };
}

}  // namespace kiv::mcp::args::testing
