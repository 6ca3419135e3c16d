#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/error_details.hpp"
#include "core/json/text_cursor.hpp"
#include "core/text.hpp"

namespace kiv::core::json {

std::string position_suffix(std::string_view text, size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < consumed; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

namespace {

// A syntax error: the text ends in the position suffix, and the position
// itself travels as a detail for callers that act on where reading stopped.
Error syntax_error(std::string message, std::string_view text, size_t consumed) {
  consumed = std::min(consumed, text.size());
  return Error::with_details(ErrorKind::Json, message + position_suffix(text, consumed),
                             JsonSyntaxDetails{consumed});
}

// Whether `key` sorts after `last`, decided by the first bytes where they differ there.
bool member_key_follows(std::string_view last, std::string_view key) {
  if (!last.empty() && !key.empty() && last[0] != key[0])
    return static_cast<unsigned char>(last[0]) < static_cast<unsigned char>(key[0]);
  return last < key;
}

class Parser {
 public:
  Parser(std::string_view text, ParseOptions opts) : s_(text), opts_(opts), depth_(opts.max_depth) {}

  Result<Json> value() {
    skip_ws();
    if (at_end()) return error_eof("EOF while parsing a value");
    char c = s_[p_];
    switch (c) {
      case '{':
        return object();
      case '[':
        return array();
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
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return error_at("expected value", p_);
    }
  }

  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool at_end() const { return p_ >= s_.size(); }
  size_t pos() const { return p_; }

  std::unexpected<Error> error_at(std::string_view msg, size_t offending) const {
    return fail(syntax_error(std::string(msg), s_, offending + 1));
  }
  std::unexpected<Error> error_eof(std::string_view msg) const {
    return fail(syntax_error(std::string(msg), s_, s_.size()));
  }

 private:
  Status enter(size_t bracket) {
    if (--depth_ <= 0) return error_at("recursion limit exceeded", bracket);
    return {};
  }

  Status ident(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ + i >= s_.size()) return error_eof("EOF while parsing a value");
      if (s_[p_ + i] != word[i]) return error_at("expected ident", p_ + i);
    }
    p_ += word.size();
    return {};
  }

  Result<Json> number() {
    size_t start = p_;
    bool neg = false;
    if (s_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (at_end()) return error_eof("EOF while parsing a value");
    if (s_[p_] == '0') {
      ++p_;
      if (!at_end() && s_[p_] >= '0' && s_[p_] <= '9') return error_at("invalid number", p_);
    } else if (s_[p_] >= '1' && s_[p_] <= '9') {
      while (!at_end() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    } else {
      return error_at("invalid number", p_);
    }
    bool is_float = false;
    if (!at_end() && s_[p_] == '.') {
      is_float = true;
      ++p_;
      if (at_end()) return error_eof("EOF while parsing a value");
      if (!(s_[p_] >= '0' && s_[p_] <= '9')) return error_at("invalid number", p_);
      while (!at_end() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    if (!at_end() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (!at_end() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (at_end()) return error_eof("EOF while parsing a value");
      if (!(s_[p_] >= '0' && s_[p_] <= '9')) return error_at("invalid number", p_);
      while (!at_end() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    std::string_view digits = s_.substr(start, p_ - start);
    if (!is_float) {
      // from_chars reads a leading '-' for the signed kind and reports values beyond 64 bits as out of
      // range, as strtoll/strtoull do with ERANGE.
      if (neg) {
        int64_t v = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc{})
          return Json(v);
      } else {
        uint64_t v = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc{})
          return Json(v);
      }
      // Integers beyond 64 bits read as floating point.
    }
    errno = 0;
    double d = std::strtod(std::string(digits).c_str(), nullptr);
    if (std::isinf(d)) return error_at("number out of range", p_ - 1);
    return Json(d);
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error_eof("unexpected end of hex escape");
      int h = hexval(s_[p_]);
      if (h < 0) return error_at("invalid escape", p_);
      v = v * 16 + static_cast<uint32_t>(h);
      ++p_;
    }
    return v;
  }

  Status string(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      const size_t run = p_;
      p_ = skip_string_content(s_, p_);
      out.append(s_.data() + run, p_ - run);
      if (at_end()) return error_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c < 0x20) return error_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
      if (c >= 0x80) return error_at("invalid unicode code point", p_);
      // A backslash.
      ++p_;
      if (at_end()) return error_eof("EOF while parsing a string");
      char e = s_[p_++];
      if (const char byte = simple_escape_byte(e)) {
        out.push_back(byte);
        continue;
      }
      if (e != 'u') return error_at("invalid escape", p_ - 1);
      KIV_TRY_ASSIGN(uint32_t cp, hex4());
      if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("invalid unicode code point", p_ - 1);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at_end()) return error_eof("EOF while parsing a string");
        if (s_[p_] != '\\') return error_at("lone leading surrogate in hex escape", p_);
        if (p_ + 1 >= s_.size()) return error_eof("EOF while parsing a string");
        if (s_[p_ + 1] != 'u') return error_at("lone leading surrogate in hex escape", p_ + 1);
        p_ += 2;
        KIV_TRY_ASSIGN(uint32_t lo, hex4());
        // A high surrogate followed by any escape other than a low surrogate still lacks its low half.
        if (lo < 0xDC00 || lo > 0xDFFF) return error_at("lone leading surrogate in hex escape", p_ - 1);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      text::append_utf8(out, cp);
    }
  }

  Result<Json> array() {
    size_t bracket = p_;
    KIV_TRY(enter(bracket));
    ++p_;
    Json a = Json::array();
    skip_ws();
    if (at_end()) return error_eof("EOF while parsing a list");
    if (s_[p_] == ']') {
      ++p_;
      ++depth_;
      return a;
    }
    while (true) {
      KIV_TRY_ASSIGN(Json v, value());
      a.push_back(std::move(v));
      skip_ws();
      if (at_end()) return error_eof("EOF while parsing a list");
      if (s_[p_] == ']') {
        ++p_;
        break;
      }
      if (s_[p_] != ',') return error_at("expected `,` or `]`", p_);
      ++p_;
      skip_ws();
      if (at_end()) return error_eof("EOF while parsing a value");
      if (s_[p_] == ']') return error_at("trailing comma", p_);
    }
    ++depth_;
    return a;
  }

  Result<Json> object() {
    size_t bracket = p_;
    KIV_TRY(enter(bracket));
    ++p_;
    Json o = Json::object();
    skip_ws();
    if (at_end()) return error_eof("EOF while parsing an object");
    if (s_[p_] == '}') {
      ++p_;
      ++depth_;
      return o;
    }
    while (true) {
      if (s_[p_] != '"') return error_at("key must be a string", p_);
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
      if (repeated && opts_.duplicates == DuplicateKeys::Refuse)
        return fail(syntax_error(fmt::format("duplicate field `{}`", key), s_, p_));
      skip_ws();
      if (at_end()) return error_eof("EOF while parsing an object");
      if (s_[p_] != ':') return error_at("expected `:`", p_);
      ++p_;
      KIV_TRY_ASSIGN(Json v, value());
      if (repeated) {
        place->second = std::move(v);
      } else {
        obj.emplace_hint(place, std::move(key), std::move(v));
      }
      skip_ws();
      if (at_end()) return error_eof("EOF while parsing an object");
      if (s_[p_] == '}') {
        ++p_;
        break;
      }
      if (s_[p_] != ',') return error_at("expected `,` or `}`", p_);
      ++p_;
      skip_ws();
      if (at_end()) return error_eof("EOF while parsing a value");
      if (s_[p_] == '}') return error_at("trailing comma", p_);
    }
    ++depth_;
    return o;
  }

  std::string_view s_;
  ParseOptions opts_;
  size_t p_ = 0;
  int depth_;
};

}  // namespace

Result<ParsedPrefix> parse_prefix(std::string_view text, ParseOptions options) {
  Parser parser(text, options);
  KIV_TRY_ASSIGN(Json v, parser.value());
  return ParsedPrefix{std::move(v), parser.pos()};
}

Result<Json> parse(std::string_view text, ParseOptions options) {
  Parser parser(text, options);
  KIV_TRY_ASSIGN(Json v, parser.value());
  parser.skip_ws();
  if (!parser.at_end()) return parser.error_at("trailing characters", parser.pos());
  return v;
}

}  // namespace kiv::core::json
