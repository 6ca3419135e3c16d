#include "context/budget/whole_chunk_budget.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context/budget/internal/whole_chunk_selection.hpp"
#include "context/budget/rendered_context.hpp"
#include "context/budget/token_count.hpp"
#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/hash_index.hpp"
#include "core/text.hpp"

namespace kiv::context::budget {
namespace {

// Entities of kinds with this prefix name a record at a historical revision (a
// delta change); one record may rightly appear there at two revisions.
constexpr std::string_view kHistoricalKindPrefix = "delta:";

bool in_budget_range(uint64_t budget) {
  return budget >= kMinTokenBudget && budget <= kMaxTokenBudget;
}

// ---- cached counting ---------------------------------------------------------------
//
// The o200k_base count of a text is the sum of the counts of its pre-tokens, so a text
// may be counted in parts wherever a pre-token must begin and no pre-token before that
// point behaves differently at the end of a text than inside it. Two such points:
//  - right after a line feed, before a printable ASCII character other than '/': the
//    pre-tokens that hold a line feed end with it or run on only over white space and
//    '/';
//  - before a space that is followed by an ASCII letter: the letter run takes the
//    space as its prefix, and nothing before it runs on into a space.
// Every block, heading and footer of a rendering starts with '[', '#' or 'O' right
// after a line feed, so a rendering's count is the sum of the counts of its header,
// headings, blocks (the last block of a section with the blank line that follows it)
// and footer, each counted once per call.
//
// A chunk that cannot fit is mostly seen not to without counting all of it: some
// pre-token starts show in pairs of ASCII bytes (start_tables), distinct ones at
// distinct places, and every pre-token is at least one token. The count of the part
// already counted plus those starts in the rest bounds the block's count from below.
// Whichever way a chunk is decided, the decision is the one the exact count gives.

constexpr size_t kSegmentBytes = 256;

bool printable_ascii(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}
bool ascii_letter(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// Sure pre-token starts, by pairs of bytes (a, b) that show a start at a or at b. With
// ASCII classes: white space (space, tab) before a printable character (the printable one
// starts a pre-token, or the space does as its prefix); a line feed before a printable
// character other than '/'; a letter before a digit, or before punctuation other than an
// apostrophe (which may begin a contraction); a digit before a letter or punctuation;
// punctuation before a digit. Each start is claimed by one pair only: a pair claims its
// second byte unless that is white space.
enum ByteClass : uint8_t { kOther, kBlank, kFeed, kLetter, kDigit, kApostrophe, kSlash, kPunct };

struct StartTables {
  std::array<uint8_t, 256> byte_class{};
  std::array<uint8_t, 64> pair{};
};

const StartTables& start_tables() {
  static const StartTables tables = [] {
    StartTables t;
    for (unsigned c = 0; c < 256; ++c) {
      uint8_t k = kOther;
      if (c == ' ' || c == '\t')
        k = kBlank;
      else if (c == '\n')
        k = kFeed;
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        k = kLetter;
      else if (c >= '0' && c <= '9')
        k = kDigit;
      else if (c == '\'')
        k = kApostrophe;
      else if (c == '/')
        k = kSlash;
      else if (printable_ascii(static_cast<unsigned char>(c)))
        k = kPunct;
      t.byte_class[c] = k;
    }
    auto printable = [](unsigned k) { return k >= kLetter; };
    auto punct = [](unsigned k) { return k >= kApostrophe; };
    for (unsigned a = 0; a < 8; ++a)
      for (unsigned b = 0; b < 8; ++b)
        t.pair[a * 8 + b] = (a == kBlank && printable(b)) || (a == kFeed && printable(b) && b != kSlash) ||
                            (a == kLetter && (b == kDigit || (punct(b) && b != kApostrophe))) ||
                            (a == kDigit && (b == kLetter || punct(b))) || (punct(a) && b == kDigit);
    return t;
  }();
  return tables;
}

uint8_t start_pair(unsigned char a, unsigned char b) {
  const StartTables& t = start_tables();
  return t.pair[t.byte_class[a] * 8 + t.byte_class[b]];
}

uint64_t sure_pretoken_starts(std::string_view b, size_t from, size_t to) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  size_t end = std::min(to, b.empty() ? 0 : b.size() - 1);
  if (from >= end) return 0;
  uint64_t n = 0;
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen pairs at a time, the classes of start_tables in byte arithmetic.
  const auto in_range = [](__m128i x, char lo, char count) {
    __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(static_cast<char>(count - 1))), t);
  };
  const auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  for (; i + 16 <= end; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i a_letter = in_range(_mm_or_si128(a, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i a_digit = in_range(a, '0', 10);
    __m128i a_punct = _mm_andnot_si128(_mm_or_si128(a_letter, a_digit), in_range(a, 0x21, 0x5e));
    __m128i c_letter = in_range(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i c_digit = in_range(c, '0', 10);
    __m128i c_printable = in_range(c, 0x21, 0x5e);
    __m128i c_punct = _mm_andnot_si128(_mm_or_si128(c_letter, c_digit), c_printable);
    __m128i start = _mm_and_si128(_mm_or_si128(eq(a, ' '), eq(a, '\t')), c_printable);
    start = _mm_or_si128(start, _mm_andnot_si128(eq(c, '/'), _mm_and_si128(eq(a, '\n'), c_printable)));
    start = _mm_or_si128(
        start, _mm_and_si128(a_letter, _mm_or_si128(c_digit, _mm_andnot_si128(eq(c, '\''), c_punct))));
    start = _mm_or_si128(start, _mm_and_si128(a_digit, _mm_or_si128(c_letter, c_punct)));
    start = _mm_or_si128(start, _mm_and_si128(a_punct, c_digit));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(start));
    m = m - ((m >> 1) & 0x5555u);
    m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
    m = (m + (m >> 4)) & 0x0f0fu;
    n += (m + (m >> 8)) & 0x1fu;
  }
#endif
  for (; i < end; ++i) n += start_pair(p[i], p[i + 1]);
  return n;
}

struct BlockCounts {
  uint64_t plain = 0;       // the block followed by another block of its section
  uint64_t with_break = 0;  // the block followed by the blank line before a heading or the footer
};

// One block ("[key]\n", the entity lines, the text, "\n"), counted a segment at a time
// as far as a decision needs. The chunk's text is read in place.
class BlockProgress {
 public:
  // `head` is the block's key and entity lines (append_block_head), kept by the caller.
  BlockProgress(std::string_view head, const ContextChunk& chunk) : head_(head), text_(chunk.text) {
    rest_starts_ = starts(0, size());
  }

  const std::optional<BlockCounts>& exact() const { return exact_; }
  // At most the count of either form of the block.
  uint64_t lower_bound() const {
    return exact_ ? std::min(exact_->plain, exact_->with_break) : counted_ + rest_starts_;
  }

  // Counts the next segment; the last one is counted with and without the blank line after it.
  void advance() {
    size_t n = size();
    size_t q = counted_to_ + kSegmentBytes;
    while (q < n && !split_point(q)) ++q;
    if (q >= n) {
      // The last segment is counted with and without the blank line after it. The two differ
      // only after its last split point, so the part before that is counted once.
      size_t tail = n - 1;
      while (tail > counted_to_ && !split_point(tail)) --tail;
      const uint64_t before_tail = tail > counted_to_ ? count_segment(counted_to_, tail) : 0;
      std::string last = piece(tail, n);
      BlockCounts counts;
      counts.plain = counted_ + before_tail + count_tokens(last);
      last += '\n';
      counts.with_break = counted_ + before_tail + count_tokens(last);
      exact_ = counts;
      return;
    }
    counted_ += count_segment(counted_to_, q);
    rest_starts_ -= starts(counted_to_, q);
    counted_to_ = q;
  }

 private:
  size_t size() const { return head_.size() + text_.size() + 1; }
  unsigned char at(size_t pos) const {
    if (pos < head_.size()) return static_cast<unsigned char>(head_[pos]);
    pos -= head_.size();
    return pos < text_.size() ? static_cast<unsigned char>(text_[pos]) : '\n';
  }
  // The count of the block's bytes [from, to), which end before its closing line feed.
  uint64_t count_segment(size_t from, size_t to) const {
    if (from >= head_.size()) return count_tokens(text_.substr(from - head_.size(), to - from));
    return count_tokens(piece(from, to));
  }
  std::string piece(size_t from, size_t to) const {
    std::string out;
    for (size_t pos = from; pos < to;) {
      if (pos < head_.size()) {
        size_t end = std::min(to, head_.size());
        out.append(head_.substr(pos, end - pos));
        pos = end;
      } else if (pos < head_.size() + text_.size()) {
        size_t end = std::min(to, head_.size() + text_.size());
        out.append(text_.substr(pos - head_.size(), end - pos));
        pos = end;
      } else {
        out += '\n';
        ++pos;
      }
    }
    return out;
  }
  bool split_point(size_t p) const {
    unsigned char c = at(p);
    if (at(p - 1) == '\n' && printable_ascii(c) && c != '/') return true;
    return c == ' ' && p + 1 < size() && ascii_letter(at(p + 1));
  }
  // Sure pre-token starts claimed by the pairs (i, i + 1) with i in [from, to).
  uint64_t starts(size_t from, size_t to) const {
    uint64_t n = 0;
    size_t h = head_.size();
    size_t t = h + text_.size();
    n += sure_pretoken_starts(head_, std::min(from, h), std::min(to, h));
    if (from < t && to > h) n += sure_pretoken_starts(text_, from > h ? from - h : 0, std::min(to, t) - h);
    // The pairs that straddle the head, the text and the closing line feed.
    for (size_t i : {h - 1, t - 1}) {
      if (i >= from && i < to && i + 1 < size()) n += start_pair(at(i), at(i + 1));
      if (t == h) break;  // no text: one pair only
    }
    return n;
  }

  std::string_view head_;
  std::string_view text_;
  size_t counted_to_ = 0;
  uint64_t counted_ = 0;      // exact count of the block's first counted_to_ bytes
  uint64_t rest_starts_ = 0;  // sure pre-token starts in the rest
  std::optional<BlockCounts> exact_;
};

// The key and entity lines of the blocks, written back to back into large pieces that never
// move, instead of one string each.
class BlockHeads {
 public:
  std::string_view add(const ContextChunk& chunk) {
    scratch_.clear();
    append_block_head(scratch_, chunk);
    if (scratch_.size() > kPieceBytes - used_) {
      pieces_.push_back(std::make_unique<char[]>(std::max(kPieceBytes, scratch_.size())));
      used_ = 0;
    }
    char* at = pieces_.back().get() + used_;
    std::memcpy(at, scratch_.data(), scratch_.size());
    used_ += scratch_.size();
    if (used_ > kPieceBytes) used_ = kPieceBytes;  // a head longer than a piece has one to itself
    return {at, scratch_.size()};
  }

 private:
  static constexpr size_t kPieceBytes = 64 * 1024;
  std::string scratch_;
  std::vector<std::unique_ptr<char[]>> pieces_;
  size_t used_ = kPieceBytes;  // no piece yet
};

class SegmentCounter {
 public:
  SegmentCounter(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding,
                 size_t chunks = 0)
      : header_(count_tokens(render_header(identity, binding) + "\n")), slots_(chunks) {
    chunks_.reserve(chunks);
  }

  uint64_t header() const { return header_; }

  uint64_t heading(ChunkSection section) {
    auto& slot = headings_[static_cast<size_t>(section)];
    if (!slot) slot = count_tokens(heading_line(section));
    return *slot;
  }

  uint64_t footer(uint64_t omitted) {
    auto [it, inserted] = footers_.try_emplace(omitted, 0);
    if (inserted) it->second = count_tokens(footer_line(omitted));
    return it->second;
  }

  BlockProgress& progress(const ContextChunk* chunk) {
    const auto [slot, added] = slots_.insert(chunk, [this](uint32_t n) { return chunks_[n]; });
    if (!added) return blocks_[slot];
    chunks_.push_back(chunk);
    return blocks_.emplace_back(heads_.add(*chunk), *chunk);
  }

  const BlockCounts& block(const ContextChunk* chunk) {
    BlockProgress& p = progress(chunk);
    while (!p.exact()) p.advance();
    return *p.exact();
  }

 private:
  uint64_t header_;
  std::optional<uint64_t> headings_[10];
  std::map<uint64_t, uint64_t> footers_;
  // Where each chunk's BlockProgress lives, by the chunk's address.
  core::BasicHashIndex<const ContextChunk*> slots_;
  std::vector<const ContextChunk*> chunks_;  // per slot
  BlockHeads heads_;
  std::deque<BlockProgress> blocks_;  // never moves what it holds
};

struct RenderOrder {
  bool operator()(const ContextChunk* a, const ContextChunk* b) const {
    if (a->section != b->section) return a->section < b->section;
    return a->key < b->key;
  }
};

// The selected chunks in rendering order and the summed count of their pieces
// (the header included, the footer not).
class CachedRendering {
 public:
  explicit CachedRendering(SegmentCounter& counter) : counter_(counter), total_(counter.header()) {}

  // Whether adding `chunk` keeps the count, with a footer of `footer` tokens, within
  // the budget; counts as little of the chunk as the answer needs.
  bool fits(const ContextChunk* chunk, uint64_t footer, uint64_t budget) {
    BlockProgress& own = counter_.progress(chunk);
    while (!own.exact()) {
      if (bound(chunk, own.lower_bound()) + footer > budget) return false;
      own.advance();
    }
    return total_ + delta(chunk) + footer <= budget;
  }
  void add(const ContextChunk* chunk) {
    total_ += delta(chunk);
    selected_.insert(chunk);
  }
  uint64_t total() const { return total_; }

 private:
  struct Neighbours {
    bool same_next = false;
    const ContextChunk* prev = nullptr;  // set when it is of the same section
  };
  Neighbours neighbours(const ContextChunk* chunk) const {
    auto next = selected_.lower_bound(chunk);
    Neighbours n;
    n.same_next = next != selected_.end() && (*next)->section == chunk->section;
    if (next != selected_.begin() && (*std::prev(next))->section == chunk->section) n.prev = *std::prev(next);
    return n;
  }
  // The count after adding a chunk whose block counts `own` tokens (both forms alike).
  uint64_t bound(const ContextChunk* chunk, uint64_t own) {
    Neighbours n = neighbours(chunk);
    int64_t d = static_cast<int64_t>(own);
    if (!n.same_next && !n.prev) {
      d += static_cast<int64_t>(counter_.heading(chunk->section));
    } else if (!n.same_next) {
      const BlockCounts& before = counter_.block(n.prev);
      d += static_cast<int64_t>(before.plain) - static_cast<int64_t>(before.with_break);
    }
    int64_t total = static_cast<int64_t>(total_) + d;
    return total < 0 ? 0 : static_cast<uint64_t>(total);
  }
  uint64_t delta(const ContextChunk* chunk) {
    Neighbours n = neighbours(chunk);
    const BlockCounts& own = counter_.block(chunk);
    if (n.same_next) return own.plain;
    if (!n.prev) return counter_.heading(chunk->section) + own.with_break;
    const BlockCounts& before = counter_.block(n.prev);
    return static_cast<uint64_t>(static_cast<int64_t>(own.with_break + before.plain) -
                                 static_cast<int64_t>(before.with_break));
  }

  SegmentCounter& counter_;
  uint64_t total_;
  std::set<const ContextChunk*, RenderOrder> selected_;
};

std::vector<ChunkRef> refs_of(const std::vector<const ContextChunk*>& required,
                              const std::vector<const ContextChunk*>& extra) {
  std::vector<ChunkRef> refs;
  refs.reserve(required.size() + extra.size());
  for (const auto* c : required) refs.push_back({c, true});
  for (const auto* c : extra) refs.push_back({c, false});
  return refs;
}

core::Json hashed_identity(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding) {
  if (!binding) return core::codec::to_json(identity);
  core::Json sources = core::Json::array();
  for (const auto& s : identity.source_versions)
    sources.push_back(
        {{"id", s.id}, {"locator", s.locator}, {"freshness", core::codec::to_json(s.freshness)}});
  core::Json hashed{{"project_id", identity.project_id},
                    {"project_key", identity.project_key},
                    {"work_item_id", identity.work_item_id},
                    {"work_item_key", identity.work_item_key},
                    {"work_item_revision", identity.work_item_revision},
                    {"branch_id", core::codec::to_json(identity.branch_id)},
                    {"scope", core::codec::to_json(*binding)},
                    {"sources", std::move(sources)}};
  if (identity.other_sources) hashed["other_sources"] = identity.other_sources->count;
  return hashed;
}

struct KindAndId {
  std::string_view kind;
  std::string_view id;
  bool operator==(const KindAndId&) const = default;
};
struct KindAndIdHash {
  size_t operator()(const KindAndId& k) const {
    return std::hash<std::string_view>()(k.id) * 31 + std::hash<std::string_view>()(k.kind);
  }
};

// An optional chunk in trial order: the caller's chunk itself when it is already in
// normal form, else a normalized copy.
struct Candidate {
  const ContextChunk* chunk = nullptr;
  uint16_t priority = 0;
  uint64_t recency = 0;
};

// The chunk itself when it is in normal form, else its normalized copy, kept in `owned`.
core::Result<const ContextChunk*> normal_chunk(const ContextChunk& chunk,
                                               std::vector<std::unique_ptr<ContextChunk>>& owned) {
  if (in_normal_form(chunk)) return &chunk;
  KIV_TRY_ASSIGN(ContextChunk n, chunk_identity(chunk));
  owned.push_back(std::make_unique<ContextChunk>(std::move(n)));
  return owned.back().get();
}

}  // namespace

bool in_normal_form(const ContextChunk& chunk) {
  if (core::text::is_blank(chunk.key)) return false;
  for (size_t i = 0; i < chunk.entities.size(); ++i)
    if (core::text::is_blank(chunk.entities[i].kind) ||
        (i > 0 && !(chunk.entities[i - 1] < chunk.entities[i])))
      return false;
  return true;
}

core::Result<ContextChunk> chunk_identity(const ContextChunk& chunk) {
  using core::text::is_blank;
  bool blank = is_blank(chunk.key);
  for (const auto& e : chunk.entities) blank = blank || is_blank(e.kind);
  if (blank) return core::fail(core::Error::invalid_input("context chunk and entity kinds must have keys"));
  ContextChunk out = chunk;
  std::stable_sort(out.entities.begin(), out.entities.end());
  out.entities.erase(std::unique(out.entities.begin(), out.entities.end()), out.entities.end());
  return out;
}

namespace internal {

uint64_t sure_pretoken_start_count(std::string_view text) {
  return sure_pretoken_starts(text, 0, text.size());
}
uint64_t sure_pretoken_start_count_bytewise(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i)
    n += start_pair(static_cast<unsigned char>(text[i]), static_cast<unsigned char>(text[i + 1]));
  return n;
}

namespace {

// The quoted form of `text`, as append_quoted writes it, a part of the text at a time with `flush`
// after each. The escapes are per byte, so the text may be cut anywhere.
template <class Flush>
void append_quoted_in_parts(std::string& out, std::string_view text, Flush&& flush) {
  constexpr size_t kPart = 16 * 1024;
  if (text.size() <= kPart) {
    core::json::append_quoted(out, text);
    return;
  }
  out += '"';
  for (size_t at = 0; at < text.size(); at += kPart) {
    const size_t open = out.size();
    core::json::append_quoted(out, text.substr(at, kPart));
    out.erase(open, 1);
    out.pop_back();
    flush(out);
  }
  out += '"';
}

// A list's compact text, an element at a time with `flush` after each.
template <class Item, class Flush>
void append_list_in_parts(std::string& out, const std::vector<Item>& items,
                          void (*append_item)(std::string&, const Item&), Flush&& flush) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_item(out, items[i]);
    flush(out);
  }
  out += ']';
}

// Writes the hash text into `out`, handing `out` to `flush` after each member and each list
// element; `flush` may take what it holds and empty it, so `out` need never hold the long lists
// or the rendered text whole.
template <class Flush>
void write_hash_text(const BudgetedContext& context, const core::Json& identity, const core::Json& request,
                     std::string_view rendered, std::string& out, Flush&& flush) {
  // The members in key order, each value as the compact writer writes its value form;
  // the chunk lists, the bulk of the text, straight from the records.
  fmt::format_to(std::back_inserter(out), "{{\"budget\":{},\"identity\":", context.token_budget);
  core::json::append_compact(out, identity);
  out += ",\"omitted_chunks\":";
  append_list_in_parts(out, context.omitted_chunks, append_omitted_chunk_text, flush);
  out += ",\"policy\":";
  core::json::append_quoted(out, context.policy);
  out += ",\"rendered_context\":";
  append_quoted_in_parts(out, rendered, flush);
  out += ",\"request\":";
  core::json::append_compact(out, request);
  out += ",\"selected_chunks\":";
  append_list_in_parts(out, context.selected_chunks, append_selected_chunk_text, flush);
  out += ",\"selected_entities\":";
  append_entity_refs_text(out, context.selected_entities);
  out += ",\"tokenizer\":";
  core::json::append_quoted(out, context.tokenizer);
  out += '}';
}

// Hash text is fed to the digest in pieces of about this size.
constexpr size_t kHashFeedBytes = 32 * 1024;
}  // namespace

std::string hash_text(const BudgetedContext& context, const core::Json& identity, const core::Json& request,
                      std::string_view rendered) {
  std::string out;
  write_hash_text(context, identity, request, rendered, out, [](std::string&) {});
  return out;
}

std::string context_hash(const BudgetedContext& context, const core::Json& identity,
                         const core::Json& request, std::string_view rendered) {
  core::hash::Sha256Stream digest;
  std::string piece;
  piece.reserve(2 * kHashFeedBytes);
  write_hash_text(context, identity, request, rendered, piece, [&](std::string& out) {
    if (out.size() < kHashFeedBytes) return;
    digest.update(out);
    out.clear();
  });
  digest.update(piece);
  std::string fingerprint = digest.finish_fingerprint();
  return fingerprint.substr(fingerprint.find(':') + 1);
}

uint64_t segment_sum(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding,
                     const std::vector<const ContextChunk*>& chunks, uint64_t omitted) {
  SegmentCounter counter(identity, binding);
  CachedRendering rendering(counter);
  for (const auto* c : chunks) rendering.add(c);
  return rendering.total() + counter.footer(omitted);
}

core::Result<BudgetedContext> select_chunks(const ContextIdentity& identity,
                                            const std::optional<WorkstreamBinding>& binding,
                                            const core::Json& request,
                                            const std::vector<ContextChunk>& required_in,
                                            const std::vector<OptionalChunk>& optional_in, uint64_t budget,
                                            TrialCounting counting) {
  if (!in_budget_range(budget))
    return core::fail(core::Error::invalid_input(
        fmt::format("context token budget must be {}..{}", kMinTokenBudget, kMaxTokenBudget)));
  if (core::text::is_blank(identity.project_key) || core::text::is_blank(identity.work_item_key))
    return core::fail(core::Error::invalid_input("context identity keys must not be blank"));

  ContextIdentity normalized = identity;
  {
    std::map<std::string, const SourceVersion*> by_id;
    for (const auto& s : identity.source_versions) {
      auto [it, inserted] = by_id.try_emplace(s.id, &s);
      if (!inserted && !core::json::json_equal(core::codec::to_json(*it->second), core::codec::to_json(s)))
        return core::fail(core::Error::invalid_input(fmt::format("conflicting context source {}", s.id)));
    }
    normalized.source_versions.clear();
    for (const auto& [id, s] : by_id) normalized.source_versions.push_back(*s);
  }

  // Chunks in normal form are used in place; the others through normalized copies.
  std::vector<std::unique_ptr<ContextChunk>> owned;
  std::vector<const ContextChunk*> required;
  required.reserve(required_in.size());
  for (const auto& c : required_in) {
    KIV_TRY_ASSIGN(const ContextChunk* n, normal_chunk(c, owned));
    required.push_back(n);
  }
  std::vector<Candidate> optional;
  optional.reserve(optional_in.size());
  for (const auto& o : optional_in) {
    KIV_TRY_ASSIGN(const ContextChunk* n, normal_chunk(o.chunk, owned));
    optional.push_back({n, o.priority, o.recency});
  }
  std::stable_sort(optional.begin(), optional.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.recency != b.recency) return a.recency > b.recency;
    if (a.chunk->section != b.chunk->section) return a.chunk->section < b.chunk->section;
    return a.chunk->key < b.chunk->key;
  });

  {
    std::array<std::unordered_set<std::string_view>, 10> seen;
    std::unordered_map<KindAndId, uint64_t, KindAndIdHash> revisions;
    auto check = [&](const ContextChunk& c) -> core::Status {
      if (!seen[static_cast<size_t>(c.section)].insert(c.key).second)
        return core::fail(core::Error::invalid_input(fmt::format("duplicate context chunk {}", c.key)));
      for (const auto& e : c.entities) {
        if (!std::string_view(e.kind).starts_with(kHistoricalKindPrefix)) {
          auto [it, inserted] = revisions.try_emplace({e.kind, e.id}, e.revision);
          if (!inserted && it->second != e.revision)
            return core::fail(
                core::Error::invalid_input(fmt::format("conflicting entity revision {}", e.id)));
        }
        if (e.kind == "work_item" && e.id == identity.work_item_id &&
            e.revision != identity.work_item_revision)
          return core::fail(core::Error::invalid_input("work revision conflicts with context identity"));
      }
      return {};
    };
    for (const auto* c : required) KIV_TRY(check(*c));
    for (const auto& o : optional) KIV_TRY(check(*o.chunk));
  }

  const uint64_t optional_count = optional.size();
  std::vector<const ContextChunk*> accepted;
  std::vector<OmittedChunk> omitted;
  accepted.reserve(optional.size());
  omitted.reserve(optional.size());
  uint64_t required_tokens = 0;
  std::string final_text;
  uint64_t final_tokens = 0;

  if (counting == TrialCounting::Literal) {
    required_tokens =
        count_tokens(render_context(normalized, refs_of(required, {}), optional_count, binding).text);
    if (required_tokens > budget) return core::fail(context_budget_exceeded(required_tokens, budget));
    for (const auto& o : optional) {
      accepted.push_back(o.chunk);
      uint64_t footer = optional_count - (accepted.size() - 1) - 1;
      uint64_t n =
          count_tokens(render_context(normalized, refs_of(required, accepted), footer, binding).text);
      if (n > budget) {
        accepted.pop_back();
        omitted.push_back({o.chunk->key, o.chunk->section, o.chunk->entities, std::string(kOmittedReason)});
      }
    }
    final_text = render_context(normalized, refs_of(required, accepted), omitted.size(), binding).text;
    final_tokens = count_tokens(final_text);
  } else {
    SegmentCounter counter(normalized, binding, required.size() + optional.size());
    CachedRendering rendering(counter);
    for (const auto* c : required) rendering.add(c);
    // Each chunk is counted once: the required rendering's count is the sum of its
    // pieces. When it does not fit, that count is the one reported, so it is checked
    // against the whole rendering's first.
    required_tokens = rendering.total() + counter.footer(optional_count);
    if (required_tokens > budget) {
      const uint64_t whole =
          count_tokens(render_context(normalized, refs_of(required, {}), optional_count, binding).text);
      if (whole != required_tokens)
        return select_chunks(identity, binding, request, required_in, optional_in, budget,
                             TrialCounting::Literal);
      return core::fail(context_budget_exceeded(required_tokens, budget));
    }
    for (const auto& o : optional) {
      uint64_t footer = optional_count - accepted.size() - 1;
      if (rendering.fits(o.chunk, counter.footer(footer), budget)) {
        rendering.add(o.chunk);
        accepted.push_back(o.chunk);
      } else {
        omitted.push_back({o.chunk->key, o.chunk->section, o.chunk->entities, std::string(kOmittedReason)});
      }
    }
    final_text = render_context(normalized, refs_of(required, accepted), omitted.size(), binding).text;
    final_tokens = count_tokens(final_text);
    // The sum of the pieces must be the count of the whole; should it ever not be,
    // the literal method decides.
    if (final_tokens != rendering.total() + counter.footer(omitted.size()))
      return select_chunks(identity, binding, request, required_in, optional_in, budget,
                           TrialCounting::Literal);
  }
  if (final_tokens > budget) return core::fail(context_budget_exceeded(final_tokens, budget));

  BudgetedContext out;
  out.token_budget = budget;
  out.required_tokens = required_tokens;
  out.token_estimate = final_tokens;
  out.policy = std::string(binding ? kWorkstreamChunksPolicy : kWholeChunksPolicy);
  out.workstream_identity = binding;

  std::vector<ChunkRef> selection = rendering_order(refs_of(required, accepted));
  for (const auto& ref : selection) {
    out.selected_chunks.push_back({ref.chunk->key, ref.chunk->section, ref.required, ref.chunk->entities});
    out.selected_entities.insert(out.selected_entities.end(), ref.chunk->entities.begin(),
                                 ref.chunk->entities.end());
  }
  out.selected_entities.push_back({"work_item", identity.work_item_id, identity.work_item_revision});
  std::sort(out.selected_entities.begin(), out.selected_entities.end());
  out.selected_entities.erase(std::unique(out.selected_entities.begin(), out.selected_entities.end()),
                              out.selected_entities.end());
  out.omitted_chunks = std::move(omitted);

  out.context_hash = context_hash(out, hashed_identity(normalized, binding), request, final_text);
  out.rendered_context = std::move(final_text);
  out.identity = std::move(normalized);
  return out;
}

}  // namespace internal

core::Result<BudgetedContext> select_whole_chunks(const ContextIdentity& identity, const core::Json& request,
                                                  const std::vector<ContextChunk>& required,
                                                  const std::vector<OptionalChunk>& optional,
                                                  uint64_t budget) {
  return internal::select_chunks(identity, std::nullopt, request, required, optional, budget,
                                 internal::TrialCounting::CachedSegments);
}

core::Result<BudgetedContext> select_workstream_chunks(
    const ContextIdentity& identity, const WorkstreamBinding& binding, const core::Json& request,
    const std::vector<ContextChunk>& required, const std::vector<OptionalChunk>& optional, uint64_t budget) {
  if (binding.version != 1 || binding.authority_version == 0 || binding.ownership_revision == 0 ||
      binding.reader_binding.empty())
    return core::fail(core::Error::invalid_input("invalid workstream context identity"));
  return internal::select_chunks(identity, binding, request, required, optional, budget,
                                 internal::TrialCounting::CachedSegments);
}

}  // namespace kiv::context::budget
