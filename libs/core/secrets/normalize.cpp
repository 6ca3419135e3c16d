/*
 * Rewrites text into the form that secret patterns are matched against, and carries offsets in
 * that form back to the input. The rewritten copy, the character list and the offset map all rest
 * on one walk, so they agree on what each character becomes and where it came from. Input that
 * needs no change is detected first and handed back without a copy.
 */
#include "core/secrets/normalize.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kiv::core::secrets {
namespace {

// Lies above U+10FFFF, so neither a decoded character nor a four-digit escape can equal it.
constexpr char32_t kRemoved = 0xFFFFFFFF;

char32_t transform(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x3000) return U' ';
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      c == 0xFEFF)
    return kRemoved;
  return c;
}

// Calls f(ch, input_offset, changed, original) for every input character or
// escape; ch is kRemoved for dropped characters, original the character as
// written (an escape's value).
template <class F>
void walk(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    // The length test keeps all four digit reads in bounds; a cut-off escape falls through and its
    // backslash is passed on as an ordinary character.
    if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
      int d0 = text::hex_digit_value(text[i + 2]), d1 = text::hex_digit_value(text[i + 3]),
          d2 = text::hex_digit_value(text[i + 4]), d3 = text::hex_digit_value(text[i + 5]);
      if (d0 >= 0 && d1 >= 0 && d2 >= 0 && d3 >= 0) {
        char32_t v = static_cast<char32_t>((d0 << 12) | (d1 << 8) | (d2 << 4) | d3);
        // Surrogate escapes stay as written, so an escaped pair is not joined into one character.
        if (v < 0xD800 || v > 0xDFFF) {
          f(transform(v), i, true, v);
          i += 6;
          continue;
        }
      }
    }
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      f(static_cast<char32_t>(b), i, false, static_cast<char32_t>(b));
      ++i;
      continue;
    }
    size_t n;
    char32_t c = text::decode_utf8(text, i, &n);
    // A genuine U+FFFD takes three bytes, so a length of one marks a byte that failed to decode.
    bool invalid = (c == 0xFFFD && n == 1);
    char32_t t = transform(c);
    f(t, i, invalid || t != c, c);
    i += n;
  }
}

// True when some byte could start a change: a backslash or any non-ASCII byte.
bool maybe_changes(std::string_view text) {
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b == '\\' || b >= 0x80) return true;
  }
  return false;
}

}  // namespace

// The result points into `text` or `storage`, so both must outlive it.
std::string_view normalize_view(std::string_view text, std::string& storage) {
  std::vector<size_t> unused;
  return normalize_view(text, storage, unused);
}

std::string_view normalize_view(std::string_view text, std::string& storage,
                                std::vector<size_t>& fullwidth_marks) {
  fullwidth_marks.clear();
  if (!maybe_changes(text)) return text;
  bool changed = false;
  walk(text, [&](char32_t, size_t, bool c, char32_t) { changed = changed || c; });
  if (!changed) return text;
  storage.clear();
  // Only a first guess: an invalid byte grows from one byte to three.
  storage.reserve(text.size());
  walk(text, [&](char32_t ch, size_t, bool, char32_t original) {
    // Tests the original because ch is already folded, and runs before the append so that the size
    // is the mark's own offset.
    if (original == 0xFF0C || original == 0xFF1A || original == 0xFF1B)
      fullwidth_marks.push_back(storage.size());
    if (ch != kRemoved) text::append_utf8(storage, ch);
  });
  return storage;
}

std::string normalize_text(std::string_view text) {
  std::string storage;
  std::string_view v = normalize_view(text, storage);
  if (v.data() == text.data() && v.size() == text.size()) return std::string(text);
  return storage;
}

std::vector<NormalizedChar> normalized_chars(std::string_view text) {
  std::vector<NormalizedChar> out;
  out.reserve(text.size());
  walk(text, [&](char32_t ch, size_t offset, bool, char32_t) {
    if (ch != kRemoved) out.push_back({ch, offset});
  });
  return out;
}

void map_to_input_offsets(std::string_view text, std::vector<size_t>& offsets) {
  if (offsets.empty()) return;
  std::string storage;
  std::string_view normalized = normalize_view(text, storage);
  if (normalized.data() == text.data()) return;  // identity
  size_t next = 0;                               // index into offsets
  size_t produced = 0;                           // bytes of normalised text so far
  walk(text, [&](char32_t ch, size_t input_offset, bool, char32_t) {
    if (ch == kRemoved) return;
    size_t len = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    // Every requested offset inside this character's bytes maps to its input offset.
    while (next < offsets.size() && offsets[next] < produced + len) offsets[next++] = input_offset;
    produced += len;
  });
  // An end offset lands after any dropped characters at the tail.
  for (; next < offsets.size(); ++next) offsets[next] = text.size();
}

}  // namespace kiv::core::secrets
