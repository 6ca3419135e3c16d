#include "core/ulid.hpp"

#include <gtest/gtest.h>

namespace kiv::core {
namespace {

TEST(UlidTest, TextRoundTripsAndIsCaseInsensitive) {
  auto id = Ulid::parse("01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid(0, 0).to_string(), "00000000000000000000000000");
  EXPECT_EQ(Ulid(0, 1).to_string(), "00000000000000000000000001");
  EXPECT_EQ(Ulid(1, 0).to_string(), "0000000000000G000000000000");
}

TEST(UlidTest, RefusesMalformedText) {
  for (const char* bad : {"", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVV",
                          "01ARZ3NDEKTSV4RRFFQ69G5FAU", "01ARZ3NDEKTSV4RRFFQ69G5FAI", "01ARZ3NDEKTSV4RRFFQ69G5FA-",
                          "80000000000000000000000000"}) {
    EXPECT_FALSE(Ulid::parse(bad)) << bad;
  }
}

TEST(UlidTest, GeneratedIdsCarryTheTimeAndDiffer) {
  const Ulid a = Ulid::generate();
  const Ulid b = Ulid::generate();
  EXPECT_NE(a, b);
  EXPECT_EQ(Ulid::parse(a.to_string()), a);
  // The first ten characters are the millisecond timestamp: equal or increasing.
  EXPECT_LE(a.to_string().substr(0, 10), b.to_string().substr(0, 10));
}

}  // namespace
}  // namespace kiv::core
