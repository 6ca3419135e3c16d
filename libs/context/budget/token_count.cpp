#include "context/budget/token_count.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
    // Both new pairs are looked up at once, so that their table misses overlap.
    const bool right = at + 2 <= parts;
    const bool left = at > 0;
    const unsigned char* right_p = p + starts[at];
    const std::size_t right_n = right ? starts[at + 2] - starts[at] : 0;
    const unsigned char* left_p = left ? p + starts[at - 1] : p;
    const std::size_t left_n = left ? starts[at + 1] - starts[at - 1] : 0;
    const std::uint64_t right_h = right ? O200kRanks::hash(right_p, right_n) : 0;
    const std::uint64_t left_h = left ? O200kRanks::hash(left_p, left_n) : 0;
    if (right) ranks.prefetch(right_h);
    if (left) ranks.prefetch(left_h);
    pair[at] = right ? ranks.rank(right_p, right_n, right_h) : kNoRank;
    if (left) pair[at - 1] = ranks.rank(left_p, left_n, left_h);
  }
  for (std::size_t i = 0; i < parts; ++i) emit(starts[i], starts[i + 1]);
}

template <class Emit>
void merge_long(const O200kRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  // The pairs sit at the leaves of a tournament tree (leaf i is the pair of the part starting at
  // offset i) as the pair's rank above its start: the root, the least key, is then the pair the
  // plain algorithm merges next (lowest rank, then leftmost). Every merge updates three leaves,
  // each in at most log n steps, with no stale entries to skip.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const std::size_t leaves = std::bit_ceil(n);
  std::vector<std::uint64_t> tree(2 * leaves, kNone);
  std::vector<std::uint32_t> next(n + 1);
  std::vector<std::uint32_t> prev(n + 1);
  auto key = [](std::uint32_t rank, std::uint32_t start) {
    return rank == kNoRank ? kNone : std::uint64_t{rank} << 32 | start;
  };
  auto set = [&](std::size_t i, std::uint64_t k) {
    i += leaves;
    tree[i] = k;
    for (i >>= 1; i != 0; i >>= 1) {
      const std::uint64_t m = std::min(tree[2 * i], tree[2 * i + 1]);
      if (tree[i] == m) break;  // nothing above changes
      tree[i] = m;
    }
  };
  for (std::uint32_t i = 0; i <= n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) tree[leaves + i] = key(ranks.rank(p + i, 2), i);
  for (std::size_t i = leaves - 1; i != 0; --i) tree[i] = std::min(tree[2 * i], tree[2 * i + 1]);
  // The pair of the part at i with the one after it, when both exist and could be a token.
  auto pair_key = [&](std::uint32_t i) {
    const std::uint32_t right = next[i];
    if (right >= n) return kNone;
    const std::uint32_t end = next[right];
    return end - i <= kLongestToken ? key(ranks.rank(p + i, end - i), i) : kNone;
  };
  while (tree[1] != kNone) {
    const auto start = static_cast<std::uint32_t>(tree[1]);
    const std::uint32_t right = next[start];
    next[start] = next[right];
    prev[next[right]] = start;
    set(right, kNone);
    set(start, pair_key(start));
    if (start > 0) set(prev[start], pair_key(prev[start]));
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) emit(i, next[i]);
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

template <bool kCached>
std::uint64_t count_tokens_with(std::string_view text) {
  const O200kRanks& ranks = o200k_ranks();
  PieceCache* cache = kCached ? &piece_cache() : nullptr;
  LongPieceCache* long_cache = kCached ? &long_piece_cache() : nullptr;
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
      if (kCached && piece.size() <= PieceCache::kMaxPiece) __builtin_prefetch(&cache->entries[h & (PieceCache::kEntries - 1)]);
      ranks.prefetch(h);
      hashes[batch++] = h;
    }
    if (batch == 0) break;
    for (std::size_t k = 0; k < batch; ++k) {
      const std::string_view piece = pieces[k];
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      const std::size_t n = piece.size();
      const std::uint64_t h = hashes[k];
      if constexpr (!kCached) {
        count += count_piece(ranks, p, n, h);
        continue;
      }
      if (n > PieceCache::kMaxPiece) {
        if (n > LongPieceCache::kMaxPiece) {
          count += count_piece(ranks, p, n, h);
          continue;
        }
        LongPieceCache::Entry& e = long_cache->entries[h & (LongPieceCache::kEntries - 1)];
        if (e.hash != h || e.bytes != piece) {
          e.hash = h;
          e.bytes.assign(piece);
          e.count = count_piece(ranks, p, n, h);
        }
        count += e.count;
        continue;
      }
      PieceCache::Entry& e = cache->entries[h & (PieceCache::kEntries - 1)];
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

}  // namespace

std::uint64_t count_tokens(std::string_view text) { return count_tokens_with<true>(text); }

namespace detail {
std::uint64_t count_tokens_uncached(std::string_view text) { return count_tokens_with<false>(text); }
}  // namespace detail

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
