/*
 * Compares, measures, checks and writes Json values. Both text forms go through write, which hands
 * scalars to append_scalar and keys to append_quoted, so compact and pretty output differ just in
 * white space. compact_size adds up the same bytes without joining them, so a change to an escape
 * or separator must also be made there and in quoted_size. The writers and walkers keep pending
 * work in vectors, while json_equal recurses. check_readable turns the UTF-8 and depth checks into
 * one Status. The append functions add to the caller's string and keep what it already holds.
 */
#include "core/json/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::core::json {

bool json_equal(const Json& a, const Json& b) {
  // Signed and unsigned spellings of one integer are the same integer.
  if (a.is_number_integer() && b.is_number_integer()) {
    // The sign is settled before the values are compared, because -1 read as uint64_t wraps to
    // 18446744073709551615 and would equal that unsigned number.
    bool an = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
    bool bn = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
    if (an != bn) return false;
    // Two negatives fit int64_t; two non-negatives are compared as uint64_t, which also holds
    // values above the signed maximum.
    return an ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& ao = a.get_ref<const Json::object_t&>();
      const auto& bo = b.get_ref<const Json::object_t&>();
      if (ao.size() != bo.size()) return false;
      // Both maps walk in key order, so equal objects line up pair by pair, and the size check
      // above keeps bi from running past its end.
      for (auto ai = ao.begin(), bi = bo.begin(); ai != ao.end(); ++ai, ++bi) {
        if (ai->first != bi->first || !json_equal(ai->second, bi->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& aa = a.get_ref<const Json::array_t&>();
      const auto& ba = b.get_ref<const Json::array_t&>();
      if (aa.size() != ba.size()) return false;
      for (size_t i = 0; i < aa.size(); ++i)
        if (!json_equal(aa[i], ba[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // The sign test parts 0.0 from -0.0, which == calls equal although their written texts
      // differ. NaN is unequal even to itself.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

namespace {

// The bytes the writers escape: control characters, the quote and the backslash.
constexpr std::array<bool, 256> kEscapedBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// The position of the first byte from `i` on that needs escaping, or the size. Most texts need none,
// so clean stretches are skipped sixteen or eight bytes at a time.
size_t next_escaped_byte(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i last_control = _mm_set1_epi8(0x1f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    auto escapes_in = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      // SSE2 has no unsigned byte less-than, so min(v, 0x1f) == v stands in for v <= 0x1f. A
      // signed compare would take UTF-8 bytes from 0x80 up for control characters.
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
      const __m128i hit =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    // Bit k of the mask belongs to byte i + k, so the lowest set bit is the first byte to escape.
    for (; i + 16 <= n; i += 16)
      if (unsigned mask = escapes_in(i)) return i + static_cast<size_t>(std::countr_zero(mask));
    if (i == n) return n;
    // The last sixteen bytes, less those already passed.
    const size_t at = n - 16;
    // This load overlaps bytes already searched, and their low bits are cleared. With n = 20 and i
    // = 16, at is 4 and the low 12 bits go. Here i - at lies between 1 and 15, so the shift stays
    // in range.
    const unsigned mask = escapes_in(at) & ~((1u << (i - at)) - 1);
    return mask ? at + static_cast<size_t>(std::countr_zero(mask)) : n;
  }
#endif
  // With SSE2 just texts under sixteen bytes get this far; without it, texts of every length do.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = kOnes * 0x80;
  // A lane below 0x20, or equal to the quote or the backslash, leaves its high bit set in some term.
  auto may_escape = [&](size_t at) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + at, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    // A borrow out of a matching lane can mark the next lane too: 0x1f followed by 0x20 flags
    // both. The result therefore answers only whether the word holds a match, and the byte loop
    // below finds where.
    return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
           kHighs;
  };
  for (; i + 8 <= n; i += 8)
    if (may_escape(i)) break;
  // Fewer than eight bytes left: the last eight, which end the text, show whether any needs escaping.
  if (i + 8 > n && i < n && n >= 8 && !may_escape(n - 8)) return n;
  while (i < n && !kEscapedBytes[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

// Text without escapes is copied in one piece; otherwise the clean runs between escapes are copied
// whole, with each escape written in between.
void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  size_t next = next_escaped_byte(s, 0);
  if (next == s.size()) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    s.copy(p + 1, s.size());  // an empty view may have no data pointer at all
    p[s.size() + 1] = '"';
    return;
  }
  // Room for the text and its quotes only; every escape adds bytes beyond this, so the string may
  // still grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Start of the clean bytes not yet copied. For a"b the loop stops at 1, appends a, sets run to 2
  // and writes the escape; the append after the loop then adds b.
  size_t run = 0;
  for (size_t i = next; i < s.size(); i = next_escaped_byte(s, i + 1)) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Shortest round-trip digits, laid out like the usual "pretty" float form:
// plain decimal while the decimal point sits within 16 digits of the start,
// otherwise d.ddde±x; integral values keep a ".0".
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no such numbers; the readers never produce them
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back to v. The
  // scientific form has an 'e' for every finite value, which the split below relies on, and its
  // longest text of 24 characters fits the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  // The exponent comes with a sign and at least two digits, such as +02, and atoi accepts the
  // leading plus.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // value = 0.d1d2...dn * 10^(k) with k = exp10 + 1
  int length = static_cast<int>(digits.size());
  // k is the number of digits before the decimal point. For 123.45 the digits are 12345, exp10 is
  // 2, k is 3 and e is -2, so the second branch writes 123, a point and 45.
  int k = exp10 + 1;
  int e = k - length;  // value = digits * 10^e
  if (neg) out.push_back('-');
  // No digit falls after the point, so zeros fill up to it: 1e15 has k = 16 and gets fifteen
  // zeros. 1e16 has k = 17 and takes the exponent form.
  if (0 <= e && k <= 16) {
    out += digits;
    out.append(static_cast<size_t>(e), '0');
    out += ".0";
  } else if (0 < k && k <= 16) {
    // e is negative here, so k is less than length and at least one digit follows the point.
    out.append(digits, 0, static_cast<size_t>(k));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(k));
  } else if (-5 < k && k <= 0) {
    // 0.00001 has k = -4 and gets four zeros after the point; 0.000001 has k = -5 and is written
    // 1e-6.
    out += "0.";
    out.append(static_cast<size_t>(-k), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit takes no point, as in 1e20. The exponent is printed afresh, without the plus
    // sign or padding zero of to_chars.
    out += digits;
    out.push_back('e');
    out += std::to_string(k - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1);
    out.push_back('e');
    out += std::to_string(k - 1);
  }
}

std::string format_float(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

namespace {

// Shared by write and compact_size, so a scalar's measured size follows its written text.
void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      break;
    case Json::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      break;
    default:
      out += "null";
      break;  // binary and discarded values never come from our readers
  }
}

// One walk for both forms. Open containers sit on an explicit stack rather than
// the call stack: a value built in code may nest deeper than any reader allows,
// and writing it must neither exhaust the stack nor change its bytes.
void write(std::string& out, const Json& root, bool pretty, size_t indent) {
  // Only the iterator that matches the container's kind is used; the other stays value-initialised
  // and must not be read.
  struct Open {
    const Json* value;
    Json::array_t::const_iterator element;
    Json::object_t::const_iterator member;
    bool first = true;
  };
  std::vector<Open> stack;
  // Scalars and empty containers are written at once and never pushed, so each stack entry has a
  // member to write, and an empty container stays [] or {} in pretty text as well.
  auto begin = [&](const Json& v) {
    if (v.is_array()) {
      const auto& a = v.get_ref<const Json::array_t&>();
      if (a.empty()) return void(out += "[]");
      out.push_back('[');
      stack.push_back({&v, a.begin(), {}});
    } else if (v.is_object()) {
      const auto& o = v.get_ref<const Json::object_t&>();
      if (o.empty()) return void(out += "{}");
      out.push_back('{');
      stack.push_back({&v, {}, o.begin()});
    } else {
      append_scalar(out, v);
    }
  };
  begin(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    // Members sit one level deeper than their container's closing bracket. With indent 0 and only
    // the root open, members go to level 1 and the bracket to level 0.
    const size_t depth = indent + stack.size();
    const bool is_array = top.value->is_array();
    const bool done = is_array ? top.element == top.value->get_ref<const Json::array_t&>().end()
                               : top.member == top.value->get_ref<const Json::object_t&>().end();
    if (done) {
      if (pretty) append_newline(out, depth - 1);
      out.push_back(is_array ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (pretty) append_newline(out, depth);
    const Json* next;
    if (is_array) {
      // The iterator moves on before begin runs, as a push may relocate the stack entry. next
      // points into the value tree and stays valid.
      next = &*top.element++;
    } else {
      append_quoted(out, top.member->first);
      out += pretty ? ": " : ":";
      next = &top.member->second;
      ++top.member;
    }
    begin(*next);  // may grow the stack: `top` is not used after this
  }
}

}  // namespace

void append_newline(std::string& out, size_t indent) {
  out.push_back('\n');
  out.append(indent * 2, ' ');
}

void append_compact(std::string& out, const Json& v) {
  write(out, v, false, 0);
}

std::string compact(const Json& v) {
  std::string s;
  append_compact(s, v);
  return s;
}

// indent shifts the lines after the first; the opening bracket goes wherever out ends. A negative
// indent counts as 0, since a cast to size_t would make it huge.
void append_pretty(std::string& out, const Json& v, int indent) {
  write(out, v, true, static_cast<size_t>(indent < 0 ? 0 : indent));
}

std::string pretty(const Json& v) {
  std::string s;
  append_pretty(s, v, 0);
  return s;
}

bool texts_are_utf8(const Json& v) {
  // Holds pointers into v. The order of visits does not matter, because one bad text settles the
  // answer.
  std::vector<const Json*> pending{&v};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      if (!text::is_valid_utf8(value->get_ref<const std::string&>())) return false;
    } else if (value->is_array()) {
      for (const auto& e : value->get_ref<const Json::array_t&>()) pending.push_back(&e);
    } else if (value->is_object()) {
      for (const auto& [k, e] : value->get_ref<const Json::object_t&>()) {
        if (!text::is_valid_utf8(k)) return false;
        pending.push_back(&e);
      }
    }
  }
  return true;
}

int nesting_depth(const Json& v, int cap) {
  int deepest = 0;
  // Only containers are kept for later: scalars add no level.
  std::vector<std::pair<const Json*, int>> pending;
  auto visit = [&](const Json& value, int level) {
    if (value.is_structured()) pending.push_back({&value, level});
  };
  visit(v, 0);
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    // level counts the containers around this one, so it adds itself. In {"a":[1,{"b":[]}]} the
    // innermost array has level 3 and gives 4.
    deepest = std::max(deepest, level + 1);
    if (deepest >= cap) return cap;
    if (value->is_array()) {
      for (const auto& e : value->get_ref<const Json::array_t&>()) visit(e, level + 1);
    } else {
      for (const auto& [k, e] : value->get_ref<const Json::object_t&>()) visit(e, level + 1);
    }
  }
  return deepest;
}

namespace {
size_t quoted_size(std::string_view s) {
  size_t n = 2 + s.size();
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 1;
    else if (c < 0x20)
      n += 5;
  }
  return n;
}
}  // namespace

size_t compact_size(const Json& v) {
  // Walked without recursion, like the writers, so any depth is measured.
  size_t n = 0;
  std::vector<const Json*> pending{&v};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    switch (value->type()) {
      case Json::value_t::string:
        n += quoted_size(value->get_ref<const std::string&>());
        break;
      case Json::value_t::array: {
        const auto& a = value->get_ref<const Json::array_t&>();
        // Brackets plus one comma between neighbours: [1,2,3] counts 2 + 2 here and 3 for its
        // elements. The empty case is split off because 0 - 1 would wrap.
        n += 2 + (a.empty() ? 0 : a.size() - 1);
        for (const auto& e : a) pending.push_back(&e);
        break;
      }
      case Json::value_t::object: {
        const auto& o = value->get_ref<const Json::object_t&>();
        n += 2 + (o.empty() ? 0 : o.size() - 1);
        for (const auto& [k, e] : o) {
          // The extra byte is the colon after the key.
          n += quoted_size(k) + 1;
          pending.push_back(&e);
        }
        break;
      }
      default: {
        std::string s;
        append_scalar(s, *value);
        n += s.size();
      }
    }
  }
  return n;
}

std::string_view kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Status check_readable(const Json& value, std::string_view what) {
  // Text is checked before depth, so a value that fails both reports the UTF-8 error.
  if (!texts_are_utf8(value))
    return fail(Error::invalid_input(fmt::format("{} contains text that is not valid UTF-8", what)));
  // The cap ends the walk once level 128 is reached, so 127 levels pass and 128 fail, which is why
  // the message names kMaxDepth - 1.
  if (nesting_depth(value, kMaxDepth) >= kMaxDepth)
    return fail(Error::invalid_input(fmt::format("{} nests deeper than {} levels", what, kMaxDepth - 1)));
  return {};
}

}  // namespace kiv::core::json
