/*
 * Turns two sequences of line ids into the hunks that separate them. A stack of parts starts with
 * both whole texts. Taking each part trims its equal ends, then splits it at lines unique on both
 * sides, fills a subsequence table, or records one hunk. The choice depends on a work budget that
 * all parts share, so what earlier parts spend limits how closely later ones are compared. A
 * separate function measures how far a run of lines can shift without changing the text.
 */
#include "runtime/mutation/line_diff.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

namespace kiv::runtime::mutation {
namespace {

// The largest table (cells, one byte each) a longest common subsequence of one part may take.
constexpr size_t kTableCells = size_t{1} << 20;

// Half-open ranges, [a0, a1) of the first text and [b0, b1) of the second; either may be empty.
struct Part {
  size_t a0, a1, b0, b1;
};

class Differ {
 public:
  Differ(std::span<const uint32_t> a, std::span<const uint32_t> b) : a_(a), b_(b) {
    uint32_t largest = 0;
    for (uint32_t id : a) largest = std::max(largest, id);
    for (uint32_t id : b) largest = std::max(largest, id);
    if (!a.empty() || !b.empty()) {
      // Indexed directly by line id, so memory follows the largest id, not the number of lines;
      // ids should be dense.
      count_a_.assign(size_t{largest} + 1, 0);
      count_b_.assign(size_t{largest} + 1, 0);
      at_b_.assign(size_t{largest} + 1, 0);
    }
    const size_t n = a.size() + b.size();
    // Grows as n log n: two texts of 1100 lines give n = 2200, bit width 12 and a budget of 2264 *
    // 32 = 72448.
    budget_ = (n + 64) * (8 + 2 * static_cast<size_t>(std::bit_width(n)));
  }

  LineDiff run() {
    std::vector<Part> parts{{0, a_.size(), 0, b_.size()}};
    while (!parts.empty()) {
      const Part part = parts.back();
      parts.pop_back();
      compare(part, parts);
    }
    std::sort(diff_.hunks.begin(), diff_.hunks.end(), [](const LineHunk& x, const LineHunk& y) {
      return x.from_begin != y.from_begin ? x.from_begin < y.from_begin : x.to_begin < y.to_begin;
    });
    // Gives the result away with the budget already spent, so a Differ serves a single run.
    return std::move(diff_);
  }

 private:
  void compare(Part p, std::vector<Part>& parts) {
    while (p.a0 < p.a1 && p.b0 < p.b1 && a_[p.a0] == b_[p.b0]) ++p.a0, ++p.b0;
    while (p.a0 < p.a1 && p.b0 < p.b1 && a_[p.a1 - 1] == b_[p.b1 - 1]) --p.a1, --p.b1;
    if (p.a0 == p.a1 && p.b0 == p.b1) return;
    if (p.a0 == p.a1 || p.b0 == p.b1) return whole(p);
    const size_t cost = (p.a1 - p.a0) + (p.b1 - p.b0);
    if (cost <= budget_) {
      // Charged even when no anchor is found and the part goes on to the table.
      budget_ -= cost;
      std::vector<std::pair<size_t, size_t>> anchors = unique_anchors(p);
      if (!anchors.empty()) {
        // Pushed last to first, so that the parts are compared in order.
        size_t a_end = p.a1, b_end = p.b1;
        // Anchors are kept lines and belong to no part, which keeps hunks of neighbouring parts
        // from touching. "xabc" to "abcx" anchors a, b and c, leaving x deleted in the first part
        // and inserted in the last.
        for (auto it = anchors.rbegin(); it != anchors.rend(); ++it) {
          parts.push_back({it->first + 1, a_end, it->second + 1, b_end});
          a_end = it->first;
          b_end = it->second;
        }
        parts.push_back({p.a0, a_end, p.b0, b_end});
        return;
      }
    }
    const size_t cells = (p.a1 - p.a0) * (p.b1 - p.b0);
    if (cells <= kTableCells && cells <= budget_) {
      budget_ -= cells;
      return common_subsequence(p);
    }
    // Two sides that share no line are one hunk however they are compared.
    if (shares_a_line(p)) diff_.exact = false;
    whole(p);
  }

  void whole(const Part& p) { diff_.hunks.push_back({p.a0, p.a1, p.b0, p.b1}); }

  // The lines that occur once on each side of the part, the longest run of them in the same order on both.
  std::vector<std::pair<size_t, size_t>> unique_anchors(const Part& p) {
    for (size_t i = p.a0; i < p.a1; ++i) ++count_a_[a_[i]];
    for (size_t j = p.b0; j < p.b1; ++j) {
      ++count_b_[b_[j]];
      at_b_[b_[j]] = j;
    }
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = p.a0; i < p.a1; ++i) {
      const uint32_t id = a_[i];
      if (count_a_[id] == 1 && count_b_[id] == 1) pairs.emplace_back(i, at_b_[id]);
    }
    // The counts must be all zero between calls. Clearing just the ids of this part keeps the cost
    // to its size; at_b_ may stay stale, as it is read only for ids counted in the same call.
    for (size_t i = p.a0; i < p.a1; ++i) count_a_[a_[i]] = 0;
    for (size_t j = p.b0; j < p.b1; ++j) count_b_[b_[j]] = 0;
    return longest_increasing(pairs);
  }

  // Of pairs in increasing first order, the longest run increasing in the second too.
  static std::vector<std::pair<size_t, size_t>> longest_increasing(
      const std::vector<std::pair<size_t, size_t>>& pairs) {
    std::vector<size_t> tails;  // the pair ending the best run of each length
    std::vector<size_t> before(pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
      // For second positions 3, 0, 1, 2 the 0 replaces the 3, then 1 and 2 extend the run, so
      // `before` links back through the last three pairs.
      const auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                       [&](size_t t, size_t second) { return pairs[t].second < second; });
      before[k] = at == tails.begin() ? SIZE_MAX : *std::prev(at);
      if (at == tails.end())
        tails.push_back(k);
      else
        *at = k;
    }
    std::vector<std::pair<size_t, size_t>> run;
    for (size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = before[k])
      run.push_back(pairs[k]);
    std::reverse(run.begin(), run.end());
    return run;
  }

  bool shares_a_line(const Part& p) {
    for (size_t i = p.a0; i < p.a1; ++i) count_a_[a_[i]] = 1;
    bool shared = false;
    for (size_t j = p.b0; j < p.b1 && !shared; ++j) shared = count_a_[b_[j]] != 0;
    for (size_t i = p.a0; i < p.a1; ++i) count_a_[a_[i]] = 0;
    return shared;
  }

  // A longest common subsequence of the part by its table; between what it keeps, hunks.
  void common_subsequence(const Part& p) {
    const size_t n = p.a1 - p.a0, m = p.b1 - p.b0;
    constexpr uint8_t kKeep = 0, kInsert = 1, kDelete = 2;
    std::vector<uint8_t> step(n * m);
    std::vector<uint32_t> below(m + 1, 0), row(m + 1, 0);  // lengths of rows i + 1 and i
    // Filled from the end, so that the walk below can go forward from the first lines.
    for (size_t i = n; i-- > 0;) {
      row[m] = 0;
      for (size_t j = m; j-- > 0;) {
        if (a_[p.a0 + i] == b_[p.b0 + j]) {
          row[j] = below[j + 1] + 1;
          step[i * m + j] = kKeep;
        } else if (row[j + 1] >= below[j]) {
          row[j] = row[j + 1];
          step[i * m + j] = kInsert;
        } else {
          row[j] = below[j];
          step[i * m + j] = kDelete;
        }
      }
      std::swap(row, below);
    }
    size_t i = 0, j = 0;
    std::optional<LineHunk> open;
    const auto close = [&] {
      if (open) diff_.hunks.push_back(*open);
      open.reset();
    };
    while (i < n || j < m) {
      // Once one side is used up the step is forced, and the table is not read outside its bounds.
      const uint8_t s = i == n ? kInsert : j == m ? kDelete : step[i * m + j];
      if (s == kKeep) {
        close();
        ++i, ++j;
        continue;
      }
      if (!open) open = LineHunk{p.a0 + i, p.a0 + i, p.b0 + j, p.b0 + j};
      if (s == kInsert)
        open->to_end = p.b0 + ++j;
      else
        open->from_end = p.a0 + ++i;
    }
    // A hunk reaching the end of the part has no kept line after it to close it.
    close();
  }

  std::span<const uint32_t> a_, b_;
  std::vector<uint32_t> count_a_, count_b_;
  std::vector<size_t> at_b_;
  size_t budget_ = 0;
  LineDiff diff_;
};

}  // namespace

LineDiff diff_lines(std::span<const uint32_t> from, std::span<const uint32_t> to) {
  return Differ(from, to).run();
}

// Needs floor <= begin <= end <= ceiling <= lines.size(). In "xababy" the run [3, 5) moves up 2,
// past b and a, and stops at x.
Slide slide_of(std::span<const uint32_t> lines, size_t begin, size_t end, size_t floor, size_t ceiling) {
  Slide slide;
  // An empty run would compare each line with itself and slide all the way to both bounds.
  if (begin == end) return slide;
  while (begin - slide.up > floor && lines[begin - slide.up - 1] == lines[end - slide.up - 1]) ++slide.up;
  while (end + slide.down < ceiling && lines[begin + slide.down] == lines[end + slide.down]) ++slide.down;
  return slide;
}

}  // namespace kiv::runtime::mutation
