// The o200k_base merge ranks: every one of the 199,998 byte sequences that is a token, with its
// rank (which is also its token id). Built once per process from the rank file embedded at build
// time and shared read-only by all threads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kiv::context::budget {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

class O200kRanks {
 public:
  // Parses a canonical rank file ("base64 SP rank LF" per token, in rank order). Returns null when
  // the text is not such a file.
  static std::unique_ptr<O200kRanks> parse(std::string_view rank_file);

  // The rank of a byte sequence, or kNoRank when it is not a token.
  std::uint32_t rank(const unsigned char* bytes, std::size_t size) const {
    if (size == 2) return pairs_[bytes[0] << 8 | bytes[1]];
    if (size == 1) return single_[bytes[0]];
    return rank(bytes, size, hash(bytes, size));
  }
  // The same with the hash of the bytes already known.
  std::uint32_t rank(const unsigned char* bytes, std::size_t size, std::uint64_t h) const {
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    const std::uint64_t head = head_of(bytes, size);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.rank_size == kNoRank) return kNoRank;
      if (s.tag == tag && s.head == head && (s.rank_size >> 24) == size) {
        const std::uint32_t r = s.rank_size & 0xFFFFFF;
        if (size <= 8 || std::memcmp(blob_.data() + offsets_[r] + 8, bytes + 8, size - 8) == 0) return r;
      }
    }
  }
  // Starts loading the table entry for a hash, for a lookup soon after.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

  std::uint32_t rank(std::string_view bytes) const {
    return rank(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  std::size_t size() const { return offsets_.size() - 1; }
  std::string_view token(std::uint32_t rank) const {
    return {reinterpret_cast<const char*>(blob_.data() + offsets_[rank]), token_size(rank)};
  }
  // Bytes held by the tables, for the memory report.
  std::size_t memory_bytes() const;

  // Hash of a byte sequence as the table uses it.
  static std::uint64_t hash(const unsigned char* p, std::size_t n) {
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

 private:
  // One cache-friendly entry: most tokens are at most 8 bytes and compare without touching blob_.
  struct Slot {
    std::uint64_t head;       // the first 8 bytes, zero-padded
    std::uint32_t tag;        // high half of the hash
    std::uint32_t rank_size;  // rank in the low 24 bits, byte length above; kNoRank when empty
  };
  static std::uint64_t head_of(const unsigned char* bytes, std::size_t size) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, size < 8 ? size : 8);
    return v;
  }
  std::size_t token_size(std::uint32_t rank) const { return offsets_[rank + 1] - offsets_[rank]; }

  std::vector<unsigned char> blob_;       // all tokens, back to back, in rank order
  std::vector<std::uint32_t> offsets_;    // token r is blob_[offsets_[r], offsets_[r + 1])
  struct FreeSlots {
    void operator()(Slot* s) const { std::free(s); }
  };
  std::unique_ptr<Slot[], FreeSlots> slots_;  // open addressing, linear probing; mask_ + 1 of them
  std::vector<std::uint32_t> pairs_;      // ranks of all two-byte sequences, the most frequent lookup
  std::uint32_t single_[256];
  std::size_t mask_ = 0;
};

// The process-wide table, parsed from the embedded rank file on first use.
const O200kRanks& o200k_ranks();

namespace detail {
// The canonical rank file as embedded at build time (generated source).
std::string_view embedded_o200k_rank_file();
}  // namespace detail

}  // namespace kiv::context::budget
