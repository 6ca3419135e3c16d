// Character classes and the small hand-written scanners of Markdown syntax (HTML tags and block
// starts, entities, autolinks), shared by the block and inline passes. Each scanner takes the text
// and a start position and returns the length it matched, or 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::source::markdown::scan {

inline bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}
inline bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}
inline bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

// The code point that ends just before `pos`, or '\n' at the start.
char32_t code_point_before(std::string_view s, std::size_t pos);

bool is_unicode_whitespace(char32_t cp);
bool is_unicode_punctuation(char32_t cp);
// A letter or digit: the Unicode Alphabetic property or a number (general category N), from the
// project's own tables, so that the answer is the same on every host.
bool is_unicode_alphanumeric(char32_t cp);

// Link-label matching form: brackets excluded by the caller; whitespace runs collapsed, trimmed,
// case folded.
std::string normalize_label(std::string_view label);

// Backslash escapes and entity references resolved.
std::string unescape(std::string_view s);

// An entity or numeric character reference at `pos` ('&'): its length, with its text appended to
// `out`; 0 when there is none.
std::size_t entity(std::string_view s, std::size_t pos, std::string& out);

// Raw inline HTML at `pos` ('<'). `no_close` remembers, per construct, from which position on no
// terminator exists, so that runs of unclosed openers stay linear.
struct HtmlScanMemo {
  std::size_t no_comment_end = std::string_view::npos;
  std::size_t no_pi_end = std::string_view::npos;
  std::size_t no_cdata_end = std::string_view::npos;
  std::size_t no_declaration_end = std::string_view::npos;
};
std::size_t inline_html(std::string_view s, std::size_t pos, HtmlScanMemo& memo);

// Autolinks at `pos` ('<'): the full length including the angle brackets.
std::size_t uri_autolink(std::string_view s, std::size_t pos);
std::size_t email_autolink(std::string_view s, std::size_t pos);

// The kind (1 to 7) of HTML block that the line `line` (from its first non-space) starts, or 0.
// Kind 7 cannot interrupt a paragraph; the caller checks that.
int html_block_start(std::string_view line);
// Whether `line` holds the end condition of an HTML block of kind 1 to 5.
bool html_block_end(int kind, std::string_view line);

}  // namespace kiv::source::markdown::scan
