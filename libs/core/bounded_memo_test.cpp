#include "core/bounded_memo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kiv::core {
namespace {

constexpr uint64_t kNoPair = ~uint64_t{0};
using PairMemo = BoundedMemo<uint64_t, uint32_t, kNoPair>;

uint32_t answer_of(uint64_t key) {
  return static_cast<uint32_t>(key * 3 + (key >> 32));
}

// Answers answer_of(key) and counts how often it was asked.
struct Counted {
  int asked = 0;
  uint32_t operator()(uint64_t key) {
    ++asked;
    return answer_of(key);
  }
};

TEST(BoundedMemo, AnswersAKeptKeyWithoutAskingAgain) {
  PairMemo memo(64);
  Counted counted;
  // Keys as the tokenizer packs them, two ranks side by side: neighbours in either half.
  const std::vector<uint64_t> keys = {0, 1, 2, uint64_t{1} << 32, uint64_t{2} << 32, (uint64_t{7} << 32) | 9};
  for (uint64_t key : keys) EXPECT_EQ(memo.get(key, [&] { return counted(key); }), answer_of(key)) << key;
  EXPECT_EQ(counted.asked, static_cast<int>(keys.size()));
  std::vector<uint64_t> kept;
  for (uint64_t key : keys)
    if (const uint32_t* answer = memo.find(key)) {
      EXPECT_EQ(*answer, answer_of(key)) << key;
      kept.push_back(key);
    }
  // The last key asked always holds its slot; these few keys in 64 slots mostly keep theirs.
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), keys.back());
  EXPECT_GE(kept.size(), keys.size() / 2);
  for (int round = 0; round < 3; ++round)
    for (uint64_t key : kept) EXPECT_EQ(memo.get(key, [&] { return counted(key); }), answer_of(key)) << key;
  EXPECT_EQ(counted.asked, static_cast<int>(keys.size()));
}

TEST(BoundedMemo, AKeyOfTheSameSlotOverwritesTheAnswer) {
  // Three keys in two slots: two of them share one.
  PairMemo memo(2);
  ASSERT_EQ(memo.capacity(), 2u);
  Counted counted;
  uint64_t first = 0, second = 0;
  bool found = false;
  for (uint64_t a = 10; a < 13 && !found; ++a)
    for (uint64_t b = a + 1; b < 13 && !found; ++b) {
      PairMemo probe(2);
      probe.get(a, [&] { return 0u; });
      probe.get(b, [&] { return 0u; });
      if (!probe.find(a)) first = a, second = b, found = true;
    }
  ASSERT_TRUE(found);
  memo.get(first, [&] { return counted(first); });
  memo.get(second, [&] { return counted(second); });
  EXPECT_EQ(memo.find(first), nullptr);
  ASSERT_NE(memo.find(second), nullptr);
  EXPECT_EQ(*memo.find(second), answer_of(second));
  // Asked again, the overwritten key is worked out afresh and takes its slot back.
  EXPECT_EQ(memo.get(first, [&] { return counted(first); }), answer_of(first));
  EXPECT_EQ(counted.asked, 3);
  EXPECT_EQ(memo.find(second), nullptr);
}

TEST(BoundedMemo, HoldsNoMoreAnswersThanItsCapacity) {
  struct Case {
    size_t asked_for;
    size_t capacity;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{3, 4}, Case{64, 64}, Case{65, 128}, Case{4096, 4096}}) {
    PairMemo memo(c.asked_for);
    EXPECT_EQ(memo.capacity(), c.capacity) << c.asked_for;
    const uint64_t keys = 4 * c.capacity;
    for (uint64_t key = 0; key < keys; ++key) memo.get(key << 32 | (key & 0xff), [&] { return uint32_t{1}; });
    size_t kept = 0;
    for (uint64_t key = 0; key < keys; ++key) kept += memo.find(key << 32 | (key & 0xff)) != nullptr;
    EXPECT_LE(kept, c.capacity) << c.asked_for;
    EXPECT_GT(kept, 0u) << c.asked_for;
  }
}

TEST(BoundedMemo, TheEmptyKeyIsNeverRemembered) {
  // A fresh memo's slots all hold the empty key: asking about it must not find their blank answers.
  PairMemo integers(8);
  Counted counted;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(integers.get(kNoPair, [&] { return counted(kNoPair); }), answer_of(kNoPair));
  EXPECT_EQ(counted.asked, 3);
  EXPECT_EQ(integers.find(kNoPair), nullptr);

  static constexpr std::array<char, 4> texts{};
  BoundedMemo<const char*, bool, nullptr> pointers(16);
  int asked = 0;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(pointers.get(nullptr, [&] { return ++asked, true; }));
    EXPECT_FALSE(pointers.get(&texts[1], [&] { return ++asked, false; }));
  }
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(pointers.find(nullptr), nullptr);
  ASSERT_NE(pointers.find(&texts[1]), nullptr);
  EXPECT_EQ(pointers.find(&texts[2]), nullptr);
}

}  // namespace
}  // namespace kiv::core
