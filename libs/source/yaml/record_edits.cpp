#include "source/yaml/record_edits.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "core/yaml/yaml_marks.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/yaml/document_index.hpp"
#include "source/yaml/value_text.hpp"

namespace kiv::source::yaml {
namespace {

using core::Error;
using core::Json;
using core::Result;

bool is_break_or_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

Error pointer_missing() {
  return Error::source_conflict("exact YAML record pointer is missing");
}

std::string decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += segment[i];
    }
  }
  // "~1" is decoded first, so a "~" it produced never combines with what follows.
  std::string decoded;
  decoded.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    decoded += out[i];
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') ++i;
  }
  return decoded;
}

// Digits only, after at most one "+"; leading zeros allowed; within 64 bits.
std::optional<uint64_t> sequence_index(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty() || segment.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return value;
}

Result<const YamlNode*> resolve(const YamlNode& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (!pointer.starts_with('/')) return core::fail(Error::mutation_unsupported("expected JSON pointer"));
  const YamlNode* node = &root;
  std::string_view rest = pointer.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string segment = decode_segment(rest.substr(0, slash));
    if (node->kind == YamlNodeKind::Mapping) {
      node = node->find(segment);
      if (node == nullptr) return core::fail(pointer_missing());
    } else if (node->kind == YamlNodeKind::Sequence) {
      auto index = sequence_index(segment);
      if (!index || *index >= node->items().size()) return core::fail(pointer_missing());
      node = &node->items()[*index];
    } else {
      return core::fail(pointer_missing());
    }
    if (slash == std::string_view::npos) return node;
    rest.remove_prefix(slash + 1);
  }
}

// A plain scalar's span is certain when it is the content itself, or reads back as it.
bool plain_bounds_are_certain(std::string_view span, const YamlNode& scalar) {
  if (core::text::trim(span) == scalar.value()) return true;
  if (span.find('#') != std::string_view::npos) return false;
  auto read = core::yaml::read_yaml_document(span);
  return read && read->is_string() && read->get_ref<const std::string&>() == scalar.value();
}

// A span that ended with a line break (a block scalar, or a collection ending in one) keeps
// one after a replacement without it, so that the next line never joins the new value's.
void keep_final_break(std::string_view text, const YamlNode& old, std::string& replacement,
                      std::string_view line_ending) {
  if (old.end > old.start && text[old.end - 1] == '\n' && !replacement.ends_with('\n'))
    replacement += line_ending;
}

// A block scalar's header may stand on a line of its own, where no other value could: the
// replacement then starts right after the key's colon.
void start_after_colon(std::string_view text, TextReplacement& r) {
  size_t i = r.start;
  bool crossed_line = false;
  while (i > 0 && is_break_or_blank(text[i - 1])) crossed_line |= text[--i] == '\n';
  if (!crossed_line || i == 0 || text[i - 1] != ':') return;
  r.start = i;
  r.text.insert(0, " ");
}

Result<TextReplacement> replace_value(std::string_view text, const YamlNode& old, const Json& value,
                                      std::string_view line_ending) {
  TextReplacement r{old.start, old.end, {}};
  if (old.kind != YamlNodeKind::Scalar) {
    size_t line_end = next_line_start(text, old.end);
    if (text.substr(old.start, line_end - old.start).find('#') != std::string_view::npos)
      return core::fail(
          Error::mutation_unsupported("collection replacement would lose comments; edit individual fields"));
    KIV_TRY_ASSIGN(std::string written, write_yaml_string(value));
    size_t n;
    bool leading_space = old.end > old.start &&
                         core::text::is_unicode_whitespace(core::text::decode_utf8(text, old.start, &n));
    r.text = (leading_space ? " " : "") + written;
  } else {
    std::string_view span = text.substr(old.start, old.end - old.start);
    if (old.style == ScalarStyle::plain && !span.empty() && !plain_bounds_are_certain(span, old))
      return core::fail(
          Error::mutation_unsupported("ambiguous multiline plain scalar boundaries require manual editing"));
    KIV_TRY_ASSIGN(r.text, scalar_replacement_text(value, old, text, line_ending));
    if (span.empty()) r.text.insert(0, " ");
    bool block = old.style == ScalarStyle::literal || old.style == ScalarStyle::folded;
    if (block && !r.text.starts_with('|') && !r.text.starts_with('>')) start_after_colon(text, r);
  }
  keep_final_break(text, old, r.text, line_ending);
  // The parser ends a quoted scalar or a flow collection at its closer even when a comment
  // follows with no space; after plain text the "#" would join the value.
  bool closed = r.text.ends_with('"') || r.text.ends_with('\'') || r.text.ends_with(']') ||
                r.text.ends_with('}') || r.text.ends_with('\n');
  if (old.end < text.size() && text[old.end] == '#' && !closed) r.text += ' ';
  return r;
}

// Whether a flow mapping's last entry is already followed by a comma, as in `{a: 1, }`.
bool has_trailing_comma(std::string_view text, const YamlNode& record) {
  for (size_t i = record.entries().back().value.end; i + 1 < record.end; ++i) {
    if (text[i] == ',') return true;
    if (text[i] == '#') i = next_line_start(text, i) - 1;
  }
  return false;
}

// A block scalar whose text ends without a line break holds no final line feed; a line added
// after it would give it one, unless its header strips final line feeds anyway.
bool ends_in_unstripped_block_scalar(const YamlNode& record, std::string_view text) {
  const YamlNode* last = &record;
  for (;;) {
    if (last->kind == YamlNodeKind::Mapping && !last->entries().empty())
      last = &last->entries().back().value;
    else if (last->kind == YamlNodeKind::Sequence && !last->items().empty())
      last = &last->items().back();
    else
      break;
  }
  if (last->style != ScalarStyle::literal && last->style != ScalarStyle::folded) return false;
  if (last->kind != YamlNodeKind::Scalar) return false;
  std::string_view header = text.substr(last->start, next_line_start(text, last->start) - last->start);
  size_t indicator_end = header.find_first_of(" \t\r\n#");
  return header.substr(0, indicator_end).find('-') == std::string_view::npos;
}

}  // namespace

Result<std::string> apply_yaml_edits(std::string_view text, std::string_view pointer,
                                     const FieldEdits& edits) {
  KIV_TRY_ASSIGN(YamlDocument document, parse_single_document(text));
  return apply_yaml_edits(document, text, pointer, edits);
}

Result<std::string> apply_yaml_edits(const YamlDocument& document, std::string_view text,
                                     std::string_view pointer, const FieldEdits& edits) {
  KIV_TRY_ASSIGN(const YamlNode* record, resolve(document.root(), pointer));
  if (record->kind != YamlNodeKind::Mapping)
    return core::fail(Error::mutation_unsupported("the exact YAML record must be a mapping"));
  const std::string_view line_ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  std::vector<TextReplacement> plan;
  std::vector<std::string> new_lines;
  for (const auto& [name, value] : edits) {
    if (const YamlNode* old = record->find(name)) {
      KIV_TRY_ASSIGN(TextReplacement r, replace_value(text, *old, value, line_ending));
      plan.push_back(std::move(r));
      continue;
    }
    KIV_TRY_ASSIGN(std::string key, write_yaml_string(Json(name)));
    KIV_TRY_ASSIGN(std::string written, write_yaml_string(value));
    new_lines.push_back(key + ": " + written);
  }
  if (!new_lines.empty()) {
    TextReplacement insertion;
    if (record->flow) {
      insertion.start = insertion.end = record->end - 1;
      bool separated = record->entries().empty() || has_trailing_comma(text, *record);
      for (size_t i = 0; i < new_lines.size(); ++i) {
        if (i > 0 || !separated) insertion.text += ", ";
        insertion.text += new_lines[i];
      }
    } else {
      size_t at =
          record->end > 0 && text[record->end - 1] == '\n' ? record->end : next_line_start(text, record->end);
      insertion.start = insertion.end = at;
      // The value that ends the text may be replaced: its new text decides whether a break is
      // needed.
      auto last_value = std::find_if(plan.begin(), plan.end(), [&](const auto& r) { return r.end == at; });
      if (last_value != plan.end()) {
        if (!last_value->text.ends_with('\n')) insertion.text += line_ending;
      } else if (at == 0 || text[at - 1] != '\n') {
        if (ends_in_unstripped_block_scalar(*record, text))
          return core::fail(Error::mutation_unsupported(
              "a block scalar that ends the text without a line break requires manual editing"));
        insertion.text += line_ending;
      }
      std::string indent(record->column, ' ');
      for (const auto& line : new_lines) insertion.text += indent + line + std::string(line_ending);
    }
    plan.push_back(std::move(insertion));
  }

  // Applied from the back so that offsets into the old text stay valid. Of two changes at the
  // same offset the later planned goes in first, so that the earlier one ends up in front of
  // it: a value written at the end of the text precedes the lines added after it.
  std::vector<size_t> order(plan.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return plan[a].start != plan[b].start ? plan[a].start > plan[b].start : a > b;
  });
  std::string out(text);
  size_t limit = text.size();
  for (size_t i : order) {
    const auto& r = plan[i];
    if (r.end > limit) return core::fail(Error::mutation_unsupported("overlapping YAML field edits"));
    out.replace(r.start, r.end - r.start, r.text);
    limit = r.start;
  }
  return out;
}

std::optional<RecordLocation> locate_record_pointer(std::string_view text, std::string_view pointer) {
  auto document = parse_single_document(text);
  if (!document) return std::nullopt;
  auto node = resolve(document->root(), pointer);
  if (!node) return std::nullopt;
  auto at = core::yaml::position_at(text, (*node)->start);
  return RecordLocation{at.line, at.column};
}

std::string unescape_pointer_segment(std::string_view segment) {
  return decode_segment(segment);
}

std::string entry_pointer(std::string_view collection, std::string_view key) {
  return "/" + core::text::escape_pointer_segment(collection) + "/" + core::text::escape_pointer_segment(key);
}

}  // namespace kiv::source::yaml
