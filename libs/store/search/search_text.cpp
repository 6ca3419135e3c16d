#include "store/search/search_text.hpp"

#include "core/secrets/classifier.hpp"
#include "core/text.hpp"

namespace kiv::store::search {
namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 1;
    out.push_back(core::text::decode_utf8(text, pos, &length));
    pos += length;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) core::text::append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) {
  return core::text::is_unicode_whitespace(c);
}

// A control character for excerpts: C0 other than tab, DEL and C1.
bool is_excerpt_control(char32_t c) {
  return c != U'\t' && core::text::is_control(c);
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space; no empty pieces.
std::vector<std::u32string_view> split_words(std::u32string_view s) {
  std::vector<std::u32string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

void append_quoted(std::string& out, std::u32string_view term) {
  if (!out.empty()) out += " AND ";
  out += '"';
  for (char32_t c : term) {
    if (c == U'"') out += '"';
    core::text::append_utf8(out, c);
  }
  out += '"';
}

}  // namespace

bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

std::string excerpt_text(std::string_view text, size_t limit) {
  const std::u32string decoded = decode(text);
  std::u32string_view rest = decoded;
  std::u32string_view line;
  bool found = false;
  while (!found && !rest.empty()) {
    const size_t end = rest.find(U'\n');
    line = trim(rest.substr(0, end));
    rest = end == std::u32string_view::npos ? std::u32string_view() : rest.substr(end + 1);
    found = !line.empty();
  }
  if (!found) return {};
  if (line.starts_with(U"```") || line.starts_with(U"~~~")) return std::string(kOmittedText);
  for (char32_t c : line)
    if (is_excerpt_control(c)) return std::string(kOmittedText);
  std::u32string joined;
  for (std::u32string_view word : split_words(line)) {
    if (!joined.empty()) joined += U' ';
    joined += word;
    if (joined.size() >= limit) break;
  }
  if (joined.size() > limit) joined.resize(limit);
  return encode(joined);
}

std::string redact_text(std::string_view text, size_t limit) {
  if (core::secrets::contains_secret(text)) return std::string(kRedactedText);
  return excerpt_text(text, limit);
}

std::vector<HanRun> normalize_search_text(std::string_view text) {
  std::vector<HanRun> runs;
  HanRun current;
  for (char32_t c : decode(text)) {
    if (is_han(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

std::string han_terms(std::string_view text) {
  std::u32string terms;
  for (const HanRun& run : normalize_search_text(text)) {
    for (char32_t c : run) {
      if (!terms.empty()) terms += U' ';
      terms += c;
    }
    for (size_t i = 0; i + 1 < run.size(); ++i) {
      terms += U' ';
      terms += run.substr(i, 2);
    }
  }
  return encode(terms);
}

core::Result<std::string> build_match_expression(std::string_view text) {
  const std::u32string decoded = decode(text);
  if (trim(decoded).empty() || decoded.size() > kMaxSearchTextCharacters)
    return core::fail(core::Error::invalid_input(std::string(kSearchTextRule)));
  std::u32string blanked = decoded;
  // FTS5 reads a quoted phrase only up to a NUL, so NUL separates terms like white space.
  for (char32_t& c : blanked)
    if (is_han(c) || c == U'\0') c = U' ';
  std::string expression;
  for (std::u32string_view word : split_words(blanked)) {
    bool has_letter = false;
    for (char32_t c : word) has_letter = has_letter || core::text::is_letter_or_digit(c);
    if (has_letter) append_quoted(expression, word);
  }
  for (const HanRun& run : normalize_search_text(text)) {
    if (run.size() == 1) append_quoted(expression, run);
    for (size_t i = 0; i + 1 < run.size(); ++i)
      append_quoted(expression, std::u32string_view(run).substr(i, 2));
  }
  if (expression.empty())
    return core::fail(core::Error::invalid_input("search text requires letters or digits"));
  return expression;
}

}  // namespace kiv::store::search
