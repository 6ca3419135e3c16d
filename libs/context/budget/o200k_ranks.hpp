// The o200k_base merge ranks: every one of the 199,998 byte sequences that is a token, with its
// rank (which is also its token id). Built once per process from the rank file embedded at build
// time and shared read-only by all threads.
#pragma once

#include <cstdint>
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
    const std::uint64_t h = hash(bytes, size);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.rank == kNoRank) return kNoRank;
      if (s.tag == tag && token_size(s.rank) == size &&
          std::memcmp(blob_.data() + offsets_[s.rank], bytes, size) == 0) {
        return s.rank;
      }
    }
  }
  std::uint32_t rank(std::string_view bytes) const {
    return rank(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  std::size_t size() const { return offsets_.size() - 1; }
  std::string_view token(std::uint32_t rank) const {
    return {reinterpret_cast<const char*>(blob_.data() + offsets_[rank]), token_size(rank)};
  }
  // Bytes held by the tables, for the memory report.
  std::size_t memory_bytes() const;

  static std::uint64_t hash(const unsigned char* p, std::size_t n);

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t rank;
  };
  std::size_t token_size(std::uint32_t rank) const { return offsets_[rank + 1] - offsets_[rank]; }

  std::vector<unsigned char> blob_;       // all tokens, back to back, in rank order
  std::vector<std::uint32_t> offsets_;    // token r is blob_[offsets_[r], offsets_[r + 1])
  std::vector<Slot> slots_;               // open addressing, linear probing
  std::size_t mask_ = 0;
};

// The process-wide table, parsed from the embedded rank file on first use.
const O200kRanks& o200k_ranks();

namespace detail {
// The canonical rank file as embedded at build time (generated source).
std::string_view embedded_o200k_rank_file();
}  // namespace detail

}  // namespace kiv::context::budget
