// The lookup structures of the o200k_base encoder, as plain arrays.
//
// The build tool computes them once from the pinned rank file and the character class runs and
// links them into the binary as read-only data, so a process only maps them: no parsing, no heap,
// and the pages are shared between processes and touched only as used. The same builder
// (o200k_table_builder.hpp) also makes them at run time from any rank file, for tests.
//
// Every array is little-endian and trivially copyable, so the build tool writes them byte for byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiv::context::budget {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

namespace detail {

// One entry of the rank hash table. Most tokens are at most 8 bytes and compare without touching
// the token bytes. Built with Robin Hood insertion, so a lookup stops as soon as it passes the
// place where its key would have been.
struct RankSlot {
  std::uint64_t head;  // the first 8 bytes, zero-padded
  std::uint32_t tag;   // high half of the hash
  std::uint32_t info;  // rank (bits 0-17), distance from the home slot (18-23), byte length (24-31)
};
static_assert(sizeof(RankSlot) == 16);

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSlotRankBits = 18;
inline constexpr std::uint32_t kSlotRankMask = (1u << kSlotRankBits) - 1;
inline constexpr std::uint32_t kSlotMaxDistance = 63;
// Tokens are at most this long (the longest in o200k_base has 128 bytes).
inline constexpr std::size_t kMaxTokenBytes = 255;

// Hash of a byte sequence as the rank table uses it.
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t h = n * k2;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = std::rotl((h ^ v) * k1, 29);
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = std::rotl((h ^ v) * k1, 29);
  }
  h ^= h >> 31;
  h *= k2;
  h ^= h >> 29;
  return h;
}

inline std::uint64_t head_of(const unsigned char* bytes, std::size_t size) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes, size < 8 ? size : 8);
  return v;
}

inline constexpr std::uint64_t kNoSplit = ~std::uint64_t{0};
inline std::uint64_t pack_split(std::uint32_t left, std::uint32_t right, std::size_t left_size) {
  return std::uint64_t{left} | std::uint64_t{right} << kSlotRankBits |
         std::uint64_t{left_size} << (2 * kSlotRankBits);
}
inline std::uint32_t split_left(std::uint64_t split) {
  return static_cast<std::uint32_t>(split) & kSlotRankMask;
}
inline std::uint32_t split_right(std::uint64_t split) {
  return static_cast<std::uint32_t>(split >> kSlotRankBits) & kSlotRankMask;
}
inline std::size_t split_left_size(std::uint64_t split) {
  return static_cast<std::size_t>(split >> (2 * kSlotRankBits));
}

// Two blocked Bloom filters, one cache line per key and small enough to stay in the CPU cache:
// one holds every token, so most lookups of byte sequences that are no token never touch the rank
// table; the other holds every prefix of a token, which bounds the tokens that can start at a
// position. Keys are hashed a byte at a time (filter_hash_step), so all prefixes of a text hash in
// one pass.
inline constexpr std::uint32_t kFilterBlocks = 1u << 12;  // of 512 bits: 256 KiB a filter
inline constexpr int kFilterBits = 5;                     // bits set per key
inline constexpr std::uint64_t kFilterSeed = 0xCBF29CE484222325ull;
inline std::uint64_t filter_hash_step(std::uint64_t h, unsigned char b) {
  return (h ^ b) * 0x100000001B3ull;
}
inline std::uint64_t filter_key(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}
inline std::uint64_t filter_hash(const unsigned char* p, std::size_t n) {
  std::uint64_t h = kFilterSeed;
  for (std::size_t i = 0; i < n; ++i) h = filter_hash_step(h, p[i]);
  return filter_key(h);
}
inline bool filter_may_hold(const std::uint64_t* filter, std::uint64_t key) {
  const std::uint64_t* block = filter + (key >> 52 & (kFilterBlocks - 1)) * 8;
  bool all = true;
  for (int k = 0; k < kFilterBits; ++k) {
    const unsigned bit = key >> (9 * k) & 511;
    all &= (block[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  return all;
}
inline void filter_add(std::uint64_t* filter, std::uint64_t key) {
  std::uint64_t* block = filter + (key >> 52 & (kFilterBlocks - 1)) * 8;
  for (int k = 0; k < kFilterBits; ++k) {
    const unsigned bit = key >> (9 * k) & 511;
    block[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

// Tokens of three and four bytes, and the three- and four-byte strings that begin a longer token,
// grouped by their first two bytes. Text of short tokens asks about these strings at nearly every
// byte; the groups a text uses are few and small, so they stay in the CPU cache where the rank
// table and the filters would not.
struct ShortNode {
  std::uint64_t prefixes[4];  // bit b: the two bytes and b begin a token of three or more bytes
  std::uint64_t tokens[4];    // bit b: the two bytes and b are a token
};
static_assert(sizeof(ShortNode) == 64);
// Where a group's tokens start in triple_ranks and in quad_keys/quad_ranks.
struct ShortNodeStart {
  std::uint32_t triples;
  std::uint32_t quads;
};
inline constexpr std::uint16_t kNoShortNode = 0xFFFF;
// A quad_ranks entry is a rank, or kQuadNoToken when the four bytes only begin longer tokens, with
// kQuadLonger set when longer tokens begin with them.
inline constexpr std::uint32_t kQuadLonger = 1u << 31;
inline constexpr std::uint32_t kQuadNoToken = kQuadLonger - 1;

// Code points per block of the two-stage character class table.
inline constexpr std::uint32_t kClassBlockBits = 8;
inline constexpr std::uint32_t kClassIndexSize = 0x110000 >> kClassBlockBits;

// Views of all arrays. `count` tokens, ranks 0..count-1.
struct O200kTables {
  const RankSlot* slots;  // slot_mask + 1 entries
  std::uint64_t slot_mask;
  const unsigned char* token_bytes;    // all tokens back to back, in rank order
  const std::uint32_t* token_offsets;  // count + 1: token r is token_bytes[offsets[r], offsets[r + 1])
  std::uint32_t count;
  const std::uint32_t* pair_ranks;     // 65536: rank of every two-byte sequence (kNoRank when none)
  const std::uint32_t* byte_ranks;     // 256: rank of every single byte (kNoRank when none)
  const std::uint64_t* token_filter;   // kFilterBlocks * 8 words
  const std::uint64_t* prefix_filter;  // kFilterBlocks * 8 words
  const std::uint64_t* splits;         // count: the halves of the token's last merge (kNoSplit for
                                       // single bytes): left (bits 0-17), right (18-35), left's size (36-43)
  const std::uint16_t* short_index;    // 65536: the group of each two-byte start (kNoShortNode when none)
  const ShortNode* short_nodes;        // one per group
  const ShortNodeStart* short_starts;  // one per group, and one past the last
  const std::uint32_t* triple_ranks;   // three-byte tokens by group, then by last byte
  const std::uint16_t* quad_keys;      // four-byte starts of tokens by group, then by last two bytes
  const std::uint32_t* quad_ranks;     // what each quad_keys entry is (kQuadLonger, kQuadNoToken)
  const std::uint16_t* class_index;    // kClassIndexSize block numbers
  const std::uint8_t* class_blocks;    // 256 classes per block
};

// The tables as linked into the binary (generated at build time).
const O200kTables& embedded_o200k_tables();

}  // namespace detail
}  // namespace kiv::context::budget
