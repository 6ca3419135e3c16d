#include "context/budget/token_count.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "context/budget/o200k_ranks.hpp"
#include "context/budget/o200k_splitter.hpp"

namespace kiv::context::budget {

namespace {

// Pieces up to this many bytes merge with a linear scan for the lowest pair; longer ones use a
// heap, so a long run of one character class stays O(n log n).
constexpr std::size_t kShortPiece = 32;
// No token is longer than this many bytes (the longest in o200k_base has 128).
constexpr std::size_t kLongestToken = 128;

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
  // Part indices equal their start offsets; part n is a sentinel that starts at n.
  struct Part {
    std::uint32_t next;
    std::uint32_t prev;
    std::uint32_t pair;  // rank of this part joined with the next, or kNoRank
    bool gone;
  };
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t start;
    // Lowest rank first, then the leftmost pair, as the plain algorithm picks them.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  std::vector<Part> parts(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    parts[i] = Part{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i - 1), kNoRank, false};
  }
  std::vector<Candidate> heap;
  heap.reserve(n);
  auto rejoin = [&](std::uint32_t i) {
    const std::uint32_t next = parts[i].next;
    const std::uint32_t end = next < n ? parts[next].next : 0;
    parts[i].pair = next < n && end - i <= kLongestToken ? ranks.rank(p + i, end - i) : kNoRank;
    if (parts[i].pair != kNoRank) {
      heap.push_back({parts[i].pair, i});
      std::push_heap(heap.begin(), heap.end(), std::greater<Candidate>());
    }
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    parts[i].pair = ranks.rank(p + i, 2);
    if (parts[i].pair != kNoRank) heap.push_back({parts[i].pair, i});
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<Candidate>());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<Candidate>());
    const Candidate c = heap.back();
    heap.pop_back();
    Part& left = parts[c.start];
    if (left.gone || left.pair != c.rank) continue;  // stale entry
    const std::uint32_t right = left.next;
    parts[right].gone = true;
    left.next = parts[right].next;
    parts[left.next].prev = c.start;
    rejoin(c.start);
    if (c.start > 0) rejoin(left.prev);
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

// Counts of recently seen short pieces, per thread: words repeat, and a hit here stays in the
// CPU cache where the rank table would not.
struct PieceCache {
  static constexpr std::size_t kEntries = 16384;  // 512 KiB per counting thread
  static constexpr std::size_t kMaxPiece = 19;
  struct Entry {
    std::uint64_t hash;
    std::uint32_t count;
    std::uint8_t size;  // 0 while empty
    unsigned char bytes[kMaxPiece];
  };
  Entry entries[kEntries] = {};
};

// Longer pieces (runs of spaces, indentation, long words) are rarer but cost much more to merge.
struct LongPieceCache {
  static constexpr std::size_t kEntries = 1024;  // at most 1 MiB of piece bytes per counting thread
  static constexpr std::size_t kMaxPiece = 1024;
  struct Entry {
    std::uint64_t hash = 0;
    std::uint64_t count = 0;
    std::string bytes;
  };
  Entry entries[kEntries];
};

LongPieceCache& long_piece_cache() {
  thread_local std::unique_ptr<LongPieceCache> cache;
  if (!cache) cache = std::make_unique<LongPieceCache>();
  return *cache;
}

PieceCache& piece_cache() {
  thread_local std::unique_ptr<PieceCache> cache;
  if (!cache) cache = std::make_unique<PieceCache>();
  return *cache;
}

std::uint64_t count_piece(const O200kRanks& ranks, const unsigned char* p, std::size_t n, std::uint64_t h) {
  if (ranks.rank(p, n, h) != kNoRank) return 1;
  std::uint64_t count = 0;
  encode_piece(ranks, std::string_view(reinterpret_cast<const char*>(p), n), [&](std::size_t, std::size_t) { ++count; });
  return count;
}

}  // namespace

std::uint64_t count_tokens(std::string_view text) {
  const O200kRanks& ranks = o200k_ranks();
  PieceCache& cache = piece_cache();
  LongPieceCache& long_cache = long_piece_cache();
  O200kSplitter splitter(text);
  std::uint64_t count = 0;

  // Pieces go in small batches: hashing a batch first and prefetching its cache and table entries
  // overlaps the memory latency that otherwise dominates.
  constexpr std::size_t kBatch = 16;
  std::string_view pieces[kBatch];
  std::uint64_t hashes[kBatch];
  for (;;) {
    std::size_t batch = 0;
    while (batch < kBatch && splitter.next(pieces[batch])) {
      const std::string_view piece = pieces[batch];
      if (piece.size() <= 2) {  // every single byte is a token
        count += piece.size() == 1 || ranks.rank(piece) != kNoRank ? 1 : 2;
        continue;
      }
      const std::uint64_t h = O200kRanks::hash(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      if (piece.size() <= PieceCache::kMaxPiece) __builtin_prefetch(&cache.entries[h & (PieceCache::kEntries - 1)]);
      ranks.prefetch(h);
      hashes[batch++] = h;
    }
    if (batch == 0) break;
    for (std::size_t k = 0; k < batch; ++k) {
      const std::string_view piece = pieces[k];
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      const std::size_t n = piece.size();
      const std::uint64_t h = hashes[k];
      if (n > PieceCache::kMaxPiece) {
        if (n > LongPieceCache::kMaxPiece) {
          count += count_piece(ranks, p, n, h);
          continue;
        }
        LongPieceCache::Entry& e = long_cache.entries[h & (LongPieceCache::kEntries - 1)];
        if (e.hash != h || e.bytes != piece) {
          e.hash = h;
          e.bytes.assign(piece);
          e.count = count_piece(ranks, p, n, h);
        }
        count += e.count;
        continue;
      }
      PieceCache::Entry& e = cache.entries[h & (PieceCache::kEntries - 1)];
      if (e.hash == h && e.size == n && std::memcmp(e.bytes, p, n) == 0) {
        count += e.count;
        continue;
      }
      const std::uint64_t c = count_piece(ranks, p, n, h);
      e.hash = h;
      e.size = static_cast<std::uint8_t>(n);
      e.count = static_cast<std::uint32_t>(c);
      std::memcpy(e.bytes, p, n);
      count += c;
    }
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
