/*
 * Turns the text of a rank file into the arrays that O200kTables views. build_o200k_tables runs
 * the steps in a fixed order on one O200kTableData: read_tokens fills token_bytes and
 * token_offsets, and the later steps read the tokens back from there through token_of, except for
 * the class table, which comes from kClassRuns alone. build_slots has to run before build_splits,
 * which looks up ranks in the finished hash table. The first step to fail ends the build, so a
 * caller gets either the complete set of arrays or an error.
 */
#include "context/budget/o200k_table_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "context/budget/o200k_unicode_classes.hpp"
#include "core/base64.hpp"

namespace kiv::context::budget::detail {

namespace {

using core::Error;

// True when text is the decimal form of value, as std::to_string writes it (no sign, no leading zeros).
bool is_decimal(std::string_view text, std::uint32_t value) {
  const std::string digits = std::to_string(value);
  return text == digits;
}

Error bad_file(std::string what) {
  return Error::invalid_input("rank file: " + std::move(what));
}

// Consumes the file a line at a time. expected is both the next rank and the number of tokens so
// far, so messages show it plus one as the line number. Offsets gain one entry more than there are
// tokens: tokens of 1 and 2 bytes leave 0, 1, 3.
core::Status read_tokens(std::string_view file, O200kTableData& out) {
  out.token_offsets.push_back(0);
  std::uint32_t expected = 0;
  while (!file.empty()) {
    const std::size_t eol = file.find('\n');
    // A file cut off within its last line fails here instead of passing as a smaller vocabulary.
    if (eol == std::string_view::npos) return std::unexpected(bad_file("the last line has no line feed"));
    const std::string_view line = file.substr(0, eol);
    file.remove_prefix(eol + 1);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
      return std::unexpected(bad_file(fmt::format("line {} has no space", expected + 1)));
    // Ranks must run 0, 1, 2, ... so that a token's position is its rank.
    if (!is_decimal(line.substr(sp + 1), expected)) {
      // The rest of the line is compared as a whole, so a carriage return or a trailing space ends
      // up here too.
      return std::unexpected(bad_file(fmt::format("line {} does not carry rank {}", expected + 1, expected)));
    }
    const auto bytes = core::base64::decode(line.substr(0, sp), core::base64::Padding::Required);
    // 255 bytes is the most that the 8 length bits of RankSlot::info can hold.
    if (!bytes || bytes->empty() || bytes->size() > kMaxTokenBytes) {
      return std::unexpected(bad_file(fmt::format("line {} does not hold a token of 1 to {} bytes in base64",
                                                  expected + 1, kMaxTokenBytes)));
    }
    out.token_bytes.insert(out.token_bytes.end(), bytes->begin(), bytes->end());
    out.token_offsets.push_back(static_cast<std::uint32_t>(out.token_bytes.size()));
    ++expected;
  }
  if (expected == 0) return std::unexpected(bad_file("no tokens"));
  // The highest rank let through is 262142, so no entry has all 18 rank bits set and none can be
  // mistaken for kEmptySlot.
  if (expected > kSlotRankMask) return std::unexpected(bad_file("too many tokens"));
  return {};
}

// The view points into d.token_bytes and is valid only until that vector changes. Reading offset r
// + 1 works for the last rank because of the extra closing offset.
std::string_view token_of(const O200kTableData& d, std::uint32_t r) {
  return {reinterpret_cast<const char*>(d.token_bytes.data() + d.token_offsets[r]),
          d.token_offsets[r + 1] - d.token_offsets[r]};
}

core::Status build_slots(O200kTableData& d, std::uint32_t count) {
  // Holds views rather than copies, which works because token_bytes is complete by now.
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (std::uint32_t r = 0; r < count; ++r) {
    if (!seen.insert(token_of(d, r)).second)
      return std::unexpected(bad_file(fmt::format("rank {} repeats a token", r)));
  }
  // At least two slots per token, rounded up to a power of two so that a mask can wrap the index:
  // 5 tokens get 16 slots, 199998 get 524288. The empty slots also guarantee that every probe
  // ends.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(count * 2, 16));
  const std::size_t mask = capacity - 1;
  d.slots.assign(capacity, RankSlot{0, 0, kEmptySlot});
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::string_view t = token_of(d, r);
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    // The low bits choose the home slot and the high half becomes the tag, so tokens that share a
    // home still tend to differ in their tags.
    const std::uint64_t h = hash_bytes(p, t.size());
    RankSlot item{head_of(p, t.size()), static_cast<std::uint32_t>(h >> 32),
                  r | static_cast<std::uint32_t>(t.size()) << 24};
    std::uint32_t dist = 0;
    // Robin Hood: an entry further from its home takes the place of one nearer to its own.
    for (std::size_t i = h & mask;; i = (i + 1) & mask, ++dist) {
      // The distance has six bits in info; 64 would run into the length bits.
      if (dist > kSlotMaxDistance) return std::unexpected(bad_file("the rank table is too crowded"));
      RankSlot& s = d.slots[i];
      if (s.info == kEmptySlot) {
        // A displaced item still carries the distance of its former slot, so the field is cleared
        // before the new distance goes in.
        item.info = (item.info & ~(kSlotMaxDistance << kSlotRankBits)) | dist << kSlotRankBits;
        s = item;
        break;
      }
      const std::uint32_t their = (s.info >> kSlotRankBits) & kSlotMaxDistance;
      if (their < dist) {
        item.info = (item.info & ~(kSlotMaxDistance << kSlotRankBits)) | dist << kSlotRankBits;
        std::swap(s, item);
        // From here the loop places the displaced entry, counting from its own distance. An item
        // at distance 3 that meets an entry at distance 1 takes the slot, and that entry tries the
        // next slot at distance 2.
        dist = their;
      }
    }
  }
  return {};
}

// Hashes each token once, a byte at a time. The token abb puts a, ab and abb into the prefix
// filter and only abb into the token filter; a whole token therefore counts as a prefix of itself.
void build_filters(O200kTableData& d, std::uint32_t count) {
  d.token_filter.assign(std::size_t{kFilterBlocks} * 8, 0);
  d.prefix_filter.assign(std::size_t{kFilterBlocks} * 8, 0);
  for (std::uint32_t r = 0; r < count; ++r) {
    std::uint64_t h = kFilterSeed;
    for (const char c : token_of(d, r)) {
      h = filter_hash_step(h, static_cast<unsigned char>(c));
      filter_add(d.prefix_filter.data(), filter_key(h));
    }
    filter_add(d.token_filter.data(), filter_key(h));
  }
}

// The last merge of each token when its own bytes are merged: the encoder's linear merge takes a
// token apart along these and relies on every token coming out whole, after both its halves.
core::Status build_splits(O200kTableData& d, std::uint32_t count) {
  // Taken before splits and the short tables are filled, so only the slots and token arrays may be
  // read through it.
  const O200kTables t = d.view();
  auto rank = [&](const unsigned char* p, std::size_t n) {
    const std::uint64_t h = hash_bytes(p, n);
    for (std::size_t i = h & t.slot_mask, dist = 0;; i = (i + 1) & t.slot_mask, ++dist) {
      const RankSlot& s = t.slots[i];
      // Insertion never leaves an entry behind one that is nearer to its home than the entry would
      // be there, so meeting such a slot proves the key absent.
      if (s.info == kEmptySlot || ((s.info >> kSlotRankBits) & kSlotMaxDistance) < dist) return kNoRank;
      const std::uint32_t r = s.info & kSlotRankMask;
      // The length is compared first, so memcmp stays within the bytes of token r.
      if ((s.info >> 24) == n && std::memcmp(t.token_bytes + t.token_offsets[r], p, n) == 0) return r;
    }
  };
  d.splits.assign(count, kNoSplit);
  std::vector<std::uint32_t> starts;
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::string_view token = token_of(d, r);
    if (token.size() < 2) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    starts.clear();
    // starts holds the boundaries of the current pieces, at first one piece per byte: 0, 1, 2, 3
    // for abb.
    for (std::uint32_t i = 0; i <= token.size(); ++i) starts.push_back(i);
    std::uint32_t left = kNoRank, right = kNoRank;
    while (starts.size() > 2) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 2 < starts.size(); ++i) {
        const std::uint32_t c = rank(p + starts[i], starts[i + 2] - starts[i]);
        // The strict comparison lets the leftmost of equally ranked pairs win.
        if (c < best) {
          best = c;
          at = i;
        }
      }
      if (best == kNoRank) break;
      // Overwritten in each round, so after the loop they hold the halves of the last merge. With
      // a b ab bb abb ranked 0 to 4, abb first joins a and b (2 beats 3), then ab and b, which
      // leaves left = 2 and right = 1.
      left = rank(p + starts[at], starts[at + 1] - starts[at]);
      right = rank(p + starts[at + 1], starts[at + 2] - starts[at + 1]);
      starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    if (starts.size() != 2)
      return std::unexpected(bad_file(fmt::format("token {} does not merge into one token", r)));
    // Also catches a half that is no token, such as a byte missing from the vocabulary, because
    // kNoRank is above every rank. It must come before the offsets are indexed with left.
    if (left >= r || right >= r)
      return std::unexpected(bad_file(fmt::format("token {} is merged from a later token", r)));
    d.splits[r] = pack_split(left, right, d.token_offsets[left + 1] - d.token_offsets[left]);
  }
  return {};
}

core::Status build_short_tables(O200kTableData& d, std::uint32_t count) {
  // Every token of three or more bytes under its first two bytes, with its rank; sorted, those of a
  // group come out in the order of their next two bytes, shorter ones first where those are equal.
  struct Short {
    std::uint32_t bytes;  // big-endian: sorting by it sorts by the bytes
    std::uint32_t size;
    std::uint32_t rank;
    bool operator<(const Short& o) const { return bytes != o.bytes ? bytes < o.bytes : size < o.size; }
  };
  std::vector<Short> shorts;
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::string_view t = token_of(d, r);
    if (t.size() < 3) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    // A three-byte token gets the same bytes as a four-byte token ending in zero; the size in the
    // sort order keeps the two apart and puts the shorter first.
    const std::uint32_t fourth = t.size() >= 4 ? p[3] : 0;
    shorts.push_back(
        {std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | fourth,
         static_cast<std::uint32_t>(t.size()), r});
  }
  std::sort(shorts.begin(), shorts.end());
  d.short_index.assign(1 << 16, kNoShortNode);
  d.short_nodes.clear();
  d.short_starts.clear();
  d.triple_ranks.clear();
  d.quad_keys.clear();
  d.quad_ranks.clear();
  for (const Short& s : shorts) {
    const std::uint32_t start = s.bytes >> 16;
    // Sorting makes each group contiguous, so an unset index means a new group, and the newest
    // node is the one that the current entry belongs to.
    if (d.short_index[start] == kNoShortNode) {
      if (d.short_nodes.size() >= kNoShortNode)
        return std::unexpected(bad_file("too many two-byte token starts"));
      d.short_index[start] = static_cast<std::uint16_t>(d.short_nodes.size());
      d.short_nodes.push_back(ShortNode{});
      d.short_starts.push_back({static_cast<std::uint32_t>(d.triple_ranks.size()),
                                static_cast<std::uint32_t>(d.quad_keys.size())});
    }
    ShortNode& node = d.short_nodes.back();
    const std::uint32_t third = s.bytes >> 8 & 0xFF;
    // The byte picks one of four words and a bit in it: 97 is bit 33 of word 1.
    node.prefixes[third >> 6] |= std::uint64_t{1} << (third & 63);
    if (s.size == 3) {
      node.tokens[third >> 6] |= std::uint64_t{1} << (third & 63);
      // Pushed in order of the third byte, one per bit set in tokens, so the number of lower bits
      // set is the token's position within its group.
      d.triple_ranks.push_back(s.rank);
      continue;
    }
    // One entry for each four bytes that begin a token: its rank when they are one, and whether
    // longer tokens begin with them.
    const auto key = static_cast<std::uint16_t>(s.bytes);
    // Comparing with the group's start first keeps an equal key at the end of the previous group
    // from being taken for this one.
    if (d.quad_keys.size() == d.short_starts.back().quads || d.quad_keys.back() != key) {
      d.quad_keys.push_back(key);
      d.quad_ranks.push_back(kQuadNoToken);
    }
    std::uint32_t& entry = d.quad_ranks.back();
    // A four-byte token of rank 7 stores 7, and a longer token with the same start makes it
    // 0x80000007. Without the four-byte token the entry becomes 0xFFFFFFFF, both constants
    // combined.
    entry = s.size == 4 ? (entry & kQuadLonger) | s.rank : entry | kQuadLonger;
  }
  // The closing entry lets the last group find its end the same way as the others, from the start
  // of the next.
  d.short_starts.push_back(
      {static_cast<std::uint32_t>(d.triple_ranks.size()), static_cast<std::uint32_t>(d.quad_keys.size())});
  return {};
}

void build_classes(O200kTableData& d) {
  constexpr std::uint32_t kCodePoints = 0x110000;
  constexpr std::uint32_t kBlock = 1u << kClassBlockBits;
  // Starts out zeroed, so code points before the first run have class 0.
  std::vector<std::uint8_t> flat(kCodePoints);
  for (std::size_t i = 0; i < kClassRunCount; ++i) {
    const std::uint32_t end = i + 1 < kClassRunCount ? kClassRuns[i + 1].first : kCodePoints;
    for (std::uint32_t cp = kClassRuns[i].first; cp < end; ++cp) flat[cp] = kClassRuns[i].cls;
  }
  std::map<std::vector<std::uint8_t>, std::uint16_t> blocks;
  d.class_index.clear();
  d.class_blocks.clear();
  for (std::uint32_t b = 0; b < kClassIndexSize; ++b) {
    std::vector<std::uint8_t> block(flat.begin() + b * kBlock, flat.begin() + (b + 1) * kBlock);
    // Equal blocks share one number, and the size before insertion is the next free one. At most
    // 4352 blocks exist, so the number fits 16 bits.
    const auto [it, added] = blocks.try_emplace(block, static_cast<std::uint16_t>(blocks.size()));
    if (added) d.class_blocks.insert(d.class_blocks.end(), block.begin(), block.end());
    d.class_index.push_back(it->second);
  }
}

}  // namespace

// Copies pointers, not arrays: the result must not outlive this object or be used after a vector
// reallocates. The slots and offsets must be filled, since one is subtracted from their sizes.
O200kTables O200kTableData::view() const {
  return O200kTables{
      .slots = slots.data(),
      .slot_mask = slots.size() - 1,
      .token_bytes = token_bytes.data(),
      .token_offsets = token_offsets.data(),
      .count = static_cast<std::uint32_t>(token_offsets.size() - 1),
      .pair_ranks = pair_ranks.data(),
      .byte_ranks = byte_ranks.data(),
      .token_filter = token_filter.data(),
      .prefix_filter = prefix_filter.data(),
      .splits = splits.data(),
      .short_index = short_index.data(),
      .short_nodes = short_nodes.data(),
      .short_starts = short_starts.data(),
      .triple_ranks = triple_ranks.data(),
      .quad_keys = quad_keys.data(),
      .quad_ranks = quad_ranks.data(),
      .class_index = class_index.data(),
      .class_blocks = class_blocks.data(),
  };
}

core::Result<O200kTableData> build_o200k_tables(std::string_view rank_file) {
  O200kTableData d;
  KIV_TRY(read_tokens(rank_file, d));
  const auto count = static_cast<std::uint32_t>(d.token_offsets.size() - 1);
  KIV_TRY(build_slots(d, count));
  // Direct tables indexed by the bytes themselves, the first byte high for pairs: ab is at 0x6162.
  // Repeated tokens are already refused, so no entry is written twice.
  d.pair_ranks.assign(1 << 16, kNoRank);
  d.byte_ranks.assign(256, kNoRank);
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::string_view t = token_of(d, r);
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    if (t.size() == 1) d.byte_ranks[p[0]] = r;
    if (t.size() == 2) d.pair_ranks[p[0] << 8 | p[1]] = r;
  }
  build_filters(d, count);
  KIV_TRY(build_splits(d, count));
  KIV_TRY(build_short_tables(d, count));
  build_classes(d);
  return d;
}

}  // namespace kiv::context::budget::detail
