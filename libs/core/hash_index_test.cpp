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

// Integer and address keys, as the budget's chunk table and the like use them: the keys differ in their
// low bits only (neighbouring addresses) or in their high bits only (packed pairs), and 0 is a key too.
template <class Key>
void numbers_scalar_keys(const std::vector<Key>& keys) {
  BasicHashIndex<Key> index;
  std::vector<Key> numbered;
  const auto key_of = [&](uint32_t n) { return numbered[n]; };
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [number, added] = index.insert(keys[i], key_of);
    ASSERT_TRUE(added) << i;
    ASSERT_EQ(number, i);
    numbered.push_back(keys[i]);
  }
  for (size_t i = keys.size(); i-- > 0;) {
    ASSERT_EQ(index.insert(keys[i], key_of), std::make_pair(static_cast<uint32_t>(i), false)) << i;
    ASSERT_EQ(index.find(keys[i], key_of), i) << i;
  }
  EXPECT_EQ(index.size(), keys.size());
}

TEST(HashIndex, NumbersIntegerAndAddressKeys) {
  std::vector<uint64_t> low, high;
  for (uint64_t i = 0; i < 2000; ++i) {
    low.push_back(i);
    high.push_back(i << 40);
  }
  numbers_scalar_keys(low);
  numbers_scalar_keys(high);

  std::vector<std::string> texts(2000);
  std::vector<const std::string*> addresses = {nullptr};
  for (const std::string& text : texts) addresses.push_back(&text);
  numbers_scalar_keys(addresses);

  BasicHashIndex<const std::string*> index;
  const std::vector<const std::string*> one = {addresses[1]};
  const auto key_of = [&](uint32_t n) { return one[n]; };
  index.insert(addresses[1], key_of);
  EXPECT_EQ(index.find(addresses[1], key_of), 0u);
  for (const std::string* absent : {addresses[0], addresses[2]})
    EXPECT_EQ(index.find(absent, key_of), HashIndex::kNone);
}

}  // namespace
}  // namespace kiv::core
