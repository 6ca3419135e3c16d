/*
 * Works on UTF-8 text: decoding and encoding, character classes, trimming and bounds, case
 * mapping, and quoting for messages, pointers and shells. Nearly all scanning goes through
 * decode_utf8, which reports the bytes it used, and callers advance by that length. A malformed
 * byte counts as one U+FFFD of length 1, so loops always move forward and never fail. Classes of
 * non-ASCII characters come from PCRE2, compiled once on first use, and case mappings from sorted
 * tables.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
// PCRE2 requires this before its header is included; it selects the 8-bit functions that take
// UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/internal/unicode_case_table.hpp"

namespace kiv::core::text {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces. The zero-width space U+200B lies just past it and is not
      // whitespace here.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) {
  // Covers the C0 controls, DELETE and the C1 range from U+0080 to U+009F.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Needs pos below s.size(). The length is set to 1 at once and raised only on success, so each
// failing return means "skip one byte". For E2 82 AC the lead byte gives 2, the next makes it
// 0x82, and the last 0x20AC, with length 3.
char32_t decode_utf8(std::string_view s, size_t pos, size_t* length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  *length = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    c = b0 & 0x07;
  } else
    return 0xFFFD;
  // A sequence cut off by the end of the text fails here, before its missing bytes are read.
  if (pos + n > s.size()) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0xFFFD;
  *length = n;
  return c;
}

// Encodes c as it stands, with no check for surrogates or values past U+10FFFF. U+00E9 takes the
// two-byte form: 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Each malformed byte gets its own replacement: a lone E2 82 becomes two U+FFFD, so the result can
// be longer than the input.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = 0;
    append_utf8(out, decode_utf8(bytes, i, &n));
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the most of nearly every text, a word at a time.
    uint64_t word;
    // The copy reads eight bytes at any alignment, and the comma expression lets it run inside the
    // condition after the bounds check. The mask tests the top bit of every byte, so one non-ASCII
    // byte ends the run.
    while (i + sizeof word <= s.size() && (std::memcpy(&word, s.data() + i, sizeof word), true) &&
           (word & 0x8080808080808080ULL) == 0)
      i += sizeof word;
    // The word loop can stop exactly at the end, where s[i] must not be read.
    if (i >= s.size()) break;
    // Handles ASCII bytes that share a word with a non-ASCII one, and a tail shorter than a word.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t c = decode_utf8(s, i, &n);
    // A real U+FFFD in the text takes three bytes, so only length 1 marks a decoding failure.
    if (c == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// Counts code points, not bytes; a malformed byte counts as one.
size_t character_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    decode_utf8(s, i, &n);
    i += n;
  }
  return count;
}

// Returns a view into the caller's text, which must outlive it. Text of whitespace alone gives an
// empty view, since the first loop then reaches the end.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    char32_t c = decode_utf8(s, b, &n);
    if (!is_unicode_whitespace(c)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t n;
    char32_t c = decode_utf8(s, start, &n);
    // If the character found does not end exactly at e, the tail is malformed; it is kept rather
    // than cut in the middle.
    if (start + n != e || !is_unicode_whitespace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

bool has_outer_whitespace(std::string_view s) {
  // Trimming only removes bytes from the ends, so an equal size means nothing was there to remove.
  return trim(s).size() != s.size();
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decode_utf8(s, i, &n);
    if (is_control(c)) return true;
    i += n;
  }
  return false;
}

bool is_bounded(std::string_view s, size_t max_bytes) {
  // The limit is inclusive and in bytes. Testing it first avoids scanning text that is too long.
  return s.size() <= max_bytes && !is_blank(s);
}

bool is_bounded_without_control(std::string_view s, size_t max_bytes) {
  return is_bounded(s, max_bytes) && !has_control(s);
}

bool is_hex_digit(char c) {
  return hex_digit_value(c) >= 0;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so accented letters match only when their bytes are equal.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

namespace {

// A fixed Unicode property class, asked one character at a time.
struct CharClass {
  pcre2_code* code = nullptr;
  explicit CharClass(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Compiled in UTF mode with Unicode properties, and anchored so that a match must begin at the
    // one character given.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
    if (!code) {
      std::fprintf(stderr, "fixed character class %s failed to compile\n", source);
      std::abort();
    }
  }
  ~CharClass() { pcre2_code_free(code); }

  bool contains(char32_t c) const {
    struct MatchData {
      pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
      ~MatchData() { pcre2_match_data_free(data); }
    };
    // A match writes into this block, so each thread has its own; it is reused for every class,
    // while the compiled code is only read.
    thread_local MatchData match;
    if (!match.data) {
      std::fputs("out of memory for character class matching\n", stderr);
      std::abort();
    }
    std::string buf;
    append_utf8(buf, c);
    // A match returns a positive count. No match and errors are negative, so both mean the
    // character is not in the class.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(buf.data()), buf.size(), 0, 0, match.data,
                       nullptr) > 0;
  }
};

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // ASCII is answered above without the regex engine; the static is built at the first non-ASCII
  // character, and the language makes that initialization thread-safe.
  static const CharClass cls(R"([\p{L}\p{N}])");
  return cls.contains(c);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const CharClass cls(R"(\p{Alphabetic})");
  return cls.contains(c);
}

namespace {

// Each character replaced by its entry in `table`, when it has one.
std::string map_characters(std::string_view s, const internal::CaseEntry* begin, size_t size,
                           bool ascii_lower) {
  std::string out;
  out.reserve(s.size());
  const internal::CaseEntry* end = begin + size;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Lowercases ASCII without a table search; with the flag off, ASCII goes through the table
    // like the rest.
    if (c < 0x80 && ascii_lower) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t cp = decode_utf8(s, i, &n);
    // The binary search needs the table sorted by code point. A character with no entry is copied
    // from its source bytes, not encoded again, so malformed bytes are not replaced.
    const auto* it = std::lower_bound(
        begin, end, cp, [](const internal::CaseEntry& e, char32_t x) { return e.code_point < x; });
    if (it != end && it->code_point == cp)
      out += it->mapped;
    else
      out.append(s, i, n);
    i += n;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  return map_characters(s, internal::kLowerCase, internal::kLowerCaseSize, true);
}

std::string fold_case(std::string_view s) {
  return map_characters(s, internal::kCaseFold, internal::kCaseFoldSize, false);
}

// A string as a debug rendering shows it: quoted, with escapes for quotes,
// backslashes and characters that do not print.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t c = decode_utf8(s, i, &len);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_control(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Escapes in a single pass, so the tilde of a new "~1" is not escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string escape_pointer_segment(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string_view echo_prefix(std::string_view s) {
  if (s.size() <= kMaxEchoBytes) return s;
  // The text is longer than the limit here, so s[cut], the first byte left out, exists. The prefix
  // may come out a few bytes short of the limit.
  size_t cut = kMaxEchoBytes;
  // Back off the continuation bytes of a sequence that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string bounded_echo(std::string_view s) {
  if (s.size() <= kMaxEchoBytes) return std::string(s);
  // The size is that of the whole text, not of the part shown.
  return fmt::format("{}... ({} bytes)", echo_prefix(s), s.size());
}

std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_word(std::string_view word) {
  // An empty word must be quoted, or the shell would drop it as an argument.
  const bool bare = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=@+,").find(c) != std::string_view::npos;
  });
  return bare ? std::string(word) : shell_quoted(word);
}

std::string first_names(const std::vector<std::string>& names, size_t named) {
  // Capped so that the iterator stays within the list. Three names with a limit of 2 give "a, b
  // and 1 more".
  const size_t shown = std::min(names.size(), named);
  std::string out =
      fmt::format("{}", fmt::join(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
  if (names.size() > shown) out += fmt::format(" and {} more", names.size() - shown);
  return out;
}

}  // namespace kiv::core::text
