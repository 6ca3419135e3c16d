#include "core/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kiv::core::json {

bool json_equal(const Json& a, const Json& b) {
  // Signed and unsigned spellings of one integer are the same integer.
  if (a.is_number_integer() && b.is_number_integer()) {
    bool an = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
    bool bn = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
    if (an != bn) return false;
    return an ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& ao = a.get_ref<const Json::object_t&>();
      const auto& bo = b.get_ref<const Json::object_t&>();
      if (ao.size() != bo.size()) return false;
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
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // value = 0.d1d2...dn * 10^(k) with k = exp10 + 1
  int length = static_cast<int>(digits.size());
  int k = exp10 + 1;
  int e = k - length;  // value = digits * 10^e
  if (neg) out.push_back('-');
  if (0 <= e && k <= 16) {
    out += digits;
    out.append(static_cast<size_t>(e), '0');
    out += ".0";
  } else if (0 < k && k <= 16) {
    out.append(digits, 0, static_cast<size_t>(k));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(k));
  } else if (-5 < k && k <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-k), '0');
    out += digits;
  } else if (length == 1) {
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

void append_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_float: append_float(out, v.get<double>()); break;
    case Json::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, k);
        out.push_back(':');
        append_compact(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;  // binary and discarded values never come from our readers
  }
}

std::string compact(const Json& v) {
  std::string s;
  append_compact(s, v);
  return s;
}

static void newline(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * 2, ' ');
}

void append_pretty(std::string& out, const Json& v, int indent) {
  if (v.is_array()) {
    const auto& a = v.get_ref<const Json::array_t&>();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, indent + 1);
      append_pretty(out, e, indent + 1);
    }
    newline(out, indent);
    out.push_back(']');
  } else if (v.is_object()) {
    const auto& o = v.get_ref<const Json::object_t&>();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : o) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, indent + 1);
      append_quoted(out, k);
      out += ": ";
      append_pretty(out, e, indent + 1);
    }
    newline(out, indent);
    out.push_back('}');
  } else {
    append_compact(out, v);
  }
}

std::string pretty(const Json& v) {
  std::string s;
  append_pretty(s, v, 0);
  return s;
}

namespace {
size_t quoted_size(std::string_view s) {
  size_t n = 2 + s.size();
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
    else if (c < 0x20) n += 5;
  }
  return n;
}
}  // namespace

size_t compact_size(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return quoted_size(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const auto& e : a) n += compact_size(e);
      return n;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      size_t n = 2 + (o.empty() ? 0 : o.size() - 1);
      for (const auto& [k, e] : o) n += quoted_size(k) + 1 + compact_size(e);
      return n;
    }
    default: {
      std::string s;
      append_compact(s, v);
      return s.size();
    }
  }
}

std::string_view kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace kiv::core::json
