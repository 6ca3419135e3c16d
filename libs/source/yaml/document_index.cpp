#include "source/yaml/document_index.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "core/text.hpp"
#include "core/yaml/parser_input.hpp"
#include "core/yaml/yaml_marks.hpp"

namespace kiv::source::yaml {
namespace {

// scalar_end for a scalar whose first `known_content` bytes the parser reported as its
// content, written as is: in block context the scan for a plain scalar's end starts after them.
core::Result<size_t> scalar_end_past(std::string_view text, size_t start, ScalarStyle style, bool is_key,
                                     bool flow, size_t parent_column, size_t known_content);

using core::Error;
using core::Result;
using core::Status;

Error unsupported(std::string_view message) {
  return Error::mutation_unsupported(std::string(message));
}

bool is_break_or_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// What the index keeps of one parser event; the libyaml event is freed at once.
struct Event {
  yaml_event_type_t type = YAML_NO_EVENT;
  size_t start = 0;  // byte offset
  // Column of `start` in characters. The parser counts it as column_of does, since the text
  // breaks lines only at LF or CRLF.
  size_t column = 0;
  bool anchored_or_tagged = false;
  std::string_view value;  // in the text or in the document's storage
  ScalarStyle style = ScalarStyle::plain;
};

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::folded;
    default:
      return ScalarStyle::plain;
  }
}

bool is_block(ScalarStyle s) {
  return s == ScalarStyle::literal || s == ScalarStyle::folded;
}

// The document keeps nodes in raw storage and never runs their destructors.
static_assert(std::is_trivially_copyable_v<YamlNode> && std::is_trivially_destructible_v<YamlNode>);
static_assert(std::is_trivially_copyable_v<YamlEntry> && std::is_trivially_destructible_v<YamlEntry>);
static_assert(sizeof(YamlNode) == 24 && sizeof(YamlEntry) == 40);

// Bytes of tree the first storage block holds per byte of text: a ledger's tree takes a
// little more than its text, and what goes unused of the block is never touched.
constexpr size_t kTreeBytesPerTextByte = 2;

// Text bytes per child the pending stacks make room for at the start.
constexpr size_t kTextBytesPerPendingChild = 64;

class Indexer {
 public:
  Indexer(std::string_view text, YamlStorage& storage) : text_(text), marks_(text), storage_(storage) {
    // Room for the children of one long collection, so that the stacks do not grow by copying
    // into fresh memory again and again; what stays unused is never touched.
    pending_items_.reserve(text.size() / kTextBytesPerPendingChild);
    pending_entries_.reserve(text.size() / kTextBytesPerPendingChild);
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) core::yaml::set_parser_input(parser_, text);
  }
  ~Indexer() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  Status document(YamlNode& root) {
    if (!ready_) return core::fail(Error::mutation_unsupported("YAML parser could not start"));
    Event e;
    KIV_TRY(next_event(e));
    if (e.type != YAML_STREAM_START_EVENT) return core::fail(unsupported("YAML stream has no document"));
    KIV_TRY(next_event(e));
    if (e.type != YAML_DOCUMENT_START_EVENT) return core::fail(unsupported("YAML stream has no document"));
    KIV_TRY(next_event(e));
    KIV_TRY(index(e, 0, 0, false, root));
    KIV_TRY(next_event(e));
    if (e.type != YAML_DOCUMENT_END_EVENT)
      return core::fail(unsupported("multiple YAML documents require manual editing"));
    KIV_TRY(next_event(e));
    if (e.type != YAML_STREAM_END_EVENT)
      return core::fail(unsupported("multiple YAML documents require manual editing"));
    return {};
  }

 private:
  Status next_event(Event& e) {
    yaml_event_t raw;
    if (!yaml_parser_parse(&parser_, &raw)) {
      size_t offset = parser_.error == YAML_READER_ERROR
                          ? parser_.problem_offset
                          : core::yaml::byte_offset_of_mark(text_, parser_.problem_mark.index);
      auto at = core::yaml::position_at(text_, offset);
      return core::fail(Error::invalid_input(
          fmt::format("YAML mutation syntax: {} at byte {} line {} column {}",
                      parser_.problem ? parser_.problem : "syntax error", at.offset, at.line, at.column)));
    }
    e.type = raw.type;
    e.value = {};
    e.style = ScalarStyle::plain;
    e.column = raw.start_mark.column;
    auto start = marks_.byte_offset(raw.start_mark.index);
    bool inside = start.has_value();
    e.start = inside ? *start : 0;
    const yaml_char_t* anchor = nullptr;
    const yaml_char_t* tag = nullptr;
    if (raw.type == YAML_SCALAR_EVENT) {
      anchor = raw.data.scalar.anchor;
      tag = raw.data.scalar.tag;
      e.style = style_of(raw.data.scalar.style);
      if (inside)
        e.value = keep(
            std::string_view(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length),
            e.start, e.style);
    } else if (raw.type == YAML_SEQUENCE_START_EVENT) {
      anchor = raw.data.sequence_start.anchor;
      tag = raw.data.sequence_start.tag;
    } else if (raw.type == YAML_MAPPING_START_EVENT) {
      anchor = raw.data.mapping_start.anchor;
      tag = raw.data.mapping_start.tag;
    }
    e.anchored_or_tagged = anchor != nullptr || tag != nullptr;
    yaml_event_delete(&raw);
    if (!inside) return core::fail(unsupported("YAML marker outside source"));
    return {};
  }

  // A scalar's content as a view that outlives the event: the text itself where the content
  // stands there as written (most plain and quoted scalars), else a copy in the document.
  std::string_view keep(std::string_view content, size_t start, ScalarStyle style) {
    if (content.empty()) return {};
    size_t at =
        style == ScalarStyle::single_quoted || style == ScalarStyle::double_quoted ? start + 1 : start;
    if (!is_block(style) && at <= text_.size() && text_.size() - at >= content.size() &&
        std::memcmp(text_.data() + at, content.data(), content.size()) == 0)
      return text_.substr(at, content.size());
    char* copy = static_cast<char*>(storage_.allocate(content.size(), 1));
    std::memcpy(copy, content.data(), content.size());
    return {copy, content.size()};
  }

  // How much of a plain scalar's text the parser reported as its content unchanged.
  size_t as_written(const Event& e) const {
    return e.style == ScalarStyle::plain && e.value.data() == text_.data() + e.start ? e.value.size() : 0;
  }

  // Moves the pending children from `first` on into the document.
  template <class T>
  YamlChildren<T> settle(std::vector<T>& pending, size_t first) {
    size_t count = pending.size() - first;
    if (count == 0) return {};
    T* settled = static_cast<T*>(storage_.allocate(count * sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(settled), pending.data() + first, count * sizeof(T));
    pending.resize(first);
    return {settled, count};
  }

  // Indexes the node that starts with `e` into `node`, reading the events up to its end.
  Status index(Event& e, size_t depth, size_t parent_column, bool flow, YamlNode& node) {
    if (depth > kMaxYamlEditDepth) return core::fail(unsupported("YAML mutation nesting exceeds 128 levels"));
    if (e.type == YAML_ALIAS_EVENT) return core::fail(unsupported("YAML aliases require manual editing"));
    bool node_event = e.type == YAML_SCALAR_EVENT || e.type == YAML_SEQUENCE_START_EVENT ||
                      e.type == YAML_MAPPING_START_EVENT;
    if (!node_event) return core::fail(unsupported("unexpected YAML node boundary"));
    if (e.anchored_or_tagged)
      return core::fail(unsupported("anchored or tagged YAML requires manual editing"));
    if (e.type == YAML_SCALAR_EVENT) {
      node = YamlNode{};
      node.set_value(e.value);
      node.style = e.style;
      node.start = static_cast<uint32_t>(e.start);
      KIV_TRY_ASSIGN(size_t end,
                     scalar_end_past(text_, e.start, e.style, false, flow, parent_column, as_written(e)));
      node.end = static_cast<uint32_t>(end);
      return {};
    }
    if (e.type == YAML_SEQUENCE_START_EVENT) return sequence(e, depth, parent_column, node);
    return mapping(e, depth, parent_column, flow, node);
  }

  Status bound_flow(YamlNode& node, const Event& end, char closer) {
    if (end.start >= text_.size() || text_[end.start] != closer)
      return core::fail(unsupported("could not bound a YAML flow collection"));
    node.end = static_cast<uint32_t>(end.start + 1);
    return {};
  }

  Status sequence(Event& e, size_t depth, size_t parent_column, YamlNode& node) {
    node = YamlNode{};
    node.kind = YamlNodeKind::Sequence;
    node.start = static_cast<uint32_t>(e.start);
    node.flow = e.start < text_.size() && text_[e.start] == '[';
    // A block item continues only on lines indented deeper than its dash, as the parser reads
    // it; with the parent's column each item would take every later one as its continuation.
    const bool dashed = !node.flow && e.start < text_.size() && text_[e.start] == '-';
    const size_t item_column = dashed ? e.column : parent_column;
    const size_t first = pending_items_.size();
    for (;;) {
      KIV_TRY(next_event(e));
      if (e.type == YAML_SEQUENCE_END_EVENT) {
        if (node.flow) {
          KIV_TRY(bound_flow(node, e, ']'));
        } else {
          node.end = pending_items_.size() == first ? node.start : pending_items_.back().end;
        }
        node.set_children(settle(pending_items_, first));
        return {};
      }
      YamlNode child;
      KIV_TRY(index(e, depth + 1, item_column, node.flow, child));
      pending_items_.push_back(child);
    }
  }

  Status mapping(Event& e, size_t depth, size_t parent_column, bool flow, YamlNode& node) {
    node = YamlNode{};
    node.kind = YamlNodeKind::Mapping;
    node.start = static_cast<uint32_t>(e.start);
    node.column = static_cast<uint32_t>(parent_column);
    node.flow = e.start < text_.size() && text_[e.start] == '{';
    // A pair written without braces in a flow list (`[a: 1, b]`) is a mapping in flow context:
    // its key and value end at the flow punctuation, as the parser reads them.
    const bool in_flow = flow || node.flow;
    const size_t first = pending_entries_.size();
    std::unordered_set<std::string_view> keys;
    Event value_event;
    for (;;) {
      KIV_TRY(next_event(e));
      const size_t count = pending_entries_.size() - first;
      if (e.type == YAML_MAPPING_END_EVENT) {
        if (node.flow) {
          KIV_TRY(bound_flow(node, e, '}'));
        } else {
          node.end = count == 0 ? node.start : pending_entries_.back().value.end;
        }
        node.set_children(settle(pending_entries_, first));
        return {};
      }
      const Event& key = e;
      if (key.type == YAML_SEQUENCE_START_EVENT || key.type == YAML_MAPPING_START_EVENT ||
          key.type == YAML_ALIAS_EVENT)
        return core::fail(unsupported("complex mapping keys require manual editing"));
      if (key.type != YAML_SCALAR_EVENT) return core::fail(unsupported("unexpected YAML node boundary"));
      if (key.anchored_or_tagged)
        return core::fail(unsupported("anchored or tagged YAML requires manual editing"));
      if (key.value == "<<" || repeats(first, keys, key.value))
        return core::fail(unsupported("merge or duplicate mapping keys require manual editing"));
      const size_t key_column = key.column;
      if (count == 0) {
        node.column = static_cast<uint32_t>(key_column);
        if (!node.flow) node.start = static_cast<uint32_t>(key.start);
      }
      const std::string_view key_text = key.value;
      KIV_TRY_ASSIGN(size_t key_end, scalar_end_past(text_, key.start, key.style, true, in_flow,
                                                     parent_column, as_written(key)));
      KIV_TRY_ASSIGN(size_t colon, colon_after(key_end));
      KIV_TRY(next_event(value_event));
      YamlNode value;
      if (value_event.type == YAML_SCALAR_EVENT && is_block(value_event.style)) {
        size_t header = colon + 1;
        while (header < text_.size() && is_break_or_space(text_[header])) ++header;
        if (header >= text_.size() || (text_[header] != '|' && text_[header] != '>'))
          return core::fail(
              unsupported("block scalar header separated by a comment requires manual editing"));
        value_event.start = header;
      }
      if (value_event.type == YAML_SCALAR_EVENT && value_event.style == ScalarStyle::plain &&
          value_event.value.empty() && !value_event.anchored_or_tagged) {
        value.start = value.end = static_cast<uint32_t>(colon + 1);
      } else {
        KIV_TRY(index(value_event, depth + 1, key_column, in_flow, value));
        bool moves =
            value.kind == YamlNodeKind::Sequence || (value.kind == YamlNodeKind::Mapping && !value.flow);
        if (moves && text_[value.start] != '[' && text_[value.start] != '{')
          value.start = static_cast<uint32_t>(colon + 1);
      }
      pending_entries_.push_back(YamlEntry{key_text, value});
      if (!keys.empty() || count + 1 == kLinearKeyScan) {
        if (keys.empty())
          for (size_t i = first; i < pending_entries_.size(); ++i) keys.insert(pending_entries_[i].key);
        else
          keys.insert(key_text);
      }
    }
  }

  // Small mappings, the most common, are searched directly; larger ones through a set.
  static constexpr size_t kLinearKeyScan = 16;

  bool repeats(size_t first, const std::unordered_set<std::string_view>& keys, std::string_view key) const {
    if (pending_entries_.size() - first < kLinearKeyScan) {
      for (size_t i = first; i < pending_entries_.size(); ++i)
        if (pending_entries_[i].key == key) return true;
      return false;
    }
    return keys.contains(key);
  }

  // The key's colon. Only white space may stand between a key and its colon: in `{a, b: 1}`
  // the first ":" after `a` belongs to `b`, and taking it would put `a`'s value there.
  Result<size_t> colon_after(size_t key_end) const {
    size_t i = key_end;
    while (i < text_.size() && is_break_or_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != ':') return core::fail(unsupported("missing YAML mapping colon"));
    return i;
  }

  std::string_view text_;
  core::yaml::MarkCursor marks_;
  YamlStorage& storage_;
  // Children of the collections still open, innermost last; a collection moves its own into the
  // document when it closes.
  std::vector<YamlNode> pending_items_;
  std::vector<YamlEntry> pending_entries_;
  yaml_parser_t parser_{};
  bool ready_ = false;
};

size_t line_content_end(std::string_view text, size_t from, size_t line_end) {
  while (line_end > from && is_break_or_space(text[line_end - 1])) --line_end;
  return line_end;
}

size_t quoted_end(std::string_view text, size_t start, char quote, bool* closed) {
  *closed = true;
  for (size_t i = start + 1; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'' && c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
    if (quote == '"' && c == '\\') {
      ++i;
      continue;
    }
    if (quote == '"' && c == '"') return i + 1;
  }
  *closed = false;
  return text.size();
}

size_t leading_spaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string_view line_at(std::string_view text, size_t pos) {
  size_t lf = text.find('\n', pos);
  return text.substr(pos, (lf == std::string_view::npos ? text.size() : lf) - pos);
}

// The characters at which the first line of a plain scalar may end, in block and in flow
// context; the scan skips all others in one test.
using PlainStops = std::array<bool, 256>;
constexpr PlainStops plain_stops(std::string_view stops) {
  PlainStops table{};
  for (char c : stops) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr PlainStops kBlockPlainStops = plain_stops("\n\r#:");
constexpr PlainStops kFlowPlainStops = plain_stops("\n\r#:,]}");

// Whether the parser takes the colon at `i` as the end of a plain scalar: one followed by
// white space or the end, and in flow context also by ",", "]" or "}". In block context
// `a:b`, `id:]` and `a:,b` are plain text.
bool ends_plain_at_colon(std::string_view text, size_t i, bool flow) {
  if (i + 1 >= text.size() || is_break_or_space(text[i + 1])) return true;
  return flow && (text[i + 1] == ',' || text[i + 1] == ']' || text[i + 1] == '}');
}

// The parser also breaks lines at a lone carriage return, U+0085, U+2028 and U+2029, even
// inside comments and quoted scalars; every range rule here counts line feeds only.
bool has_other_line_break(std::string_view text) {
  for (size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1))
    if (i + 1 == text.size() || text[i + 1] != '\n') return true;
  for (std::string_view line_break : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    if (text.find(line_break) != std::string_view::npos) return true;
  return false;
}

// Blocks from this size on are backed ahead of use, a stretch at a time: one call then backs
// sixty-four pages, where touching them would fault once per page.
constexpr size_t kBackedBlockBytes = 256 * 1024;
constexpr size_t kBackedStretchBytes = 256 * 1024;
constexpr uintptr_t kStoragePageBytes = 4096;

std::byte* storage_page_after(std::byte* p) {
  auto at = reinterpret_cast<uintptr_t>(p);
  return p + ((kStoragePageBytes - at % kStoragePageBytes) % kStoragePageBytes);
}
std::byte* storage_page_before(std::byte* p) {
  return p - reinterpret_cast<uintptr_t>(p) % kStoragePageBytes;
}

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& e : entries())
    if (e.key == key) return &e.value;
  return nullptr;
}

void* YamlStorage::allocate(size_t bytes, size_t alignment) {
  size_t skip = (0 - reinterpret_cast<uintptr_t>(next_)) & (alignment - 1);
  if (static_cast<size_t>(end_ - next_) < skip + bytes) {
    add_block(bytes);
    skip = 0;
  }
  std::byte* at = next_ + skip;
  next_ = at + bytes;
  if (next_ > backed_) back_up_to(next_);
  return at;
}

void YamlStorage::add_block(size_t at_least) {
  // Each block after the first doubles what the document holds.
  size_t size = std::max({at_least, blocks_.empty() ? first_block_bytes_ : reserved_, size_t{4096}});
  // operator new aligns for every fundamental type, which is all that is stored here.
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
  reserved_ += size;
  next_ = blocks_.back().get();
  end_ = next_ + size;
  // Small blocks come from memory the process has touched before; only large ones are backed
  // ahead of use.
  backed_ = size >= kBackedBlockBytes ? storage_page_after(next_) : end_;
}

void YamlStorage::back_up_to(std::byte* used) {
  std::byte* last_page = storage_page_before(end_);
  size_t room = last_page > backed_ ? static_cast<size_t>(last_page - backed_) : 0;
  size_t wanted = std::max(static_cast<size_t>(used - backed_), kBackedStretchBytes);
  std::byte* until = wanted >= room ? last_page : storage_page_after(backed_ + wanted);
  if (until <= backed_) {
    backed_ = end_;
    return;
  }
  // A hint: where the kernel cannot do it, the pages fault in one at a time as before.
  (void)::madvise(backed_, static_cast<size_t>(until - backed_), MADV_POPULATE_WRITE);
  backed_ = until;
}

Result<YamlDocument> parse_single_document(std::string_view text) {
  if (text.size() > kMaxYamlEditBytes)
    return core::fail(unsupported("YAML documents over 64 MiB require manual editing"));
  if (has_other_line_break(text))
    return core::fail(unsupported("YAML line breaks other than LF or CRLF require manual editing"));
  YamlDocument document;
  document.storage_.expect(text.size() * kTreeBytesPerTextByte);
  KIV_TRY(Indexer(text, document.storage_).document(document.root_));
  return document;
}

size_t column_of(std::string_view text, size_t offset) {
  return core::yaml::column_of(text, offset);
}

size_t next_line_start(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  size_t lf = text.find('\n', offset);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

Result<size_t> scalar_end(std::string_view text, size_t start, ScalarStyle style, bool is_key, bool flow,
                          size_t parent_column) {
  return scalar_end_past(text, start, style, is_key, flow, parent_column, 0);
}

namespace {

Result<size_t> scalar_end_past(std::string_view text, size_t start, ScalarStyle style, bool is_key, bool flow,
                               size_t parent_column, size_t known_content) {
  const size_t n = text.size();
  if (style == ScalarStyle::single_quoted || style == ScalarStyle::double_quoted) {
    char quote = style == ScalarStyle::single_quoted ? '\'' : '"';
    if (start >= n || text[start] != quote) return core::fail(unsupported("quoted scalar marker mismatch"));
    bool closed = false;
    size_t end = quoted_end(text, start, quote, &closed);
    if (!closed) return core::fail(unsupported("unclosed quoted scalar"));
    return end;
  }
  if (is_block(style)) {
    size_t pos = next_line_start(text, start);
    while (pos < n) {
      std::string_view line = line_at(text, pos);
      if (leading_spaces(line) <= parent_column && !core::text::is_blank(line)) break;
      pos = next_line_start(text, pos);
    }
    return pos;
  }
  // Plain, first line.
  if (start >= n) return start;
  char first = text[start];
  if (first == '\n' || first == '\r' || first == '#') return start;
  if (!is_key && first == ':' && ends_plain_at_colon(text, start, flow)) return start;
  if (flow && (first == ',' || first == ']' || first == '}')) return start;
  const auto& stops = flow ? kFlowPlainStops : kBlockPlainStops;
  // Content that the parser took as written holds none of the stops in block context.
  size_t i = flow ? start : start + known_content;
  bool stopped_at_comment = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (!stops[static_cast<unsigned char>(c)]) continue;
    if (c == '\n' || c == '\r') break;
    if (c == '#' && i > start && is_break_or_space(text[i - 1])) {
      stopped_at_comment = true;
      break;
    }
    if (c == ':' && ends_plain_at_colon(text, i, flow)) break;
    if (flow && (c == ',' || c == ']' || c == '}')) break;
  }
  size_t end = line_content_end(text, start, i);
  if (is_key || flow || stopped_at_comment || (i < n && text[i] == ':')) return end;
  // Plain value in block context: more deeply indented lines continue it.
  for (size_t pos = next_line_start(text, i); pos < n; pos = next_line_start(text, pos)) {
    std::string_view line = line_at(text, pos);
    size_t indent = leading_spaces(line);
    size_t body = indent;
    while (body < line.size() && is_break_or_space(line[body])) ++body;
    if (body == line.size() || line[body] == '#') continue;
    if (indent <= parent_column) break;
    size_t comment = std::string_view::npos;
    for (size_t k = body; k < line.size(); ++k) {
      if (line[k] == '#' && is_space_or_tab(line[k - 1])) {
        comment = k;
        break;
      }
    }
    if (comment != std::string_view::npos) return line_content_end(text, pos, pos + comment);
    end = line_content_end(text, pos, pos + line.size());
  }
  return end;
}

}  // namespace

}  // namespace kiv::source::yaml
