#include "context/budget/token_count.hpp"

#include <algorithm>
#include <queue>

#include "context/budget/o200k_ranks.hpp"
#include "context/budget/o200k_splitter.hpp"

namespace kiv::context::budget {

namespace {

// Pieces up to this many bytes merge with a linear scan for the lowest pair; longer ones use a
// heap, so a long run of one character class stays O(n log n).
constexpr std::size_t kShortPiece = 96;

// Merges the bytes of one piece: repeatedly join the adjacent pair whose joined bytes have the
// lowest rank (the leftmost one among equal ranks) until no joined pair is a token. Calls
// emit(start, end) for every resulting token, in order.
template <class Emit>
void merge_short(const O200kRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  // starts[i] is where part i begins; pair[i] is the rank of parts i and i+1 joined.
  std::uint32_t starts[kShortPiece + 1];
  std::uint32_t pair[kShortPiece + 1];
  std::size_t parts = n;
  for (std::size_t i = 0; i <= n; ++i) starts[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = ranks.rank(p + i, 2);
  auto joined = [&](std::size_t i) {  // rank of parts i and i+1 joined, when part i+1 exists
    return i + 2 <= parts ? ranks.rank(p + starts[i], starts[i + 2] - starts[i]) : kNoRank;
  };
  while (parts > 1) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts; ++i) {
      if (pair[i] < best) {
        best = pair[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    // Drop the boundary between parts at and at+1.
    std::copy(starts + at + 2, starts + parts + 1, starts + at + 1);
    std::copy(pair + at + 2, pair + parts, pair + at + 1);
    --parts;
    pair[at] = joined(at);
    if (at > 0) pair[at - 1] = joined(at - 1);
  }
  for (std::size_t i = 0; i < parts; ++i) emit(starts[i], starts[i + 1]);
}

template <class Emit>
void merge_long(const O200kRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  struct Part {
    std::uint32_t start;
    std::uint32_t next;  // index of the next live part (n at the end)
    std::uint32_t prev;
    std::uint32_t pair;  // rank of this part joined with the next, or kNoRank
  };
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t start;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  std::vector<Part> parts(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    parts[i] = Part{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1),
                    static_cast<std::uint32_t>(i - 1), kNoRank};
  }
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
  std::vector<bool> gone(n + 1, false);
  auto rejoin = [&](std::uint32_t i) {
    const std::uint32_t next = parts[i].next;
    if (next >= n) {
      parts[i].pair = kNoRank;
      return;
    }
    const std::uint32_t end = parts[next].next;  // the sentinel part n starts at n
    parts[i].pair = ranks.rank(p + i, end - i);
    if (parts[i].pair != kNoRank) heap.push({parts[i].pair, i});
  };
  // Part indices equal their start offsets, which keeps the heap's tie-break the leftmost pair.
  for (std::uint32_t i = 0; i + 1 < n; ++i) rejoin(i);
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    if (gone[c.start] || parts[c.start].pair != c.rank) continue;  // stale entry
    const std::uint32_t right = parts[c.start].next;
    gone[right] = true;
    parts[c.start].next = parts[right].next;
    parts[parts[right].next].prev = c.start;
    rejoin(c.start);
    if (c.start > 0) rejoin(parts[c.start].prev);
  }
  for (std::uint32_t i = 0; i < n; i = parts[i].next) emit(i, parts[i].next);
}

template <class Emit>
void encode_piece(const O200kRanks& ranks, std::string_view piece, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  if (n <= kShortPiece) {
    merge_short(ranks, p, n, emit);
  } else {
    merge_long(ranks, p, n, emit);
  }
}

}  // namespace

std::uint64_t count_tokens(std::string_view text) {
  const O200kRanks& ranks = o200k_ranks();
  O200kSplitter splitter(text);
  std::uint64_t count = 0;
  std::string_view piece;
  while (splitter.next(piece)) {
    if (piece.size() == 1 || ranks.rank(piece) != kNoRank) {
      ++count;
      continue;
    }
    encode_piece(ranks, piece, [&](std::size_t, std::size_t) { ++count; });
  }
  return count;
}

std::vector<std::uint32_t> encode_ordinary(std::string_view text) {
  const O200kRanks& ranks = o200k_ranks();
  O200kSplitter splitter(text);
  std::vector<std::uint32_t> ids;
  std::string_view piece;
  while (splitter.next(piece)) {
    if (const std::uint32_t whole = ranks.rank(piece); whole != kNoRank) {
      ids.push_back(whole);
      continue;
    }
    encode_piece(ranks, piece,
                 [&](std::size_t start, std::size_t end) { ids.push_back(ranks.rank(piece.substr(start, end - start))); });
  }
  return ids;
}

}  // namespace kiv::context::budget
