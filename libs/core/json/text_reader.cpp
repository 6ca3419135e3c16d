#include "core/json/text_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/error_details.hpp"
#include "core/json/reader.hpp"
#include "core/json/text_cursor.hpp"
#include "core/text.hpp"

namespace kiv::core::json {

namespace {

// Whether `key` sorts after `last`, decided by the first bytes where they differ there.
bool member_key_follows(std::string_view last, std::string_view key) {
  if (!last.empty() && !key.empty() && last[0] != key[0])
    return static_cast<unsigned char>(last[0]) < static_cast<unsigned char>(key[0]);
  return last < key;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// A syntax error: the text ends in the place, and the place itself travels as a detail for callers that
// act on where reading stopped.
Error TextReader::syntax_at(std::string_view message, size_t offending) const {
  const size_t consumed = std::min(offending + 1, s_.size());
  return Error::with_details(ErrorKind::Json, std::string(message) + position_suffix(s_, consumed),
                             JsonSyntaxDetails{consumed});
}

Error TextReader::syntax_eof(std::string_view message) const {
  return Error::with_details(ErrorKind::Json, std::string(message) + position_suffix(s_, s_.size()),
                             JsonSyntaxDetails{s_.size()});
}

Error TextReader::positioned(Error error) const {
  if (error.kind == ErrorKind::Json) error.text += position_suffix(s_, p_);
  return error;
}

Result<Json> TextReader::value() {
  skip_ws();
  if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
  switch (s_[p_]) {
    case '{':
      return object();
    case '[':
      return array();
    default:
      return scalar();
  }
}

Result<Json> TextReader::scalar() {
  const char c = s_[p_];
  switch (c) {
    case '"': {
      std::string str;
      KIV_TRY(string(str));
      return Json(std::move(str));
    }
    case 't':
      KIV_TRY(ident("true"));
      return Json(true);
    case 'f':
      KIV_TRY(ident("false"));
      return Json(false);
    case 'n':
      KIV_TRY(ident("null"));
      return Json(nullptr);
    default:
      if (c == '-' || is_digit(c)) return number();
      return fail(syntax_at("expected value", p_));
  }
}

Status TextReader::ident(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i >= s_.size()) return fail(syntax_eof("EOF while parsing a value"));
    if (s_[p_ + i] != word[i]) return fail(syntax_at("expected ident", p_ + i));
  }
  p_ += word.size();
  return {};
}

Result<Json> TextReader::number() {
  const size_t start = p_;
  const bool neg = s_[p_] == '-';
  if (neg) ++p_;
  if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
  if (s_[p_] == '0') {
    ++p_;
    if (!at_end() && is_digit(s_[p_])) return fail(syntax_at("invalid number", p_));
  } else if (s_[p_] >= '1' && s_[p_] <= '9') {
    while (!at_end() && is_digit(s_[p_])) ++p_;
  } else {
    return fail(syntax_at("invalid number", p_));
  }
  bool is_float = false;
  if (!at_end() && s_[p_] == '.') {
    is_float = true;
    ++p_;
    if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
    if (!is_digit(s_[p_])) return fail(syntax_at("invalid number", p_));
    while (!at_end() && is_digit(s_[p_])) ++p_;
  }
  if (!at_end() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    is_float = true;
    ++p_;
    if (!at_end() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
    if (!is_digit(s_[p_])) return fail(syntax_at("invalid number", p_));
    while (!at_end() && is_digit(s_[p_])) ++p_;
  }
  std::string_view digits = s_.substr(start, p_ - start);
  if (!is_float) {
    // from_chars reads a leading '-' for the signed kind and reports values beyond 64 bits as out of
    // range, as strtoll/strtoull do with ERANGE.
    if (neg) {
      int64_t v = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc{}) return Json(v);
    } else {
      uint64_t v = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc{}) return Json(v);
    }
    // Integers beyond 64 bits read as floating point.
  }
  double d = std::strtod(std::string(digits).c_str(), nullptr);
  if (std::isinf(d)) return fail(syntax_at("number out of range", p_ - 1));
  return Json(d);
}

Result<uint32_t> TextReader::hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail(syntax_eof("unexpected end of hex escape"));
    int h = text::hex_digit_value(s_[p_]);
    if (h < 0) return fail(syntax_at("invalid escape", p_));
    v = v * 16 + static_cast<uint32_t>(h);
    ++p_;
  }
  return v;
}

Status TextReader::string(std::string& out) {
  ++p_;  // opening quote
  bool reserved = false;
  while (true) {
    const size_t run = p_;
    p_ = skip_string_content(s_, p_);
    if (!reserved && (p_ >= s_.size() || s_[p_] != '"')) {
      // A string unescaped piece by piece takes the room of its text at once, which what it decodes to
      // never passes, instead of doubling as it grows (and holding both buffers while it does).
      size_t end = p_;
      while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
      out.reserve(out.size() + std::min(end, s_.size()) - run);
      reserved = true;
    }
    out.append(s_.data() + run, p_ - run);
    if (at_end()) return fail(syntax_eof("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c < 0x20)
      return fail(syntax_at("control character (\\u0000-\\u001F) found while parsing a string", p_));
    if (c >= 0x80) return fail(syntax_at("invalid unicode code point", p_));
    // A backslash.
    ++p_;
    if (at_end()) return fail(syntax_eof("EOF while parsing a string"));
    char e = s_[p_++];
    if (const char byte = simple_escape_byte(e)) {
      out.push_back(byte);
      continue;
    }
    if (e != 'u') return fail(syntax_at("invalid escape", p_ - 1));
    KIV_TRY_ASSIGN(uint32_t cp, hex4());
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(syntax_at("invalid unicode code point", p_ - 1));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) return fail(syntax_eof("EOF while parsing a string"));
      if (s_[p_] != '\\') return fail(syntax_at("lone leading surrogate in hex escape", p_));
      if (p_ + 1 >= s_.size()) return fail(syntax_eof("EOF while parsing a string"));
      if (s_[p_ + 1] != 'u') return fail(syntax_at("lone leading surrogate in hex escape", p_ + 1));
      p_ += 2;
      KIV_TRY_ASSIGN(uint32_t lo, hex4());
      // A high surrogate followed by any escape other than a low surrogate still lacks its low half.
      if (lo < 0xDC00 || lo > 0xDFFF) return fail(syntax_at("lone leading surrogate in hex escape", p_ - 1));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    text::append_utf8(out, cp);
  }
}

Status TextReader::string_view(std::string_view& out, std::string& scratch) {
  const size_t start = p_ + 1;
  const size_t end = skip_string_content(s_, start);
  if (end < s_.size() && s_[end] == '"') {
    out = s_.substr(start, end - start);
    p_ = end + 1;
    return {};
  }
  scratch.clear();
  KIV_TRY(string(scratch));
  out = scratch;
  return {};
}

Status TextReader::enter() {
  if (--depth_ <= 0) return fail(syntax_at("recursion limit exceeded", p_));
  ++p_;
  return {};
}

Result<bool> TextReader::first_entry(char close) {
  skip_ws();
  if (at_end()) return fail(syntax_eof(eof_inside(close)));
  if (s_[p_] != close) return true;
  ++p_;
  leave();
  return false;
}

Result<bool> TextReader::next_entry(char close) {
  skip_ws();
  if (at_end()) return fail(syntax_eof(eof_inside(close)));
  if (s_[p_] == close) {
    ++p_;
    leave();
    return false;
  }
  if (s_[p_] != ',') return fail(syntax_at(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`", p_));
  ++p_;
  skip_ws();
  if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
  if (s_[p_] == close) return fail(syntax_at("trailing comma", p_));
  return true;
}

Status TextReader::key_start() {
  if (s_[p_] != '"') return fail(syntax_at("key must be a string", p_));
  return {};
}

Status TextReader::colon() {
  skip_ws();
  if (at_end()) return fail(syntax_eof("EOF while parsing an object"));
  if (s_[p_] != ':') return fail(syntax_at("expected `:`", p_));
  ++p_;
  return {};
}

Status TextReader::finish() {
  skip_ws();
  if (!at_end()) return fail(syntax_at("trailing characters", p_));
  return {};
}

Status TextReader::member_key(std::string& out) {
  KIV_TRY(key_start());
  KIV_TRY(string(out));
  return colon();
}

// The parser's own containers keep their loops written out: a step through a lambda here, in the
// recursion of every value, costs the parse a quarter of its speed.
Result<Json> TextReader::array() {
  KIV_TRY(enter());
  Json a = Json::array();
  KIV_TRY_ASSIGN(bool more, first_entry(']'));
  while (more) {
    KIV_TRY_ASSIGN(Json v, value());
    a.push_back(std::move(v));
    KIV_TRY_ASSIGN(more, next_entry(']'));
  }
  return a;
}

Result<Json> TextReader::object() {
  KIV_TRY(enter());
  Json o = Json::object();
  KIV_TRY_ASSIGN(bool more, first_entry('}'));
  while (more) {
    KIV_TRY(key_start());
    std::string key;
    KIV_TRY(string(key));
    // One search finds both a repeated key and the place of a new one; the value read next goes into
    // other containers only, so the place stays valid. Text written by the compact writer has its keys
    // in order: each then belongs at the end, which one comparison shows.
    auto& obj = o.get_ref<Json::object_t&>();
    auto place =
        obj.empty() || member_key_follows(obj.rbegin()->first, key) ? obj.end() : obj.lower_bound(key);
    const bool repeated = place != obj.end() && place->first == key;
    // A repeated key is refused as soon as it is read, before its value is looked at.
    if (repeated && duplicates_ == DuplicateKeys::Refuse)
      return fail(Error::with_details(ErrorKind::Json,
                                      fmt::format("duplicate field `{}`", key) + position_suffix(s_, p_),
                                      JsonSyntaxDetails{p_}));
    KIV_TRY(colon());
    KIV_TRY_ASSIGN(Json v, value());
    if (repeated) {
      place->second = std::move(v);
    } else {
      obj.emplace_hint(place, std::move(key), std::move(v));
    }
    KIV_TRY_ASSIGN(more, next_entry('}'));
  }
  return o;
}

Result<BufferedValue> TextReader::buffered_value() {
  skip_ws();
  if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
  const char c = s_[p_];
  if (c == '[') {
    KIV_TRY(enter());
    BufferedValue::Array a;
    KIV_TRY(entries(']', [&]() -> Status {
      KIV_TRY_ASSIGN(BufferedValue v, buffered_value());
      a.push_back(std::move(v));
      return {};
    }));
    return BufferedValue{std::move(a)};
  }
  if (c == '{') {
    KIV_TRY(enter());
    BufferedValue::Object o;
    KIV_TRY(entries('}', [&]() -> Status {
      BufferedMember m;
      KIV_TRY(member_key(m.key));
      KIV_TRY_ASSIGN(m.value, buffered_value());
      o.push_back(std::move(m));
      return {};
    }));
    return BufferedValue{std::move(o)};
  }
  KIV_TRY_ASSIGN(Json v, scalar());
  switch (v.type()) {
    case Json::value_t::boolean:
      return BufferedValue{v.get<bool>()};
    case Json::value_t::number_unsigned:
      return BufferedValue{v.get<uint64_t>()};
    case Json::value_t::number_integer:
      return BufferedValue{v.get<int64_t>()};
    case Json::value_t::number_float:
      return BufferedValue{v.get<double>()};
    case Json::value_t::string:
      return BufferedValue{std::move(v.get_ref<std::string&>())};
    default:
      return BufferedValue{nullptr};
  }
}

Status TextReader::skip_value() {
  // The closing bracket of every container open, innermost last: no recursion, however deep the value.
  std::string open;
  std::string scratch;
  while (true) {
    // A value starts here.
    skip_ws();
    if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
    const char c = s_[p_];
    bool opened = false;
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++p_;
      skip_ws();
      if (at_end()) return fail(syntax_eof(eof_inside(close)));
      if (s_[p_] == close) {
        ++p_;
      } else {
        open.push_back(close);
        opened = true;
      }
    } else {
      KIV_TRY(scalar());
    }
    if (opened && open.back() == ']') continue;
    if (opened) {
      // The first key of an object just opened.
      KIV_TRY(key_start());
      scratch.clear();
      KIV_TRY(string(scratch));
      KIV_TRY(colon());
      continue;
    }
    // After a value: close what it ends, until another entry follows.
    while (true) {
      if (open.empty()) return {};
      const char close = open.back();
      skip_ws();
      if (at_end()) return fail(syntax_eof(eof_inside(close)));
      if (s_[p_] == close) {
        ++p_;
        open.pop_back();
        continue;
      }
      if (s_[p_] != ',')
        return fail(syntax_at(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`", p_));
      ++p_;
      skip_ws();
      if (at_end()) return fail(syntax_eof("EOF while parsing a value"));
      if (s_[p_] == close) return fail(syntax_at("trailing comma", p_));
      if (close == '}') {
        KIV_TRY(key_start());
        scratch.clear();
        KIV_TRY(string(scratch));
        KIV_TRY(colon());
      }
      break;
    }
  }
}

}  // namespace kiv::core::json
