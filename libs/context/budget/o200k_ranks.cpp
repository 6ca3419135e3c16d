#include "context/budget/o200k_ranks.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::context::budget {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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

std::uint64_t load_tail(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

}  // namespace

std::uint64_t O200kRanks::hash(const unsigned char* p, std::size_t n) {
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
  if (n != 0) h = std::rotl((h ^ load_tail(p, n)) * k1, 29);
  h ^= h >> 31;
  h *= k2;
  h ^= h >> 29;
  return h;
}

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
    if (number != std::to_string(expected)) return nullptr;
    if (!decode_base64(line.substr(0, sp), table->blob_)) return nullptr;
    table->offsets_.push_back(static_cast<std::uint32_t>(table->blob_.size()));
    ++expected;
  }
  if (expected == 0) return nullptr;

  std::size_t capacity = std::bit_ceil(static_cast<std::size_t>(expected) * 5 / 2);
  table->slots_.assign(capacity, Slot{0, kNoRank});
  table->mask_ = capacity - 1;
  for (std::uint32_t r = 0; r < expected; ++r) {
    const auto* bytes = table->blob_.data() + table->offsets_[r];
    const std::size_t size = table->token_size(r);
    if (table->rank(bytes, size) != kNoRank) return nullptr;  // the same bytes twice
    const std::uint64_t h = hash(bytes, size);
    std::size_t i = h & table->mask_;
    while (table->slots_[i].rank != kNoRank) i = (i + 1) & table->mask_;
    table->slots_[i] = Slot{static_cast<std::uint32_t>(h >> 32), r};
  }
  table->blob_.shrink_to_fit();
  table->offsets_.shrink_to_fit();
  return table;
}

std::size_t O200kRanks::memory_bytes() const {
  return blob_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(Slot);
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
