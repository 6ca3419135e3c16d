// Small text rules shared by every check: Unicode white space, blank texts,
// control characters and UTF-8 decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::text {

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// Decodes one UTF-8 character at `pos`; invalid bytes decode as U+FFFD of length 1.
char32_t decode_utf8(std::string_view s, size_t pos, size_t* length);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// The number of characters, each invalid byte counting as one.
size_t character_count(std::string_view s);
// The bytes as text, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Nothing remains once Unicode white space is trimmed.
bool is_blank(std::string_view s);
bool has_outer_whitespace(std::string_view s);
bool has_control(std::string_view s);

// Not blank and at most `max_bytes` bytes long (outer white space counts).
bool is_bounded(std::string_view s, size_t max_bytes);
// is_bounded, and no control character either.
bool is_bounded_without_control(std::string_view s, size_t max_bytes);

// An optional number as the texts an agent reads show it: its decimal
// digits, or "none" when it is absent.
template <class T>
std::string number_or_none(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

// An ASCII digit or a..f in either case.
bool is_hex_digit(char c);
// The value of such a digit, or -1 for any other byte.
int hex_digit_value(char c);
// Exactly `length` hex digits, either case.
bool is_hex(std::string_view s, size_t length);

// Equal once ASCII letters are folded to one case; other bytes compare as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Unicode general category L (letter) or N (number).
bool is_letter_or_digit(char32_t c);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// The full Unicode lower-case mapping of the text, character by character (one
// character may become several, as U+0130 does); bytes that are not UTF-8 stay as they are.
std::string to_lower(std::string_view s);
// Each character mapped to lower case and then to upper case, as link labels
// of Markdown are matched ("ẞ" and "SS" fold alike); bytes that are not UTF-8 stay as they are.
std::string fold_case(std::string_view s);

// The character that marks text cut short.
inline constexpr std::string_view kEllipsis = "\u2026";

// A string as a debug rendering shows it: quoted, with escapes for quotes, backslashes and
// characters that do not print (`\u{85}`), as error texts and warnings quote a found value.
std::string debug_quoted(std::string_view s);

// One segment of a JSON pointer (RFC 6901): "~" written "~0", then "/" written "~1".
std::string escape_pointer_segment(std::string_view segment);

// How much of a value a caller sent an error may show: at most its first 64 bytes and its length, so a long
// argument does not come back in full inside an error answer.
inline constexpr size_t kMaxEchoBytes = 64;
// The first kMaxEchoBytes bytes of the text (all of a shorter one), never cutting a UTF-8 sequence.
std::string_view echo_prefix(std::string_view s);
// The text itself when it is short; else echo_prefix followed by "... (N bytes)".
std::string bounded_echo(std::string_view s);

// A word for `sh` between single quotes, each inner quote written '\''.
std::string shell_quoted(std::string_view word);
// A word for `sh` as a printed command shows it: bare when it holds only characters the shell
// takes literally, else shell_quoted.
std::string shell_word(std::string_view word);

// The first `named` names joined with ", ", then " and N more" for the rest, as a text names a long list of
// keys without printing all of it.
std::string first_names(const std::vector<std::string>& names, size_t named);

}  // namespace kiv::core::text
