/*
 * Turns a JSON value into the text that takes the place of an existing YAML scalar.
 * scalar_replacement_text picks a writer by the old scalar's style: plain text is kept only if the
 * reader gives it back unchanged, while quoted and block forms are built from the old scalar's
 * column, header and indentation. write_yaml_string supplies the escaped JSON form, and some line
 * breaks are refused as errors instead. The functions share no state; they return text or an error
 * and leave the splice into the document to the caller.
 */
#include "source/yaml/value_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"

namespace kiv::source::yaml {
namespace {

using core::Error;
using core::Json;
using core::Result;

bool is_special_break(char32_t c) {
  return c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Outside YAML's printable set (tab, line feed and carriage return are written by the JSON
// escapes before this is asked).
bool is_unprintable(char32_t c) {
  // U+0085 lies inside the 0x7F to 0x9F range but counts as a line break here, so it is left to
  // is_special_break; write_yaml_string has to ask both predicates.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F && c != 0x85) || c == 0xFFFE || c == 0xFFFF;
}

bool has_char(std::string_view s, bool (*pred)(char32_t)) {
  // Advances by the decoded length, so pred sees whole code points and not bytes: U+2028 takes
  // three bytes in UTF-8 and is tested once.
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = core::text::decode_utf8(s, i, &n);
    if (pred(c)) return true;
    i += n;
  }
  return false;
}

bool has_special_break_or_cr(std::string_view s) {
  return s.find('\r') != std::string_view::npos || has_char(s, is_special_break);
}

bool has_unprintable_text(std::string_view s) {
  return has_char(s, [](char32_t c) { return c != '\t' && c != '\n' && c != '\r' && is_unprintable(c); });
}

bool has_non_finite(const Json& value) {
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. The
  // pointers stay valid because the value is not changed during the walk.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return true;
    if (v->is_structured())
      for (const auto& child : *v) pending.push_back(&child);
  }
  return false;
}

bool plain_is_safe(const std::string& s) {
  if (s.empty()) return false;
  // The read-back below sees the text alone, not the flow list or map that may surround it, so
  // characters that end a plain scalar there, or could start a comment, are ruled out first.
  if (s.find_first_of("[]{},#\n\r") != std::string::npos) return false;
  if (has_char(s, is_special_break)) return false;
  if (core::text::has_outer_whitespace(s)) return false;
  if (s.find(": ") != std::string::npos) return false;
  // Catches text that reads as another type or shape: "12" becomes a number, "true" a boolean and
  // "- a" a list, so each fails the string test and is written as JSON.
  auto read = core::yaml::read_yaml_document(s);
  return read && read->is_string() && read->get_ref<const std::string&>() == s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t lf = text.find('\n', pos);
    // The remainder is pushed even when empty, so the result has at least one line, and "a\n"
    // gives "a" and "".
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

Result<std::string> single_quoted(const std::string& s, const YamlNode& old, std::string_view old_text,
                                  std::string_view line_ending) {
  std::string out = "'";
  // Text on one line needs no folding, so its edge spaces survive between the quotes and only the
  // quote itself is doubled: it's becomes 'it''s'.
  if (s.find('\n') == std::string::npos && !has_special_break_or_cr(s)) {
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  // Folding drops the white space around a break, so "a \nb" would come back without its space; it
  // is refused here.
  if (has_special_break_or_cr(s) || has_edge_whitespace(s))
    return core::fail(Error::mutation_unsupported(
        "single-quoted multiline replacement cannot preserve edge whitespace or special line breaks"));
  // Inside quotes a line break folds to a space and k empty lines give k line feeds, so a run
  // of k line feeds is one break followed by k empty lines.
  std::string indent(column_of(old_text, old.start) + 2, ' ');
  for (size_t i = 0; i < s.size();) {
    // With the old quote at column 3 the indent is 5. "a\n\nb" has a run of 2, so three line
    // endings are written, then five spaces and b.
    if (s[i] == '\n') {
      size_t run = 0;
      while (i < s.size() && s[i] == '\n') ++run, ++i;
      out += line_ending;
      for (size_t k = 0; k < run; ++k) out += line_ending;
      out += indent;
      continue;
    }
    out += s[i];
    if (s[i] == '\'') out += '\'';
    ++i;
  }
  return out + "'";
}

Result<std::string> block(const std::string& s, const YamlNode& old, std::string_view old_text,
                          std::string_view line_ending) {
  if (has_special_break_or_cr(s))
    return core::fail(
        Error::mutation_unsupported("block scalar cannot preserve these line break characters"));
  std::string_view span = old_text.substr(old.start, old.end - old.start);
  size_t header_end = span.find('\n');
  std::string_view header = span.substr(0, header_end);
  if (header.ends_with('\r')) header.remove_suffix(1);
  size_t indicator_end = 0;
  // Separates the indicator from what follows it: "|2- # note" gives "|2-" and " # note". The
  // second part is written back as it stands, which keeps a header comment.
  while (indicator_end < header.size()) {
    size_t n;
    char32_t c = core::text::decode_utf8(header, indicator_end, &n);
    if (c == '#' || core::text::is_unicode_whitespace(c)) break;
    indicator_end += n;
  }
  std::string_view indicator = header.substr(0, indicator_end);
  std::string_view rest = header.substr(indicator_end);
  size_t digit_at = indicator.find_first_of("0123456789");
  bool explicit_indent = digit_at != std::string_view::npos;

  // Final line feeds are counted apart from the body because the chomping sign carries them; the
  // body lines below hold none of them.
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = std::string_view(s).substr(0, s.size() - trailing);
  std::vector<std::string_view> lines;
  if (!body.empty()) lines = split_lines(body);
  // Without an indentation digit the reader takes the indentation from the first line with
  // content, so leading spaces there would be read as indentation and lost.
  if (!explicit_indent) {
    for (auto line : lines) {
      if (line.empty()) continue;
      if (line.front() == ' ') return write_yaml_string(Json(s));
      break;
    }
  }

  // The indentation of the old body: the spaces before its first line with content, less the
  // spaces that belong to that line's content (there are such only under an indentation digit).
  size_t body_indent = column_of(old_text, old.start) + 2;
  if (header_end != std::string_view::npos) {
    for (auto line : split_lines(span.substr(header_end + 1))) {
      if (core::text::is_blank(line)) continue;
      size_t content_spaces = 0;
      for (auto content : split_lines(old.value())) {
        if (core::text::is_blank(content)) continue;
        content_spaces = content.find_first_not_of(' ');
        break;
      }
      // For a header "|2-" over "    old", the old value is "  old": 4 spaces in the source less 2
      // of content leave an indentation of 2.
      size_t spaces = line.find_first_not_of(' ');
      body_indent = spaces >= content_spaces ? spaces - content_spaces : spaces;
      break;
    }
  }

  std::string out(1, old.style == ScalarStyle::literal ? '|' : '>');
  if (explicit_indent) out += indicator[digit_at];
  // The old chomping sign is dropped and a new one derived from the count: "-" for no final line
  // feed, nothing for one, "+" for two or more.
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  out += rest;
  out += line_ending;
  auto starts_more_indented = [](std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
  };
  std::string pad(body_indent, ' ');
  for (size_t i = 0; i < lines.size(); ++i) {
    out += pad;
    out += lines[i];
    out += line_ending;
    // Literal style keeps breaks as they are, and folding leaves breaks next to more-indented
    // lines alone, so only ordinary folded lines go on to the extra break.
    if (old.style != ScalarStyle::folded || lines[i].empty() || starts_more_indented(lines[i])) continue;
    // Folding turns a single break between two ordinary lines into a space; one more break
    // keeps the line feed.
    size_t next = i + 1;
    while (next < lines.size() && lines[next].empty()) ++next;
    if (next < lines.size() && !starts_more_indented(lines[next])) {
      out += pad;
      out += line_ending;
    }
  }
  // The last body line already ended with one line ending, so "new\n\n" with a count of 2 needs
  // one more.
  for (size_t k = 1; k < trailing; ++k) out += line_ending;
  return out;
}

}  // namespace

Result<std::string> write_yaml_string(const Json& value) {
  // Both checks come before serialization, so the compact text below can be decoded as UTF-8
  // throughout.
  if (has_non_finite(value)) return core::fail(Error::json("cannot write a non-finite number as JSON"));
  if (!core::json::texts_are_utf8(value))
    return core::fail(Error::json("cannot write text that is not valid UTF-8"));
  std::string compact = core::json::compact(value);
  std::string out;
  out.reserve(compact.size());
  for (size_t i = 0; i < compact.size();) {
    size_t n;
    char32_t c = core::text::decode_utf8(compact, i, &n);
    // Such characters stand only inside JSON strings, where \u escapes mean the same in YAML.
    if (is_special_break(c) || (c >= 0x20 && is_unprintable(c))) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out.append(compact, i, n);
    }
    i += n;
  }
  return out;
}

Result<std::string> scalar_replacement_text(const Json& value, const YamlNode& old, std::string_view old_text,
                                            std::string_view line_ending) {
  if (!value.is_string()) return write_yaml_string(value);
  const auto& s = value.get_ref<const std::string&>();
  switch (old.style) {
    case ScalarStyle::plain:
      return plain_is_safe(s) ? Result<std::string>(s) : write_yaml_string(value);
    case ScalarStyle::single_quoted:
      // A single-quoted scalar has no escapes, so unprintable characters force the JSON form
      // before the multiline rules are looked at.
      if (has_unprintable_text(s)) return write_yaml_string(value);
      return single_quoted(s, old, old_text, line_ending);
    case ScalarStyle::double_quoted:
      return write_yaml_string(value);
    case ScalarStyle::literal:
    case ScalarStyle::folded:
      // Leaves the switch for the block call at the end, which refuses these characters. This test
      // comes first, so text that also holds unprintable characters is refused too and not written
      // as JSON.
      if (has_special_break_or_cr(s)) break;
      if (has_unprintable_text(s)) return write_yaml_string(value);
      return block(s, old, old_text, line_ending);
  }
  return block(s, old, old_text, line_ending);
}

bool has_edge_whitespace(std::string_view text) {
  for (auto line : split_lines(text)) {
    // trim would otherwise take the carriage return for edge white space, and "a\r\nb" would be
    // reported.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && core::text::trim(line).size() != line.size()) return true;
  }
  return false;
}

}  // namespace kiv::source::yaml
