#include "core/ulid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::core::ulid {
namespace {

// Many ids fall into one millisecond; each must still sort after the one before.
TEST(UlidTest, IdsOfOneProcessIncrease) {
  std::string previous = generate_now();
  for (int i = 0; i < 20000; ++i) {
    std::string next = generate_now();
    ASSERT_TRUE(is_valid(next)) << next;
    ASSERT_LT(previous, next);
    previous = std::move(next);
  }
}

}  // namespace
}  // namespace kiv::core::ulid
