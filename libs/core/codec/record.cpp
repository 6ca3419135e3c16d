#include "core/codec/record.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::codec {

namespace {

// A string shown inside an error text, escaped the way a debug view does.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "unit value";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::format_float(v.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string list_names(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

Error invalid_type(const Json& found, std::string_view expected) {
  return Error::json(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}
Error invalid_value(const Json& found, std::string_view expected) {
  return Error::json(fmt::format("invalid value: {}, expected {}", describe_found(found), expected));
}
Error invalid_length(size_t count, std::string_view expected) {
  return Error::json(fmt::format("invalid length {}, expected {}", count, expected));
}
Error missing_field(std::string_view key) {
  return Error::json(fmt::format("missing field `{}`", key));
}
Error unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return Error::json(fmt::format("unknown field `{}`, there are no fields", key));
  return Error::json(fmt::format("unknown field `{}`, expected {}", key, list_names(keys)));
}
Error duplicate_field(std::string_view key) {
  return Error::json(fmt::format("duplicate field `{}`", key));
}
Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  if (names.empty()) return Error::json(fmt::format("unknown variant `{}`, there are no variants", name));
  return Error::json(fmt::format("unknown variant `{}`, expected {}", name, list_names(names)));
}

std::string struct_expected(std::string_view name) {
  return fmt::format("struct {}", name);
}
std::string struct_with_elements(std::string_view name, size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

Status check_ulid_text(std::string_view s) {
  if (s.size() != 26) return fail(Error::json("invalid length"));
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= '0' && c <= '9') || ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (u == 'I' || u == 'L' || u == 'O' || u == 'U') ok = false;
    // Five bits per character: a first character above '7' would not fit in 128 bits.
    if (i == 0 && !(c >= '0' && c <= '7')) ok = false;
    if (!ok) return fail(Error::json("invalid character"));
  }
  return {};
}

Result<size_t> read_enum_index(const Json& v, const std::vector<std::string_view>& names) {
  auto find = [&](const std::string& name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(unknown_variant(name, names));
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object()) {
    const auto& o = v.get_ref<const Json::object_t&>();
    if (o.size() != 1) return fail(invalid_value(v, "map with a single key"));
    KIV_TRY_ASSIGN(size_t i, find(o.begin()->first));
    // The unit value: null, or an empty map (TOML, which has no null, writes an empty table).
    const Json& unit = o.begin()->second;
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) return fail(invalid_type(unit, "unit"));
    return i;
  }
  return fail(invalid_type(v, "string or map"));
}

Result<size_t> read_tag(const Json& v, std::string_view tag, const std::vector<std::string_view>& names,
                        std::string_view name) {
  if (!v.is_object()) return fail(invalid_type(v, struct_expected(name)));
  auto it = v.find(std::string(tag));
  if (it == v.end()) return fail(missing_field(tag));
  if (!it->is_string()) return fail(invalid_type(*it, "a string"));
  const auto& variant = it->get_ref<const std::string&>();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == variant) return i;
  return fail(unknown_variant(variant, names));
}

void write_value_text(std::string& out, const Json& v, const TextStyle& st) {
  if (st.pretty)
    json::append_pretty(out, v, st.indent);
  else
    json::append_compact(out, v);
}

namespace detail {

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > max) return fail(invalid_value(v, expected));
    return x;
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < 0 || static_cast<uint64_t>(x) > max) return fail(invalid_value(v, expected));
    return static_cast<uint64_t>(x);
  }
  return fail(invalid_type(v, expected));
}

Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(max)) return fail(invalid_value(v, expected));
    return static_cast<int64_t>(x);
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < min || x > max) return fail(invalid_value(v, expected));
    return x;
  }
  return fail(invalid_type(v, expected));
}

void open_container(std::string& out, char bracket, const TextStyle&) {
  out.push_back(bracket);
}

void next_item(std::string& out, bool first, const TextStyle& st) {
  if (!first) out.push_back(',');
  if (st.pretty) json::append_newline(out, static_cast<size_t>(st.indent) + 1);
}

void close_container(std::string& out, char bracket, bool empty, const TextStyle& st) {
  if (st.pretty && !empty) json::append_newline(out, static_cast<size_t>(st.indent));
  out.push_back(bracket);
}

Status read_record_fields(const ErasedLayout& layout, void* record, const Json& value) {
  const auto& fields = layout.fields;
  bool has_flattened = false;
  for (const auto& f : fields) has_flattened = has_flattened || f.flattened;
  if (value.is_array() && has_flattened) return fail(invalid_type(value, struct_expected(layout.name)));
  if (value.is_array()) {
    const auto& a = value.get_ref<const Json::array_t&>();
    size_t n = fields.size();
    for (size_t i = 0; i < n && i < a.size(); ++i) KIV_TRY(layout.read_field(layout.typed, record, i, a[i]));
    if (a.size() < layout.min_elements)
      return fail(invalid_length(a.size(), struct_with_elements(layout.name, n)));
    if (a.size() > n) return fail(invalid_length(a.size(), "fewer elements in array"));
  } else if (value.is_object()) {
    const auto& o = value.get_ref<const Json::object_t&>();
    std::vector<bool> seen(fields.size(), false);
    Json::object_t set_aside;
    for (const auto& [key, member] : o) {
      size_t i = 0;
      while (i < fields.size() && (fields[i].flattened || (fields[i].key != key && (fields[i].alias.empty() ||
                                                                                    fields[i].alias != key))))
        ++i;
      if (i == fields.size()) {
        if (has_flattened) {
          set_aside.emplace(key, member);
          continue;
        }
        if (layout.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> keys;
        for (const auto& f : fields) keys.push_back(f.key);
        return fail(unknown_field(key, keys));
      }
      // Only a field given under both its key and its alias can be met twice.
      if (seen[i]) return fail(duplicate_field(fields[i].key));
      KIV_TRY(layout.read_field(layout.typed, record, i, member));
      seen[i] = true;
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].flattened && fields[i].presence == Presence::Required)
        return fail(missing_field(fields[i].key));
    if (has_flattened) {
      const Json nested(std::move(set_aside));
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].flattened) KIV_TRY(layout.read_field(layout.typed, record, i, nested));
    }
  } else {
    return fail(invalid_type(value, struct_expected(layout.name)));
  }
  return {};
}

Json record_fields_to_json(const ErasedLayout& layout, const void* record) {
  Json o = Json::object();
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    const FieldMeta& f = layout.fields[i];
    if (layout.omitted(layout.typed, record, i)) continue;
    if (f.flattened) {
      Json nested = layout.field_to_json(layout.typed, record, i);
      for (auto& [key, member] : nested.get_ref<Json::object_t&>()) o[key] = std::move(member);
      continue;
    }
    o[std::string(f.key)] = layout.field_to_json(layout.typed, record, i);
  }
  return o;
}

void write_record_fields_text(const ErasedLayout& layout, std::string& out, std::string_view tag,
                              std::string_view variant, const void* record, const TextStyle& st) {
  open_container(out, '{', st);
  bool first = true;
  if (!tag.empty()) {
    next_item(out, first, st);
    first = false;
    json::append_quoted(out, tag);
    out += st.pretty ? ": " : ":";
    json::append_quoted(out, variant);
  }
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.omitted(layout.typed, record, i)) continue;
    if (layout.fields[i].flattened) {
      layout.write_members_text(layout.typed, record, i, out, first, st);
      continue;
    }
    next_item(out, first, st);
    first = false;
    if (st.pretty) {
      json::append_quoted(out, layout.fields[i].key);
      out += ": ";
    } else {
      out += layout.compact_keys[i];
    }
    layout.write_field_text(layout.typed, record, i, out, inner(st));
  }
  close_container(out, '}', first, st);
}

}  // namespace detail
Result<Json> parse_text(std::string_view text) {
  return json::parse(text, {.duplicates = json::DuplicateKeys::Refuse});
}

}  // namespace kiv::core::codec
