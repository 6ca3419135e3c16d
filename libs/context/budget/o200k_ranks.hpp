// The o200k_base merge ranks: every one of the 199,998 byte sequences that is a token, with its
// rank (which is also its token id), plus what the encoder's merge needs besides: filters that
// answer most misses from the CPU cache and the two halves of each token's last merge.
//
// The process-wide table is a view over read-only data that the build linked into the binary
// (o200k_tables.hpp), so using it costs no start-up work; all threads share it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "context/budget/o200k_tables.hpp"

namespace kiv::context::budget {

class O200kRanks {
 public:
  explicit O200kRanks(const detail::O200kTables& tables) : t_(tables) {}

  // Builds the tables from a canonical rank file ("base64 SP rank LF" per token, in rank order).
  // Returns null when the text is not such a file.
  static std::unique_ptr<O200kRanks> parse(std::string_view rank_file);

  // The rank of a byte sequence, or kNoRank when it is not a token.
  [[gnu::always_inline]] std::uint32_t rank(const unsigned char* bytes, std::size_t size) const {
    if (size == 2) return t_.pair_ranks[bytes[0] << 8 | bytes[1]];
    if (size == 1) return t_.byte_ranks[bytes[0]];
    if (size <= 4) return short_rank(bytes, size);
    return rank(bytes, size, hash(bytes, size));
  }
  // The same with the hash of the bytes already known.
  std::uint32_t rank(const unsigned char* bytes, std::size_t size, std::uint64_t h) const {
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    const std::uint64_t head = detail::head_of(bytes, size);
    for (std::size_t i = h & t_.slot_mask, dist = 0;; i = (i + 1) & t_.slot_mask, ++dist) {
      const detail::RankSlot& s = t_.slots[i];
      if (s.info == detail::kEmptySlot) return kNoRank;
      // Robin Hood order: past an entry nearer its home than this probe, the key cannot follow.
      if (((s.info >> detail::kSlotRankBits) & detail::kSlotMaxDistance) < dist) return kNoRank;
      if (s.tag == tag && s.head == head && (s.info >> 24) == size) {
        const std::uint32_t r = s.info & detail::kSlotRankMask;
        if (size <= 8 || std::memcmp(t_.token_bytes + t_.token_offsets[r] + 8, bytes + 8, size - 8) == 0)
          return r;
      }
    }
  }
  // rank() for lookups that mostly find nothing: those are mostly answered by a filter that stays in
  // the CPU cache.
  [[gnu::always_inline]] std::uint32_t rank_if_token(const unsigned char* bytes, std::size_t size) const {
    if (size <= 4) return rank(bytes, size);
    if (!(quad_of(bytes) & detail::kQuadLonger)) return kNoRank;
    if (!detail::filter_may_hold(t_.token_filter, detail::filter_hash(bytes, size))) return kNoRank;
    return rank(bytes, size, hash(bytes, size));
  }
  // Starts loading the table entry for a hash, for a lookup soon after.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&t_.slots[h & t_.slot_mask]); }

  std::uint32_t rank(std::string_view bytes) const {
    return rank(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  // The lengths at which the bytes [p, p + n) may start with a token, shortest first, into sizes[]
  // (room for n); returns how many. Every token that starts there is among them: the filters
  // only add a few lengths at which rank() then finds nothing. The rank of each length goes into
  // ranks[]: known from the short tables up to four bytes, kNoRank beyond (left to rank(), as the
  // filters may be wrong there).
  [[gnu::always_inline]] std::size_t token_lengths(const unsigned char* p, std::size_t n, std::uint8_t* sizes,
                                                   std::uint32_t* ranks) const {
    // Up to four bytes the short tables answer exactly; beyond, the filters.
    if (n == 0) return 0;
    sizes[0] = 1;  // every byte is a token
    ranks[0] = t_.byte_ranks[p[0]];
    std::size_t maybe = 1;
    if (n == 1) return maybe;
    const unsigned start = p[0] << 8 | p[1];
    if (const std::uint32_t pair = t_.pair_ranks[start]; pair != kNoRank) {
      sizes[maybe] = 2;
      ranks[maybe++] = pair;
    }
    const std::uint16_t node = t_.short_index[start];
    if (node == detail::kNoShortNode || n == 2) return maybe;
    const detail::ShortNode& s = t_.short_nodes[node];
    if (!has_bit(s.prefixes, p[2])) return maybe;
    if (has_bit(s.tokens, p[2])) {
      sizes[maybe] = 3;
      ranks[maybe++] = triple_rank(node, p[2]);
    }
    if (n == 3) return maybe;
    const std::uint32_t quad = quad_in(node, p);
    if ((quad & ~detail::kQuadLonger) != detail::kQuadNoToken) {
      sizes[maybe] = 4;
      ranks[maybe++] = quad & ~detail::kQuadLonger;
    }
    if (!(quad & detail::kQuadLonger)) return maybe;
    std::uint64_t h = detail::kFilterSeed;
    for (std::size_t k = 0; k < 4; ++k) h = detail::filter_hash_step(h, p[k]);
    for (std::size_t k = 4; k < n; ++k) {
      h = detail::filter_hash_step(h, p[k]);
      const std::uint64_t key = detail::filter_key(h);
      if (!detail::filter_may_hold(t_.prefix_filter, key)) break;
      if (detail::filter_may_hold(t_.token_filter, key)) {
        sizes[maybe] = static_cast<std::uint8_t>(k + 1);
        ranks[maybe++] = kNoRank;
      }
    }
    return maybe;
  }
  // The halves that the last merge of token r joined when its bytes are merged alone (see
  // detail::pack_split); detail::kNoSplit for a single byte.
  std::uint64_t split(std::uint32_t r) const { return t_.splits[r]; }
  // The same for token r with its bytes at hand: those of two and three bytes are worked out from
  // the byte and pair ranks, which stay in the CPU cache, instead of read from the split table.
  std::uint64_t split(std::uint32_t r, const unsigned char* bytes, std::size_t size) const {
    if (size == 2) return detail::pack_split(t_.byte_ranks[bytes[0]], t_.byte_ranks[bytes[1]], 1);
    if (size == 3) {
      // The lower pair merges first (the left one between equal ranks); the last merge joins it
      // with the remaining byte.
      const std::uint32_t front = t_.pair_ranks[bytes[0] << 8 | bytes[1]];
      const std::uint32_t back = t_.pair_ranks[bytes[1] << 8 | bytes[2]];
      if (front <= back) return detail::pack_split(front, t_.byte_ranks[bytes[2]], 2);
      return detail::pack_split(t_.byte_ranks[bytes[0]], back, 1);
    }
    return split(r);
  }
  void prefetch_split(std::uint32_t r) const { __builtin_prefetch(&t_.splits[r]); }

  std::size_t size() const { return t_.count; }
  std::string_view token(std::uint32_t rank) const {
    return {reinterpret_cast<const char*>(t_.token_bytes + t_.token_offsets[rank]), token_size(rank)};
  }
  std::size_t token_size(std::uint32_t rank) const {
    return t_.token_offsets[rank + 1] - t_.token_offsets[rank];
  }
  // Bytes held by the tables, for the memory report.
  std::size_t memory_bytes() const;

  const detail::O200kTables& tables() const { return t_; }

  // Hash of a byte sequence as the table uses it.
  static std::uint64_t hash(const unsigned char* p, std::size_t n) { return detail::hash_bytes(p, n); }

 private:
  [[gnu::always_inline]] static bool has_bit(const std::uint64_t* bits, unsigned b) {
    return (bits[b >> 6] >> (b & 63) & 1) != 0;
  }
  // std::popcount is a library call without the popcnt instruction, which baseline x86-64 lacks;
  // this stays inline.
  [[gnu::always_inline]] static std::uint32_t bits_set(std::uint64_t v) {
    v -= v >> 1 & 0x5555555555555555ull;
    v = (v & 0x3333333333333333ull) + (v >> 2 & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::uint32_t>((v * 0x0101010101010101ull) >> 56);
  }

  // rank() of three or four bytes, from the short tables.
  [[gnu::always_inline]] std::uint32_t short_rank(const unsigned char* bytes, std::size_t size) const {
    const std::uint16_t node = t_.short_index[bytes[0] << 8 | bytes[1]];
    if (node == detail::kNoShortNode) return kNoRank;
    const detail::ShortNode& s = t_.short_nodes[node];
    const unsigned third = bytes[2];
    if (size == 3) return has_bit(s.tokens, third) ? triple_rank(node, third) : kNoRank;
    if (!has_bit(s.prefixes, third)) return kNoRank;
    const std::uint32_t r = quad_in(node, bytes) & ~detail::kQuadLonger;
    return r == detail::kQuadNoToken ? kNoRank : r;
  }

  // The rank of the three-byte token in group node whose third byte is `third`.
  [[gnu::always_inline]] std::uint32_t triple_rank(std::uint16_t node, unsigned third) const {
    const detail::ShortNode& s = t_.short_nodes[node];
    std::uint32_t before = bits_set(s.tokens[third >> 6] & ((std::uint64_t{1} << (third & 63)) - 1));
    for (unsigned w = 0; w < third >> 6; ++w) before += bits_set(s.tokens[w]);
    return t_.triple_ranks[t_.short_starts[node].triples + before];
  }

  // The quad_ranks entry of the first four bytes, in the group of their first two; kQuadNoToken
  // (without kQuadLonger) when no token begins with them.
  std::uint32_t quad_in(std::uint16_t node, const unsigned char* bytes) const {
    const auto key = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    const std::uint16_t* keys = t_.quad_keys;
    const std::uint32_t from = t_.short_starts[node].quads;
    std::uint32_t lo = from, len = t_.short_starts[node + 1].quads - from;
    while (len > 1) {
      const std::uint32_t half = len / 2;
      lo = keys[lo + half - 1] < key ? lo + half : lo;
      len -= half;
    }
    return len == 1 && keys[lo] == key ? t_.quad_ranks[lo] : detail::kQuadNoToken;
  }
  std::uint32_t quad_of(const unsigned char* bytes) const {
    const std::uint16_t node = t_.short_index[bytes[0] << 8 | bytes[1]];
    if (node == detail::kNoShortNode || !has_bit(t_.short_nodes[node].prefixes, bytes[2]))
      return detail::kQuadNoToken;
    return quad_in(node, bytes);
  }

  detail::O200kTables t_;
  std::shared_ptr<const void> owned_;  // the arrays of a parsed table; none for the linked-in one
};

// The process-wide table: the one linked into the binary.
const O200kRanks& o200k_ranks();
// Maps the pages of the process-wide tables that counting reads all over, once per process; for
// counters that have seen enough text to touch most of them anyway.
void map_counting_tables();

}  // namespace kiv::context::budget
