#include "source/yaml/document_index.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <optional>
#include <unordered_set>

#include "core/text.hpp"
#include "core/yaml/yaml_marks.hpp"

namespace kiv::source::yaml_edit {
namespace {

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
  bool anchored_or_tagged = false;
  std::string value;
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

class Indexer {
 public:
  explicit Indexer(std::string_view text) : text_(text), marks_(text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~Indexer() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  Result<YamlNode> document() {
    if (!ready_) return core::fail(Error::mutation_unsupported("YAML parser could not start"));
    KIV_TRY_ASSIGN(Event stream, next_event());
    if (stream.type != YAML_STREAM_START_EVENT) return core::fail(unsupported("YAML stream has no document"));
    KIV_TRY_ASSIGN(Event doc, next_event());
    if (doc.type != YAML_DOCUMENT_START_EVENT) return core::fail(unsupported("YAML stream has no document"));
    KIV_TRY_ASSIGN(Event first, next_event());
    KIV_TRY_ASSIGN(YamlNode root, index(first, 0, 0, false));
    KIV_TRY_ASSIGN(Event doc_end, next_event());
    if (doc_end.type != YAML_DOCUMENT_END_EVENT)
      return core::fail(unsupported("multiple YAML documents require manual editing"));
    KIV_TRY_ASSIGN(Event stream_end, next_event());
    if (stream_end.type != YAML_STREAM_END_EVENT)
      return core::fail(unsupported("multiple YAML documents require manual editing"));
    return root;
  }

 private:
  Result<Event> next_event() {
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
    Event e;
    e.type = raw.type;
    auto start = marks_.byte_offset(raw.start_mark.index);
    bool inside = start.has_value();
    if (inside) e.start = *start;
    const yaml_char_t* anchor = nullptr;
    const yaml_char_t* tag = nullptr;
    if (raw.type == YAML_SCALAR_EVENT) {
      anchor = raw.data.scalar.anchor;
      tag = raw.data.scalar.tag;
      e.value.assign(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length);
      e.style = style_of(raw.data.scalar.style);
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
    return e;
  }

  Result<YamlNode> index(Event& e, size_t depth, size_t parent_column, bool flow) {
    if (depth > kMaxYamlEditDepth) return core::fail(unsupported("YAML mutation nesting exceeds 128 levels"));
    if (e.type == YAML_ALIAS_EVENT) return core::fail(unsupported("YAML aliases require manual editing"));
    bool node_event = e.type == YAML_SCALAR_EVENT || e.type == YAML_SEQUENCE_START_EVENT ||
                      e.type == YAML_MAPPING_START_EVENT;
    if (!node_event) return core::fail(unsupported("unexpected YAML node boundary"));
    if (e.anchored_or_tagged)
      return core::fail(unsupported("anchored or tagged YAML requires manual editing"));
    if (e.type == YAML_SCALAR_EVENT) {
      YamlNode node;
      node.value = std::move(e.value);
      node.style = e.style;
      node.start = e.start;
      KIV_TRY_ASSIGN(node.end, scalar_end(text_, e.start, e.style, false, flow, parent_column));
      return node;
    }
    if (e.type == YAML_SEQUENCE_START_EVENT) return sequence(e, depth, parent_column);
    return mapping(e, depth, parent_column);
  }

  Status bound_flow(YamlNode& node, const Event& end, char closer) {
    if (end.start >= text_.size() || text_[end.start] != closer)
      return core::fail(unsupported("could not bound a YAML flow collection"));
    node.end = end.start + 1;
    return {};
  }

  Result<YamlNode> sequence(Event& e, size_t depth, size_t parent_column) {
    YamlNode node;
    node.kind = YamlNodeKind::Sequence;
    node.start = e.start;
    node.flow = e.start < text_.size() && text_[e.start] == '[';
    for (;;) {
      KIV_TRY_ASSIGN(Event item, next_event());
      if (item.type == YAML_SEQUENCE_END_EVENT) {
        if (node.flow) {
          KIV_TRY(bound_flow(node, item, ']'));
        } else {
          node.end = node.items.empty() ? node.start : node.items.back().end;
        }
        return node;
      }
      KIV_TRY_ASSIGN(YamlNode child, index(item, depth + 1, parent_column, node.flow));
      node.items.push_back(std::move(child));
    }
  }

  Result<YamlNode> mapping(Event& e, size_t depth, size_t parent_column) {
    YamlNode node;
    node.kind = YamlNodeKind::Mapping;
    node.start = e.start;
    node.column = parent_column;
    node.flow = e.start < text_.size() && text_[e.start] == '{';
    std::unordered_set<std::string> keys;
    for (;;) {
      KIV_TRY_ASSIGN(Event key, next_event());
      if (key.type == YAML_MAPPING_END_EVENT) {
        if (node.flow) {
          KIV_TRY(bound_flow(node, key, '}'));
        } else {
          node.end = node.entries.empty() ? node.start : node.entries.back().value.end;
        }
        return node;
      }
      if (key.type == YAML_SEQUENCE_START_EVENT || key.type == YAML_MAPPING_START_EVENT ||
          key.type == YAML_ALIAS_EVENT)
        return core::fail(unsupported("complex mapping keys require manual editing"));
      if (key.type != YAML_SCALAR_EVENT) return core::fail(unsupported("unexpected YAML node boundary"));
      if (key.anchored_or_tagged)
        return core::fail(unsupported("anchored or tagged YAML requires manual editing"));
      if (key.value == "<<" || repeats(node, keys, key.value))
        return core::fail(unsupported("merge or duplicate mapping keys require manual editing"));
      size_t key_column = column_of(text_, key.start);
      if (node.entries.empty()) {
        node.column = key_column;
        if (!node.flow) node.start = key.start;
      }
      KIV_TRY_ASSIGN(size_t key_end, scalar_end(text_, key.start, key.style, true, node.flow, parent_column));
      KIV_TRY_ASSIGN(size_t colon, colon_after(key_end));
      KIV_TRY_ASSIGN(Event value_event, next_event());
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
        value.start = value.end = colon + 1;
      } else {
        KIV_TRY_ASSIGN(value, index(value_event, depth + 1, key_column, node.flow));
        bool moves =
            value.kind == YamlNodeKind::Sequence || (value.kind == YamlNodeKind::Mapping && !value.flow);
        if (moves && text_[value.start] != '[' && text_[value.start] != '{') value.start = colon + 1;
      }
      node.entries.push_back(YamlEntry{std::move(key.value), std::move(value)});
      if (!keys.empty() || node.entries.size() == kLinearKeyScan) {
        if (keys.empty())
          for (const auto& entry : node.entries) keys.insert(entry.key);
        else
          keys.insert(node.entries.back().key);
      }
    }
  }

  // Small mappings, the most common, are searched directly; larger ones through a set.
  static constexpr size_t kLinearKeyScan = 16;

  static bool repeats(const YamlNode& node, const std::unordered_set<std::string>& keys,
                      std::string_view key) {
    if (node.entries.size() < kLinearKeyScan) {
      for (const auto& entry : node.entries)
        if (entry.key == key) return true;
      return false;
    }
    return keys.contains(std::string(key));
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

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

Result<YamlNode> parse_single_document(std::string_view text) {
  if (has_other_line_break(text))
    return core::fail(unsupported("YAML line breaks other than LF or CRLF require manual editing"));
  return Indexer(text).document();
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
      if (!core::text::is_blank(line) && leading_spaces(line) <= parent_column) break;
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
  size_t i = start;
  bool stopped_at_comment = false;
  for (; i < n; ++i) {
    char c = text[i];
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

}  // namespace kiv::source::yaml_edit
