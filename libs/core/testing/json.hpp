// JSON literals of tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace kiv::core::testing {

// The value of a JSON literal; a malformed literal fails the test and gives null.
inline Json j(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

}  // namespace kiv::core::testing
