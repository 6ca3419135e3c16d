#include "core/hash_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kiv::core {
namespace {

using namespace std::string_view_literals;

// The index beside the list it numbers, as its users keep them.
struct Numbered {
  HashIndex index;
  std::vector<std::string> keys;

  uint32_t number(std::string_view key) {
    auto [number, added] = index.insert(key, [&](uint32_t n) -> std::string_view { return keys[n]; });
    if (added) keys.emplace_back(key);
    return number;
  }
  uint32_t find(std::string_view key) const {
    return index.find(key, [&](uint32_t n) -> std::string_view { return keys[n]; });
  }
};

TEST(HashIndex, NumbersEachKeyOnceInTheOrderMetAcrossGrowth) {
  // Sizes past several growths from the smallest table, keys of every length around a word's, and the
  // empty key.
  for (size_t expected : {size_t{0}, size_t{3}, size_t{5000}}) {
    Numbered numbered{HashIndex(expected), {}};
    std::vector<std::string> keys = {""};
    for (int i = 0; i < 3000; ++i)
      keys.push_back(std::string(static_cast<size_t>(i % 19), 'k') + std::to_string(i));
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(numbered.number(keys[i]), i) << keys[i];
    for (size_t i = keys.size(); i-- > 0;) ASSERT_EQ(numbered.number(keys[i]), i) << keys[i];
    EXPECT_EQ(numbered.index.size(), keys.size());
    EXPECT_EQ(numbered.keys, keys);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(numbered.find(keys[i]), i) << keys[i];
  }
}

TEST(HashIndex, FindsNothingForAKeyNotNumbered) {
  Numbered numbered;
  EXPECT_EQ(numbered.find("a"), HashIndex::kNone);
  numbered.number("a");
  numbered.number("ab");
  const std::string_view absent_keys[] = {"", "b", "a\0"sv, "abc", "A"};
  for (std::string_view absent : absent_keys) EXPECT_EQ(numbered.find(absent), HashIndex::kNone) << absent;
}

}  // namespace
}  // namespace kiv::core
