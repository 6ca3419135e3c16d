// Patterns built to make a glob matcher slow, shared by the matcher's tests and
// its benchmark. None of them matches its path, so the whole path is always read.
#pragma once

#include <string>
#include <vector>

#include "core/text.hpp"

namespace kiv::core::testing {

struct HostileShape {
  const char* name;
  std::string pattern;
  std::string (*path)(size_t size);  // a path of about `size` bytes
  // The path size the tests read: the largest at which the shape still takes
  // well under a second, and where a matcher that expands alternatives or
  // scans classes range by range would take minutes.
  size_t probe_size;
};

inline std::vector<HostileShape> hostile_shapes() {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto letters = [](size_t size) { return std::string(size, 'a'); };
  auto segments = [](size_t size) {
    std::string out;
    while (out.size() + 2 < size) out += "a/";
    return out + "y";
  };
  // Twenty thousand single-character ranges of CJK ideographs, none of them 'a'.
  std::string ranges;
  for (char32_t c = 0x4E00; c < 0x4E00 + 20000; ++c) text::append_utf8(ranges, c);
  return {
      // 1024 alternatives through ten groups: expanding them multiplies the work.
      {"group product", repeat("{*a,*b}", 10) + "c", letters, 3'000'000},
      {"one wide group", "{" + repeat("*a,", 340) + "*a}b", letters, 100'000},
      {"nested groups", repeat("{*a,", 60) + "*b" + repeat("}", 60) + "c", letters, 100'000},
      {"many stars", repeat("*a", 500) + "b", letters, 100'000},
      {"wide class", "*[" + ranges + "]", letters, 3'000'000},
      {"many segments", repeat("**/", 300) + "x", segments, 100'000},
  };
}

}  // namespace kiv::core::testing
