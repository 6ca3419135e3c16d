// The exemptions for values that only describe a secret: placeholders, and
// JSON Schema / OpenAPI descriptions written as JSON or as an indented YAML block.
#include <algorithm>
#include <array>

#include "core/error_details.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/line_scan.hpp"
#include "core/secrets/internal/scan_limits.hpp"
#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"

namespace kiv::core::secrets {
namespace {

using internal::indentation;
using internal::kSchemaReadCap;
using internal::trim_start;
using namespace std::string_view_literals;

bool starts_with_whitespace(std::string_view s) {
  if (s.empty()) return false;
  size_t n;
  return text::is_unicode_whitespace(text::decode_utf8(s, 0, &n));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Cuts `s` to at most `cap` bytes without splitting a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view s, size_t cap) {
  if (s.size() <= cap) return s;
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The characters of a $NAME or ${NAME} placeholder after its '$'.
bool placeholder_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '{' ||
         c == '}';
}

bool is_clean_string(const Json& v) {
  return v.is_string() && !classify_text(v.get_ref<const std::string&>());
}

bool is_placeholder_or_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return is_placeholder(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

bool one_of(const Json& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool schema_description_at(const Json& value, int depth);

bool schema_member_ok(const std::string& key, const Json& v, int depth) {
  if (key == "type")
    return one_of(v, {"null", "http", "array", "object", "number", "string", "apiKey", "oauth2", "boolean",
                      "integer", "openIdConnect"});
  if (key == "in") return one_of(v, {"query", "header", "cookie"});
  if (key == "scheme") {
    if (!v.is_string()) return false;
    std::string lower = ascii_lower(v.get_ref<const std::string&>());
    return lower == "basic" || lower == "bearer" || lower == "digest" || lower == "negotiate";
  }
  if (key == "$ref" || key == "name" || key == "title" || key == "format" || key == "$schema" ||
      key == "pattern" || key == "description" || key == "bearerFormat" || key == "openIdConnectUrl")
    return is_clean_string(v);
  if (key == "items") return schema_description_at(v, depth + 1);
  if (key == "properties" || key == "$defs" || key == "definitions") {
    if (!v.is_object()) return false;
    for (const auto& [k, child] : v.items()) {
      if (classify_text(k)) return false;
      if (!schema_description_at(child, depth + 1)) return false;
    }
    return true;
  }
  if (key == "additionalProperties") return v.is_boolean() || schema_description_at(v, depth + 1);
  if (key == "required") {
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [](const Json& e) { return is_clean_string(e); });
  }
  if (key == "enum" || key == "examples") {
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [](const Json& e) { return is_placeholder_or_empty(e); });
  }
  if (key == "const" || key == "default" || key == "example") return is_placeholder_or_empty(v);
  if (key == "minimum" || key == "maximum" || key == "multipleOf" || key == "exclusiveMinimum" ||
      key == "exclusiveMaximum")
    return v.is_number();
  if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength")
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  if (key == "readOnly" || key == "nullable" || key == "writeOnly" || key == "deprecated" ||
      key == "uniqueItems")
    return v.is_boolean();
  return false;
}

// Values nested deeper than the JSON bound are no schema: the caller then
// treats the value as the secret it may be.
bool schema_description_at(const Json& value, int depth) {
  if (depth > json::kMaxDepth) return false;
  if (!value.is_object() || value.empty()) return false;
  if (!value.contains("type") && !value.contains("$ref")) return false;
  for (const auto& [key, v] : value.items()) {
    if (key.size() < 2 || key.size() > 20) return false;
    if (!schema_member_ok(key, v, depth)) return false;
  }
  return true;
}

bool ends_json_value(std::string_view after) {
  if (after.empty()) return true;
  if (starts_with_whitespace(after)) return true;
  char c = after[0];
  return c == ',' || c == ';' || c == '}' || c == ']' || c == ')' || c == '`';
}

// Reads the JSON value at the start of `slice`, charging the work budget for
// what is read rather than for the whole slice: a short value followed by a
// long text must not spend the budget of the text. The value is read from a
// window that doubles while the reading runs off the window's end; a value
// that ends, or a syntax error found, inside the window reads the same from the
// whole slice. None when the budget ran out.
std::optional<Result<json::ParsedPrefix>> read_json_prefix(std::string_view slice) {
  json::ParseOptions options;
  options.max_depth = json::kMaxDepth;
  for (size_t window = 64;; window *= 2) {
    std::string_view part = cut_at_char_boundary(slice, window);
    if (!internal::charge(part.size())) return std::nullopt;
    auto parsed = json::parse_prefix(part, options);
    if (parsed || part.size() == slice.size()) return parsed;
    // Only a failure at the window's end can be the window's doing.
    auto* stop = parsed.error().details<JsonSyntaxDetails>();
    if (!stop || stop->consumed != part.size()) return parsed;
  }
}

// indentation(line) >= n, reading no further than needed.
bool indented_at_least(std::string_view line, size_t n) {
  size_t i = 0;
  while (i < n && i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= n) return true;
  if (i == line.size() || line[i] == '\n') return false;
  unsigned char c = static_cast<unsigned char>(line[i]);
  if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) return false;
  return indentation(line) >= n;
}

}  // namespace

bool is_placeholder(std::string_view input) {
  std::string_view t = text::trim(input);
  if (t.empty()) return true;
  if (t.size() <= kWithheldText.size()) {
    std::string lower = ascii_lower(t);
    for (std::string_view p :
         {"***"sv, "[redacted]"sv, "<redacted>"sv, "[withheld]"sv, "<withheld>"sv, kWithheldText})
      if (lower == p) return true;
  }
  if (t[0] != '$') return false;
  if (t.size() >= 3 && t[1] == '{' && t.back() == '}') return is_name(t.substr(2, t.size() - 3));
  return is_name(t.substr(1));
}

bool has_concrete_value(std::string_view input) {
  std::string_view t = trim_start(input);
  if (t.empty()) return false;
  // The marker that redaction leaves is no value either, though it holds blanks.
  for (std::string_view empty : {"null"sv, "~"sv, "{}"sv, "[]"sv, kWithheldText}) {
    if (!t.starts_with(empty)) continue;
    std::string_view after = t.substr(empty.size());
    if (after.empty() || starts_with_whitespace(after)) return false;
    char c = after[0];
    if (c == ',' || c == ';' || c == ']' || c == '}') return false;
  }
  std::string_view token;
  char first = t[0];
  if (first == '"' || first == '\'' || first == '`') {
    size_t close = t.find(first, 1);
    token = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
  } else {
    size_t i = 0;
    while (i < t.size()) {
      size_t n;
      char32_t c = text::decode_utf8(t, i, &n);
      if (text::is_unicode_whitespace(c) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '`') break;
      // An unquoted token holds no white space, so past ten bytes only a $NAME
      // or ${NAME} form could still be a placeholder: stop reading a long value early.
      if (i >= 10 && (first != '$' || !placeholder_name_char(c))) return true;
      i += n;
    }
    token = t.substr(0, i);
  }
  if (token == "~" || token == "{}" || token == "[]" || token == "null") return false;
  return !is_placeholder(token);
}

bool is_schema_description(const Json& value) {
  return schema_description_at(value, 1);
}

bool is_schema_text(std::string_view text) {
  if (!internal::charge(text.size())) return false;
  yaml::YamlLimits limits;
  limits.max_depth = json::kMaxDepth;
  limits.max_nodes = 65536;
  auto value = yaml::yaml_to_json(text, limits);
  if (!value) return false;
  return is_schema_description(*value);
}

bool value_is_schema(std::string_view input) {
  if (!internal::may_nest()) return false;
  std::string_view t = trim_start(input);
  std::string_view skipped = input.substr(0, input.size() - t.size());
  if (t.starts_with('{')) {
    auto read = read_json_prefix(cut_at_char_boundary(t, kSchemaReadCap));
    if (!read) return false;
    auto& parsed = *read;
    if (parsed) {
      if (!ends_json_value(t.substr(parsed->end))) return false;
      return is_schema_description(parsed->value) && is_schema_text(t.substr(0, parsed->end));
    }
    std::string_view window = t.substr(0, kSchemaReadCap + 1);
    size_t line_end = window.find('\n');
    if (!internal::charge(line_end == std::string_view::npos ? window.size() : line_end)) return false;
    std::string_view line = line_end == std::string_view::npos ? t : t.substr(0, line_end);
    if (line.size() > kSchemaReadCap) return false;
    return is_schema_text(line);
  }
  if (skipped.find('\n') == std::string_view::npos) return false;
  // The block starts at the beginning of the line holding the first non-blank character.
  size_t block_start = skipped.rfind('\n') + 1;
  std::string_view rest = input.substr(block_start);
  size_t first_indent = indentation(rest);
  if (first_indent == 0) return false;
  // The block is a run of whole lines of the text, so it is read in place. No
  // line is searched past the cap: a line that long makes the block too long.
  size_t pos = 0;
  size_t block_end = 0;
  bool first_line = true;
  while (pos < rest.size()) {
    size_t nl = rest.substr(0, std::min(rest.size(), pos + kSchemaReadCap + 1)).find('\n', pos);
    size_t end = nl == std::string_view::npos ? std::min(rest.size(), pos + kSchemaReadCap + 1) : nl;
    std::string_view line = rest.substr(pos, end - pos);
    // Every line looked at costs budget, whether or not it joins the block.
    if (!internal::charge(std::min(line.size(), kSchemaReadCap) + 1)) return false;
    if (!first_line && !indented_at_least(line, first_indent) && !text::is_blank(line)) break;
    block_end = end;
    if (block_end >= kSchemaReadCap) return false;
    first_line = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return is_schema_text(rest.substr(0, block_end));
}

}  // namespace kiv::core::secrets
