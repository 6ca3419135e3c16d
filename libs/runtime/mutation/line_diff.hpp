// A line diff of two texts, each given as the ids of its lines (equal lines,
// equal ids): the hunks in which one becomes the other, between the lines
// both keep.
//
// What both texts start and end with is kept. In what is left, the lines that
// occur exactly once on each side anchor it, the longest run of them that
// stands in the same order on both (as patience diff takes them); the parts
// between anchors are compared the same way, and a part with no such line is
// given a longest common subsequence. A part that would cost more than the
// diff allows itself (a budget of a few dozen lines looked at per line of the
// texts, and a bounded table for a longest common subsequence) is taken
// whole as one hunk, and the diff says so. Two hunks always have a kept line
// between them; a hunk of a longest common subsequence keeps no line its two
// sides share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv::runtime::mutation {

struct LineHunk {
  size_t from_begin = 0;  // the lines [from_begin, from_end) of the first text
  size_t from_end = 0;
  size_t to_begin = 0;  // became the lines [to_begin, to_end) of the second
  size_t to_end = 0;

  bool operator==(const LineHunk&) const = default;
};

struct LineDiff {
  std::vector<LineHunk> hunks;  // in order
  bool exact = true;            // false: some part was taken whole as one hunk, unexamined
};

LineDiff diff_lines(std::span<const uint32_t> from, std::span<const uint32_t> to);

// How far a run of lines [begin, end) of `lines` that a hunk only inserts (or only deletes) can move
// and still make the same text: up while the line before it equals its last line, down while the
// line after it equals its first, staying within [floor, ceiling).
struct Slide {
  size_t up = 0;
  size_t down = 0;
};
Slide slide_of(std::span<const uint32_t> lines, size_t begin, size_t end, size_t floor, size_t ceiling);

}  // namespace kiv::runtime::mutation
