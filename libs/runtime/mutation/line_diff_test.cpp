// The line diff the judge of a file finds a change's places by: its hunks as
// a table of small cases, the hunks of random texts put back together, and
// where an insertion or a deletion can move.
#include "runtime/mutation/line_diff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kiv::runtime::mutation {

void PrintTo(const LineHunk& h, std::ostream* out) {
  *out << "[" << h.from_begin << ", " << h.from_end << ") -> [" << h.to_begin << ", " << h.to_end << ")";
}

namespace line_diff_test {
namespace {

// Lines written as letters, one a line.
std::vector<uint32_t> ids(std::string_view letters) {
  return {letters.begin(), letters.end()};
}

TEST(LineDiff, HunksOfSmallTexts) {
  struct Case {
    const char* name;
    std::string_view from;
    std::string_view to;
    std::vector<LineHunk> hunks;
  };
  const Case cases[] = {
      {"the same", "abc", "abc", {}},
      {"both empty", "", "", {}},
      {"one line replaced", "abc", "aXc", {{1, 2, 1, 2}}},
      {"one line inserted", "ac", "abc", {{1, 1, 1, 2}}},
      {"one line deleted", "abc", "ac", {{1, 2, 1, 1}}},
      {"appended to nothing", "", "ab", {{0, 0, 0, 2}}},
      {"two places apart", "abcde", "aBcDe", {{1, 2, 1, 2}, {3, 4, 3, 4}}},
      // A moved line: the longest run of lines found once on each side stays, the rest moves.
      {"a line moved", "xabc", "abcx", {{0, 1, 0, 0}, {4, 4, 3, 4}}},
      // No line is found once on each side: a longest common subsequence.
      {"recurring lines", "abab", "bab", {{0, 1, 0, 0}}},
      {"recurring lines, one replaced", "aab", "abb", {{1, 2, 1, 2}}},
      {"recurring lines, one inserted among them", "abab", "abaab", {{3, 3, 3, 4}}},
      {"nothing shared", "ab", "xyz", {{0, 2, 0, 3}}},
  };
  for (const Case& c : cases) {
    const LineDiff diff = diff_lines(ids(c.from), ids(c.to));
    EXPECT_EQ(diff.hunks, c.hunks) << c.name;
    EXPECT_TRUE(diff.exact) << c.name;
  }
}

// Numbers from a seed, the same on every machine (splitmix64).
uint64_t next(uint64_t& state) {
  uint64_t z = state += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Random texts of a few recurring lines and some of their own, changed at random: the hunks, in order
// and each two apart by a kept line, make the second text of the first, and no hunk keeps a line its
// two sides share.
TEST(LineDiff, HunksOfRandomTextsMakeOneOfTheOther) {
  uint64_t state = 0x64696666;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint32_t> from, to;
    const auto line = [&] {
      return next(state) % 8 == 0 ? static_cast<uint32_t>(100 + next(state) % 1000)
                                  : static_cast<uint32_t>(next(state) % 4);
    };
    for (uint64_t n = next(state) % 30; n > 0; --n) from.push_back(line());
    for (uint32_t id : from) {
      const uint64_t roll = next(state) % 10;
      if (roll == 0) continue;
      if (roll == 1) to.push_back(line());
      to.push_back(roll == 2 ? line() : id);
    }
    const LineDiff diff = diff_lines(from, to);
    ASSERT_TRUE(diff.exact);
    std::vector<uint32_t> made;
    size_t kept_from = 0;
    for (size_t k = 0; k < diff.hunks.size(); ++k) {
      const LineHunk& h = diff.hunks[k];
      ASSERT_LE(kept_from, h.from_begin);
      if (k > 0) {
        ASSERT_LT(diff.hunks[k - 1].from_end, h.from_begin) << trial;
        ASSERT_LT(diff.hunks[k - 1].to_end, h.to_begin) << trial;
      }
      ASSERT_EQ(made.size() + (h.from_begin - kept_from), h.to_begin);
      made.insert(made.end(), from.begin() + static_cast<ptrdiff_t>(kept_from),
                  from.begin() + static_cast<ptrdiff_t>(h.from_begin));
      made.insert(made.end(), to.begin() + static_cast<ptrdiff_t>(h.to_begin),
                  to.begin() + static_cast<ptrdiff_t>(h.to_end));
      kept_from = h.from_end;
      const std::set<uint32_t> taken(from.begin() + static_cast<ptrdiff_t>(h.from_begin),
                                     from.begin() + static_cast<ptrdiff_t>(h.from_end));
      for (size_t j = h.to_begin; j < h.to_end; ++j) EXPECT_FALSE(taken.contains(to[j])) << trial;
    }
    made.insert(made.end(), from.begin() + static_cast<ptrdiff_t>(kept_from), from.end());
    ASSERT_EQ(made, to) << trial;
  }
}

// A part with lines in common but none found once on each side, too large for its table, is one hunk,
// and the diff says it was not compared line by line; one that shares no line is one hunk all the same.
TEST(LineDiff, APartTooLargeToCompareIsOneHunk) {
  std::vector<uint32_t> from, to;
  for (uint32_t i = 0; i < 1100; ++i) {
    from.push_back(i % 2);
    to.push_back(i % 3 == 0 ? 1 : 0);
  }
  const LineDiff coarse = diff_lines(from, to);
  EXPECT_FALSE(coarse.exact);
  ASSERT_EQ(coarse.hunks.size(), 1u);

  std::vector<uint32_t> other(1100, 7);
  const LineDiff apart = diff_lines(from, other);
  EXPECT_TRUE(apart.exact);
  EXPECT_EQ(apart.hunks, (std::vector<LineHunk>{{0, 1100, 0, 1100}}));
}

TEST(LineDiff, WhereAnInsertionOrADeletionCanMove) {
  struct Case {
    const char* name;
    std::string_view lines;
    size_t begin, end, floor, ceiling;
    size_t up, down;
  };
  const Case cases[] = {
      {"lines unlike those beside them", "abxcd", 2, 3, 0, 5, 0, 0},
      {"a line doubled", "abbc", 2, 3, 0, 4, 1, 0},
      {"a line of a run", "aaaa", 1, 2, 0, 4, 1, 2},
      {"a pair repeated", "xababy", 3, 5, 0, 6, 2, 0},
      {"held by what bounds it", "aaaa", 2, 3, 1, 3, 1, 0},
      {"no lines", "aaaa", 2, 2, 0, 4, 0, 0},
  };
  for (const Case& c : cases) {
    const Slide slide = slide_of(ids(c.lines), c.begin, c.end, c.floor, c.ceiling);
    EXPECT_EQ(slide.up, c.up) << c.name;
    EXPECT_EQ(slide.down, c.down) << c.name;
  }
}

}  // namespace
}  // namespace line_diff_test
}  // namespace kiv::runtime::mutation
