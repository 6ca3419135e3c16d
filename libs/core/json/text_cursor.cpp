#include "core/json/text_cursor.hpp"

#include <charconv>

namespace kiv::core::json {

bool TextCursor::escaped_string(size_t start, std::string& out) {
  out.assign(s_.data() + start, p_ - start);
  while (true) {
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\' || p_ + 1 >= s_.size()) return false;
    const char byte = simple_escape_byte(s_[p_ + 1]);
    if (byte == 0) return false;
    out.push_back(byte);
    p_ += 2;
    const size_t run = p_;
    p_ = skip_string_content(s_, p_);
    out.append(s_.data() + run, p_ - run);
  }
}

bool TextCursor::integer(bool& negative, uint64_t& magnitude) {
  negative = peek() == '-';
  if (negative) ++p_;
  const size_t start = p_;
  while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  const size_t digits = p_ - start;
  // No digit, a leading zero, or `-0`.
  if (digits == 0 || (s_[start] == '0' && (digits > 1 || negative))) return false;
  // A fraction or an exponent makes it a floating point number.
  if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) return false;
  const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + p_, magnitude);
  if (ec != std::errc{}) return false;
  return !negative || magnitude <= (uint64_t{1} << 63);
}

bool TextCursor::skip_value(std::string_view& out) {
  skip_ws();
  const size_t start = p_;
  int open = 0;
  while (p_ < s_.size()) {
    const char c = s_[p_];
    if (c == '"') {
      ++p_;
      while (true) {
        p_ = skip_string_content(s_, p_);
        if (p_ >= s_.size()) return false;
        if (s_[p_] == '"') break;
        // Any escape: the parser that reads the text settles whether it is one.
        if (s_[p_] != '\\') return false;
        p_ += 2;
      }
      ++p_;
    } else if (c == '{' || c == '[') {
      if (depth_ + open >= kMaxLevels) return false;
      ++open;
      ++p_;
    } else if (c == '}' || c == ']') {
      if (open == 0) break;
      --open;
      ++p_;
    } else if (c == ',' && open == 0) {
      break;
    } else if (open == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      break;
    } else {
      ++p_;
    }
    // A string or container just closed at the outer level is the whole value; a scalar runs on to its
    // delimiter.
    if (open == 0 && (c == '"' || c == '}' || c == ']')) break;
  }
  if (open != 0 || p_ == start) return false;
  out = s_.substr(start, p_ - start);
  return true;
}

}  // namespace kiv::core::json
