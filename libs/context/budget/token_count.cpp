#include "context/budget/token_count.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "context/budget/o200k_ranks.hpp"
#include "context/budget/o200k_splitter.hpp"
#include "core/bounded_memo.hpp"

namespace kiv::context::budget {

namespace {

// Pieces up to this many bytes merge with a linear scan for the lowest pair; longer ones in linear
// time (merge_long).
constexpr std::size_t kShortPiece = 32;
// No token is longer than this many bytes (the longest in o200k_base has 128).
constexpr std::size_t kLongestToken = detail::kMaxTokenBytes;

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

// True when the merge of the bytes of token `left` followed by those of token `right` (which starts
// at q in the text) ends as exactly these two tokens, i.e. no merge ever joins bytes across q.
//
// Both tokens come out of merging their own bytes, each merge after those of its halves. Merges
// on either side run in rank order (the left one first between equal ranks), and the only pair
// across q joins the last part on the left (a node on the right edge of the left token's merge
// tree) with the first on the right (a node on the left edge of the right one's). So the walk
// undoes the later of the two edge merges at each step: while the parts across q are (a, b), a
// merge of their bytes would come first unless the merge that ended that state ranks below it
// (or equal, when that merge was on the left and so further left).
bool merges_apart(const O200kRanks& ranks, std::uint32_t left, std::size_t left_n, std::uint32_t right,
                  std::size_t right_n, const unsigned char* q) {
  if (left_n + right_n <= kLongestToken && ranks.rank_if_token(q - left_n, left_n + right_n) != kNoRank)
    return false;
  for (;;) {
    if (left_n > 1 && (right_n == 1 || left > right)) {
      const std::uint32_t ended_by = left;
      const std::uint64_t halves = ranks.split(left, q - left_n, left_n);
      left = detail::split_right(halves);
      left_n -= detail::split_left_size(halves);
      if (left_n + right_n > kLongestToken) continue;
      if (ranks.rank_if_token(q - left_n, left_n + right_n) < ended_by) return false;
    } else if (right_n > 1) {
      const std::uint32_t ended_by = right;
      const std::uint64_t halves = ranks.split(right, q, right_n);
      right = detail::split_left(halves);
      right_n = detail::split_left_size(halves);
      if (left_n + right_n > kLongestToken) continue;
      const std::uint32_t across = ranks.rank_if_token(q - left_n, left_n + right_n);
      if (across != kNoRank && across <= ended_by) return false;
    } else {
      return true;
    }
  }
}

// The same walk for a left token of L bytes and a right one of R bytes, both at most three, once
// the two whole tokens are known not to merge: these are most of the pairs in text that merges
// into short tokens. The sizes of the parts are known at each step, so every lookup goes straight
// to its table instead of choosing one by the size; three-byte tokens are taken apart as
// O200kRanks::split does, from the byte and pair ranks.
template <std::size_t L, std::size_t R>
[[gnu::always_inline]] inline bool short_parts_apart(const O200kRanks& ranks, std::uint32_t left,
                                                     std::uint32_t right, const unsigned char* q) {
  if constexpr (L == 1 && R == 1) {
    return true;
  } else {
    bool undo_left;
    if constexpr (L == 1) {
      undo_left = false;
    } else if constexpr (R == 1) {
      undo_left = true;
    } else {
      undo_left = left > right;
    }
    if constexpr (L > 1) {
      if (undo_left) {
        const std::uint32_t ended_by = left;
        // The left part loses its first half; what stays ends at q.
        if constexpr (L == 3) {
          if (ranks.rank(q - 3, 2) > ranks.rank(q - 2, 2)) {
            const std::uint32_t rest = ranks.rank(q - 2, 2);
            if (ranks.rank_if_token(q - 2, 2 + R) < ended_by) return false;
            return short_parts_apart<2, R>(ranks, rest, right, q);
          }
        }
        if (ranks.rank_if_token(q - 1, 1 + R) < ended_by) return false;
        return short_parts_apart<1, R>(ranks, ranks.rank(q - 1, 1), right, q);
      }
    }
    if constexpr (R > 1) {
      const std::uint32_t ended_by = right;
      // The right part keeps its first half, which starts at q.
      if constexpr (R == 3) {
        if (ranks.rank(q, 2) <= ranks.rank(q + 1, 2)) {
          const std::uint32_t rest = ranks.rank(q, 2);
          if (ranks.rank_if_token(q - L, L + 2) <= ended_by) return false;
          return short_parts_apart<L, 2>(ranks, left, rest, q);
        }
      }
      if (ranks.rank_if_token(q - L, L + 1) <= ended_by) return false;
      return short_parts_apart<L, 1>(ranks, left, ranks.rank(q, 1), q);
    }
    return true;  // not reached: one side has two or more bytes
  }
}

template <std::size_t L, std::size_t R>
bool short_tokens_apart(const O200kRanks& ranks, std::uint32_t left, std::uint32_t right,
                        const unsigned char* q) {
  if (ranks.rank_if_token(q - L, L + R) != kNoRank) return false;
  return short_parts_apart<L, R>(ranks, left, right, q);
}

// merges_apart, with the pairs of short tokens taken by the walks made for their sizes.
bool tokens_apart(const O200kRanks& ranks, std::uint32_t left, std::size_t left_n, std::uint32_t right,
                  std::size_t right_n, const unsigned char* q) {
  using ShortCheck = bool (*)(const O200kRanks&, std::uint32_t, std::uint32_t, const unsigned char*);
  static constexpr ShortCheck kShortChecks[3][3] = {
      {&short_tokens_apart<1, 1>, &short_tokens_apart<1, 2>, &short_tokens_apart<1, 3>},
      {&short_tokens_apart<2, 1>, &short_tokens_apart<2, 2>, &short_tokens_apart<2, 3>},
      {&short_tokens_apart<3, 1>, &short_tokens_apart<3, 2>, &short_tokens_apart<3, 3>},
  };
  if (left_n > 3 || right_n > 3) return merges_apart(ranks, left, left_n, right, right_n, q);
  return kShortChecks[left_n - 1][right_n - 1](ranks, left, right, q);
}

// merges_apart depends on the two tokens only; long pieces ask about the same pairs again and
// again, so the answers of one piece are kept in a small memo.
class MergesApartMemo {
 public:
  explicit MergesApartMemo(std::size_t piece_size)
      : memo_(std::clamp<std::size_t>(piece_size / 8 + 1, 64, 1 << 12)) {}

  bool operator()(const O200kRanks& ranks, std::uint32_t left, std::size_t left_n, std::uint32_t right,
                  std::size_t right_n, const unsigned char* q) {
    return memo_.get(std::uint64_t{left} << 32 | right,
                     [&] { return tokens_apart(ranks, left, left_n, right, right_n, q); });
  }

 private:
  static constexpr std::uint64_t kNoPair = ~std::uint64_t{0};  // no pair of ranks has this key
  core::BoundedMemo<std::uint64_t, bool, kNoPair> memo_;
};

// Merges a long piece in time linear in its length, whatever it repeats. A sequence of tokens is
// the piece's merge exactly when every two neighbours merge apart (merges_apart): so take the
// longest token at each position, falling back to shorter ones that start there and, when none
// fits, back to the previous token. The tokens before a position are the same whichever way it
// is reached, so a position found to lead nowhere is marked and never tried again.
template <class Emit>
void merge_long(const O200kRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  // A placed token: its rank and, above it, its size.
  constexpr unsigned kSizeShift = detail::kSlotRankBits;
  static_assert(detail::kSlotRankBits + 8 <= 32 && kLongestToken <= 255);
  std::vector<std::uint32_t> tokens;
  tokens.reserve(n / 2 + 8);
  std::vector<std::uint64_t> dead(n / 64 + 1, 0);
  MergesApartMemo apart(n);
  // The lengths still to try at pos, shortest first: they are taken from the end, longest first.
  std::uint8_t lengths[kLongestToken];
  std::uint32_t length_ranks[kLongestToken];  // kNoRank: still to look up
  std::size_t left = ranks.token_lengths(p, std::min(n, kLongestToken), lengths, length_ranks);
  std::size_t pos = 0;
  while (pos < n) {
    bool placed = false;
    while (left != 0) {
      const std::size_t size = lengths[--left];
      const std::size_t end = pos + size;
      if ((dead[end >> 6] >> (end & 63)) & 1) continue;
      const std::uint32_t token =
          length_ranks[left] != kNoRank ? length_ranks[left] : ranks.rank(p + pos, size);
      if (token == kNoRank) continue;
      if (!tokens.empty() && !apart(ranks, tokens.back() & detail::kSlotRankMask, tokens.back() >> kSizeShift,
                                    token, size, p + pos))
        continue;
      tokens.push_back(token | static_cast<std::uint32_t>(size) << kSizeShift);
      // The next check walks its right edge; shorter tokens are taken apart from their bytes.
      if (size > 3) ranks.prefetch_split(token);
      pos = end;
      if (pos < n)
        left = ranks.token_lengths(p + pos, std::min(n - pos, kLongestToken), lengths, length_ranks);
      placed = true;
      break;
    }
    if (placed) continue;
    // Nothing fits here after the previous token: give that one up too, and go on with the
    // tokens shorter than it at its start.
    if (tokens.empty()) {
      // Some token always fits first, so only tables broken past the build's checks get here.
      std::fputs("kiv: the o200k_base tables cannot encode a piece\n", stderr);
      std::abort();
    }
    dead[pos >> 6] |= std::uint64_t{1} << (pos & 63);
    const std::size_t last_size = tokens.back() >> kSizeShift;
    tokens.pop_back();
    pos -= last_size;
    left = ranks.token_lengths(p + pos, last_size - 1, lengths, length_ranks);
  }
  std::size_t start = 0;
  for (const std::uint32_t t : tokens) {
    const std::size_t size = t >> kSizeShift;
    emit(start, start + size);
    start += size;
  }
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

// Both caches of one thread, in one block of fresh zero pages. Pieces land in the piece cache at
// places set by their hashes, so a process that counts a few thousand pieces has touched most of
// its pages soon after starting; a page fault each costs far more than the counting between them.
// The block is therefore aligned and sized for one huge page, which the kernel then faults in at
// once where it can; elsewhere only the pages touched are ever backed, as with any zero memory.
struct CountingCaches {
  static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
  // Bytes counted by a thread before the rank tables are mapped whole (map_counting_tables).
  static constexpr std::size_t kMapTablesAfter = 16 * 1024;
  PieceCache pieces;  // all zero is empty: never constructed, the fresh pages are its state
  LongPieceCache longs;
  std::size_t counted_bytes;  // until the tables are mapped
  bool tables_mapped;
};
static_assert(sizeof(CountingCaches) <= CountingCaches::kBlockBytes);
static_assert(std::is_trivially_copyable_v<PieceCache>);

void release_counting_caches(CountingCaches* caches) {
  caches->longs.~LongPieceCache();
  ::munmap(caches, CountingCaches::kBlockBytes);
}

CountingCaches* map_counting_caches() {
  constexpr std::size_t kBlock = CountingCaches::kBlockBytes;
  // Twice the size, so that an aligned block lies within; the rest goes back at once.
  void* mapped = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kBlock - 1) & ~(kBlock - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t end = start + 2 * kBlock; end > aligned + kBlock)
    ::munmap(reinterpret_cast<void*>(aligned + kBlock), end - aligned - kBlock);
  auto* block = reinterpret_cast<void*>(aligned);
  (void)::madvise(block, kBlock, MADV_HUGEPAGE);  // a hint: without it the block works the same
  auto* caches = static_cast<CountingCaches*>(block);
  new (&caches->longs) LongPieceCache();
  caches->counted_bytes = 0;
  caches->tables_mapped = false;
  return caches;
}

CountingCaches& counting_caches() {
  struct Release {
    void operator()(CountingCaches* c) const { release_counting_caches(c); }
  };
  thread_local std::unique_ptr<CountingCaches, Release> caches;
  if (!caches) caches.reset(map_counting_caches());
  return *caches;
}

std::uint64_t count_piece(const O200kRanks& ranks, const unsigned char* p, std::size_t n, std::uint64_t h) {
  if (ranks.rank(p, n, h) != kNoRank) return 1;
  std::uint64_t count = 0;
  encode_piece(ranks, std::string_view(reinterpret_cast<const char*>(p), n),
               [&](std::size_t, std::size_t) { ++count; });
  return count;
}

template <bool kCached>
std::uint64_t count_tokens_with(std::string_view text) {
  const O200kRanks& ranks = o200k_ranks();
  CountingCaches* caches = kCached ? &counting_caches() : nullptr;
  if (kCached && !caches->tables_mapped) {
    caches->counted_bytes += text.size();
    if (caches->counted_bytes >= CountingCaches::kMapTablesAfter) {
      map_counting_tables();
      caches->tables_mapped = true;
    }
  }
  PieceCache* cache = kCached ? &caches->pieces : nullptr;
  LongPieceCache* long_cache = kCached ? &caches->longs : nullptr;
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
      const std::uint64_t h =
          O200kRanks::hash(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      if (kCached && piece.size() <= PieceCache::kMaxPiece)
        __builtin_prefetch(&cache->entries[h & (PieceCache::kEntries - 1)]);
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

std::uint64_t count_tokens(std::string_view text) {
  return count_tokens_with<true>(text);
}

namespace detail {
std::uint64_t count_tokens_uncached(std::string_view text) {
  return count_tokens_with<false>(text);
}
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
    encode_piece(ranks, piece, [&](std::size_t start, std::size_t end) {
      ids.push_back(ranks.rank(piece.substr(start, end - start)));
    });
  }
  return ids;
}

}  // namespace kiv::context::budget
