#include "context/budget/o200k_ranks.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace kiv::context::budget {

namespace {

constexpr auto kBase64Values = [] {
  std::array<signed char, 256> v{};
  v.fill(-1);
  for (int c = 'A'; c <= 'Z'; ++c) v[c] = static_cast<signed char>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) v[c] = static_cast<signed char>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<signed char>(c - '0' + 52);
  v['+'] = 62;
  v['/'] = 63;
  return v;
}();

int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// True when text is the decimal form of value, as std::to_string writes it (no sign, no leading zeros).
bool is_decimal(std::string_view text, std::uint32_t value) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (text.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] != digits[n - 1 - i]) return false;
  }
  return true;
}

// Appends the decoded bytes of one padded base64 word; false when it is not valid base64.
bool decode_base64(std::string_view word, std::vector<unsigned char>& out) {
  if (word.empty() || word.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < word.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = word[i + k];
      if (c == '=' && i + 4 == word.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad != 0 || (v[k] = base64_value(c)) < 0) {
        return false;
      }
    }
    std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<unsigned char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(bits));
  }
  return true;
}

}  // namespace

std::unique_ptr<O200kRanks> O200kRanks::parse(std::string_view file) {
  auto table = std::unique_ptr<O200kRanks>(new O200kRanks());
  table->blob_.reserve(file.size() / 2);
  table->offsets_.reserve(file.size() / 16);
  table->offsets_.push_back(0);
  std::uint32_t expected = 0;
  while (!file.empty()) {
    const std::size_t eol = file.find('\n');
    if (eol == std::string_view::npos) return nullptr;
    const std::string_view line = file.substr(0, eol);
    file.remove_prefix(eol + 1);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return nullptr;
    // Ranks must run 0, 1, 2, ... so that a token's position is its rank.
    const std::string_view number = line.substr(sp + 1);
    if (!is_decimal(number, expected)) return nullptr;
    if (!decode_base64(line.substr(0, sp), table->blob_)) return nullptr;
    if (table->blob_.size() - table->offsets_.back() > 255) return nullptr;  // the slot keeps sizes in 8 bits
    table->offsets_.push_back(static_cast<std::uint32_t>(table->blob_.size()));
    ++expected;
  }
  if (expected == 0 || expected >= (1u << 24)) return nullptr;

  std::size_t capacity = std::bit_ceil(static_cast<std::size_t>(expected) * 5 / 2);
  // Lookups land all over these 8 MiB: on huge pages they cost no page-table walks.
  constexpr std::size_t kHugePage = 2 << 20;
  const std::size_t slot_bytes = (capacity * sizeof(Slot) + kHugePage - 1) / kHugePage * kHugePage;
  auto* slots = static_cast<Slot*>(std::aligned_alloc(kHugePage, slot_bytes));
  if (slots == nullptr) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(slots, slot_bytes, MADV_HUGEPAGE);  // only advice: without it the table works the same
#endif
  std::uninitialized_fill_n(slots, capacity, Slot{0, 0, kNoRank});
  table->slots_.reset(slots);
  table->mask_ = capacity - 1;
  // Hash everything first so that the slots can be fetched ahead of the insertions, which
  // otherwise wait on a cache miss each.
  std::vector<std::uint64_t> hashes(expected);
  for (std::uint32_t r = 0; r < expected; ++r) {
    hashes[r] = hash(table->blob_.data() + table->offsets_[r], table->token_size(r));
  }
  constexpr std::uint32_t kAhead = 16;
  for (std::uint32_t r = 0; r < expected; ++r) {
    if (r + kAhead < expected) table->prefetch(hashes[r + kAhead]);
    const auto* bytes = table->blob_.data() + table->offsets_[r];
    const std::size_t size = table->token_size(r);
    const std::uint64_t h = hashes[r];
    const Slot slot{head_of(bytes, size), static_cast<std::uint32_t>(h >> 32), r | static_cast<std::uint32_t>(size) << 24};
    std::size_t i = h & table->mask_;
    for (; table->slots_[i].rank_size != kNoRank; i = (i + 1) & table->mask_) {
      const Slot& s = table->slots_[i];
      if (s.tag == slot.tag && s.head == slot.head && (s.rank_size >> 24) == size) {
        const std::uint32_t other = s.rank_size & 0xFFFFFF;
        if (size <= 8 || std::memcmp(table->blob_.data() + table->offsets_[other] + 8, bytes + 8, size - 8) == 0) {
          return nullptr;  // the same bytes twice
        }
      }
    }
    table->slots_[i] = slot;
  }
  table->pairs_.assign(1 << 16, kNoRank);
  for (std::uint32_t b = 0; b < 256; ++b) table->single_[b] = kNoRank;
  for (std::uint32_t r = 0; r < expected; ++r) {
    const auto* bytes = table->blob_.data() + table->offsets_[r];
    if (table->token_size(r) == 1) table->single_[bytes[0]] = r;
    if (table->token_size(r) == 2) table->pairs_[bytes[0] << 8 | bytes[1]] = r;
  }
  table->blob_.shrink_to_fit();
  table->offsets_.shrink_to_fit();
  return table;
}

std::size_t O200kRanks::memory_bytes() const {
  return sizeof(*this) + blob_.capacity() + (offsets_.capacity() + pairs_.capacity()) * sizeof(std::uint32_t) +
         (mask_ + 1) * sizeof(Slot);
}

const O200kRanks& o200k_ranks() {
  static const std::unique_ptr<O200kRanks> table = [] {
    auto parsed = O200kRanks::parse(detail::embedded_o200k_rank_file());
    if (!parsed) {
      // The build checked the embedded file's digest, so this is a broken binary, not bad input.
      std::fputs("kiv: the embedded o200k_base rank table is corrupt\n", stderr);
      std::abort();
    }
    return parsed;
  }();
  return *table;
}

}  // namespace kiv::context::budget
