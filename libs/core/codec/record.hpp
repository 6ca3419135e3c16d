// The record codec engine: every record of the system is described once,
// declaratively (its name in messages, its ordered fields with kind and
// presence, its unknown-key policy, its array form), and this engine reads
// it from a JSON value, writes it as a JSON value, as compact text and as
// pretty text, and produces every reading error text.
//
// Describing a record (in the record's .cpp; the header declares it with
// KIV_RECORD(Type)):
//
//   template <>
//   const RecordSpec<SourceRef>& record_spec<SourceRef>() {
//     static const RecordSpec<SourceRef> spec{
//         .name = "SourceRef",
//         .unknown = Unknown::Skip,
//         .fields = {
//             field<&SourceRef::source_id, AsUlid>("source_id"),
//             field<&SourceRef::pointer>("pointer"),          // std::optional => optional
//             ...},
//         .min_elements = 7};                                 // trailing fields that may be left out
//     return spec;
//   }
//
// Field kinds follow the member's C++ type (std::string text, uint32_t u32,
// uint64_t u64, int64_t i64, int32_t i32, uint8_t u8, double f64, bool,
// Json any value, std::vector<T> list, std::optional<T> optional, enums with
// EnumTraits, nested records with a RecordSpec); a kind tag overrides where
// the C++ type is not enough (AsUlid for a std::string holding a ULID).
//
// Presence: std::optional members are optional (absent or null = none);
// everything else is required unless the field is marked .defaulted(), in
// which case an absent key leaves the member's default-initialised value.
// A field may also be accepted under a second key (.with_alias("other")); given
// under both keys it is a "duplicate field" error.
// Writers leave an absent optional out (Absent::Omit) or write null
// (Absent::Null, the default).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"

namespace kiv::core::codec {

enum class Unknown : uint8_t { Refuse, Skip };
enum class Presence : uint8_t { Required, Optional, Defaulted };
enum class Absent : uint8_t { Null, Omit };

// Kind tags.
struct Plain {};
struct AsUlid {};

// ---- reading error texts --------------------------------------------------

// "{found}" of the reading errors: boolean `true`, integer `-1`, floating point `1.0`,
// string "abc", unit value, sequence, map.
std::string describe_found(const Json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string list_names(const std::vector<std::string_view>& names);
template <size_t N>
std::string list_names(const std::array<std::string_view, N>& names) {
  return list_names(std::vector<std::string_view>(names.begin(), names.end()));
}

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
Error invalid_length(size_t count, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names);

// ULID text check: 26 Crockford base32 characters (either case, no I L O U), first at most '7'.
// Errors: "invalid length", "invalid character".
Status check_ulid_text(std::string_view text);

// ---- enumerations ---------------------------------------------------------

// Specialise for each enumeration: `static constexpr std::array<std::string_view, N> names`,
// listing the JSON names in code order.
template <class E>
struct EnumTraits;

template <class E>
concept CodecEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

template <CodecEnum E>
constexpr std::string_view enum_name(E e) {
  const auto& names = EnumTraits<E>::names;
  auto i = static_cast<size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}

template <CodecEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// Reads an enumeration member: a string naming it, or a single-key map whose value is null.
Result<size_t> read_enum_index(const Json& value, const std::vector<std::string_view>& names);

template <CodecEnum E>
Result<E> read_enum(const Json& value) {
  const auto& names = EnumTraits<E>::names;
  KIV_TRY_ASSIGN(size_t i, read_enum_index(value, std::vector<std::string_view>(names.begin(), names.end())));
  return static_cast<E>(i);
}

// ---- text writing -----------------------------------------------------------

struct TextStyle {
  bool pretty = false;
  int indent = 0;
};

void write_value_text(std::string& out, const Json& value, const TextStyle& style);

// ---- records ----------------------------------------------------------------

template <class R>
struct FieldSpec {
  std::string_view key;
  // A second key under which the keyed form also accepts the field (never written).
  std::string_view alias;
  Presence presence = Presence::Required;
  Absent absent = Absent::Null;
  Status (*read)(R&, const Json&) = nullptr;
  void (*write_text)(const R&, std::string&, const TextStyle&) = nullptr;
  Json (*to_json)(const R&) = nullptr;
  bool (*is_absent)(const R&) = nullptr;

  FieldSpec defaulted() const {
    FieldSpec f = *this;
    f.presence = Presence::Defaulted;
    return f;
  }
  FieldSpec with_alias(std::string_view other) const {
    FieldSpec f = *this;
    f.alias = other;
    return f;
  }
  FieldSpec omit_when_absent() const {
    FieldSpec f = *this;
    f.absent = Absent::Omit;
    return f;
  }
};

template <class R>
struct RecordSpec {
  std::string_view name;
  Unknown unknown = Unknown::Refuse;
  std::vector<FieldSpec<R>> fields;
  // Array form: elements that must be present; later fields may be left off the end.
  // Unset: every field up to the last that is not defaulted.
  std::optional<size_t> min_elements;
  // Checks made while reading, after all fields were read.
  Status (*check)(const R&) = nullptr;
};

// Defined once per record (see the file comment).
template <class R>
const RecordSpec<R>& record_spec();

template <class T, class K = Plain>
struct Codec;

template <class R>
Result<R> read_record(const Json& value);
template <class R>
Json record_to_json(const R& record);
template <class R>
void write_record_text(std::string& out, const R& record, const TextStyle& style);

// Tagged records: an object whose member `tag` (such as "kind", "operation", "outcome")
// names the variant, the other members being that variant's own fields. A caller reads
// the tag with read_tag, then the variant with read_record_without(value, tag); it writes
// with write_tagged_record_text / tagged_record_to_json, the tag member first.
template <class R>
void write_tagged_record_text(std::string& out, std::string_view tag, std::string_view variant, const R& record,
                              const TextStyle& style);
// Fails with "invalid type: …, expected struct {name}" for a non-object, "missing field `{tag}`",
// or the unknown-variant error; otherwise the index of the variant in `names`.
Result<size_t> read_tag(const Json& value, std::string_view tag, const std::vector<std::string_view>& names,
                        std::string_view name);
template <class R>
Result<R> read_record_without(const Json& value, std::string_view tag) {
  Json rest = value;
  rest.erase(std::string(tag));
  return read_record<R>(rest);
}
template <class R>
Json tagged_record_to_json(std::string_view tag, std::string_view variant, const R& record) {
  Json o = record_to_json<R>(record);
  o[std::string(tag)] = std::string(variant);
  return o;
}

// Public spellings.
template <class R>
Result<R> read(const Json& value) {
  return Codec<R>::read(value);
}
template <class R>
Json to_json(const R& record) {
  return Codec<R>::to_json(record);
}
template <class R>
std::string to_text(const R& record) {
  std::string s;
  Codec<R>::write_text(record, s, TextStyle{});
  return s;
}
template <class R>
std::string to_pretty_text(const R& record) {
  std::string s;
  Codec<R>::write_text(record, s, TextStyle{true, 0});
  return s;
}

// ---- codecs per kind --------------------------------------------------------

namespace detail {
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected);
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected);
}  // namespace detail

template <>
struct Codec<std::string, Plain> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static Json to_json(const std::string& s) { return Json(s); }
  static void write_text(const std::string& s, std::string& out, const TextStyle&) { json::append_quoted(out, s); }
};

template <>
struct Codec<std::string, AsUlid> : Codec<std::string, Plain> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    KIV_TRY(check_ulid_text(s));
    // Lower-case letters decode like upper-case ones: the same identifier reads as the same text.
    return ulid::canonical(s);
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T, Plain> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else return "i64";
  }
  static Result<T> read(const Json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      KIV_TRY_ASSIGN(uint64_t x, detail::read_unsigned(v, std::numeric_limits<T>::max(), expected()));
      return static_cast<T>(x);
    } else {
      KIV_TRY_ASSIGN(int64_t x,
                     detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected()));
      return static_cast<T>(x);
    }
  }
  static Json to_json(T x) { return Json(x); }
  static void write_text(T x, std::string& out, const TextStyle&) { out += std::to_string(x); }
};

template <>
struct Codec<double, Plain> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
  static Json to_json(double x) { return Json(x); }
  static void write_text(double x, std::string& out, const TextStyle&) { json::append_float(out, x); }
};

template <>
struct Codec<bool, Plain> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static Json to_json(bool b) { return Json(b); }
  static void write_text(bool b, std::string& out, const TextStyle&) { out += b ? "true" : "false"; }
};

template <>
struct Codec<Json, Plain> {
  static Result<Json> read(const Json& v) { return v; }
  static Json to_json(const Json& v) { return v; }
  static void write_text(const Json& v, std::string& out, const TextStyle& st) { write_value_text(out, v, st); }
};

template <CodecEnum E>
struct Codec<E, Plain> {
  static Result<E> read(const Json& v) { return read_enum<E>(v); }
  static Json to_json(E e) { return Json(std::string(enum_name(e))); }
  static void write_text(E e, std::string& out, const TextStyle&) { json::append_quoted(out, enum_name(e)); }
};

template <class T, class K>
struct Codec<std::optional<T>, K> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    KIV_TRY_ASSIGN(T x, (Codec<T, K>::read(v)));
    return std::optional<T>(std::move(x));
  }
  static Json to_json(const std::optional<T>& o) { return o ? Codec<T, K>::to_json(*o) : Json(nullptr); }
  static void write_text(const std::optional<T>& o, std::string& out, const TextStyle& st) {
    if (o) Codec<T, K>::write_text(*o, out, st);
    else out += "null";
  }
};

namespace detail {
void open_container(std::string& out, char bracket, const TextStyle& st);
void next_item(std::string& out, bool first, const TextStyle& st);
void close_container(std::string& out, char bracket, bool empty, const TextStyle& st);
inline TextStyle inner(const TextStyle& st) { return TextStyle{st.pretty, st.indent + 1}; }
}  // namespace detail

template <class T, class K>
struct Codec<std::vector<T>, K> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    const auto& a = v.get_ref<const Json::array_t&>();
    std::vector<T> out;
    // A hostile length never makes the reader reserve more than 1 MiB up front.
    constexpr size_t cap = (1u << 20) / (sizeof(T) ? sizeof(T) : 1);
    out.reserve(a.size() < cap ? a.size() : cap);
    for (const auto& e : a) {
      KIV_TRY_ASSIGN(T x, (Codec<T, K>::read(e)));
      out.push_back(std::move(x));
    }
    return out;
  }
  static Json to_json(const std::vector<T>& xs) {
    Json a = Json::array();
    for (const auto& x : xs) a.push_back(Codec<T, K>::to_json(x));
    return a;
  }
  static void write_text(const std::vector<T>& xs, std::string& out, const TextStyle& st) {
    detail::open_container(out, '[', st);
    bool first = true;
    for (const auto& x : xs) {
      detail::next_item(out, first, st);
      first = false;
      Codec<T, K>::write_text(x, out, detail::inner(st));
    }
    detail::close_container(out, ']', xs.empty(), st);
  }
};

// A map of string keys (held in key byte order).
template <class T, class K>
struct Codec<std::map<std::string, T>, K> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
      KIV_TRY_ASSIGN(T x, (Codec<T, K>::read(e)));
      out.emplace(k, std::move(x));
    }
    return out;
  }
  static Json to_json(const std::map<std::string, T>& m) {
    Json o = Json::object();
    for (const auto& [k, x] : m) o[k] = Codec<T, K>::to_json(x);
    return o;
  }
  static void write_text(const std::map<std::string, T>& m, std::string& out, const TextStyle& st) {
    detail::open_container(out, '{', st);
    bool first = true;
    for (const auto& [k, x] : m) {
      detail::next_item(out, first, st);
      first = false;
      json::append_quoted(out, k);
      out += st.pretty ? ": " : ":";
      Codec<T, K>::write_text(x, out, detail::inner(st));
    }
    detail::close_container(out, '}', m.empty(), st);
  }
};

// Nested records: any other type with a RecordSpec.
template <class R, class K>
struct Codec {
  static Result<R> read(const Json& v) { return read_record<R>(v); }
  static Json to_json(const R& r) { return record_to_json<R>(r); }
  static void write_text(const R& r, std::string& out, const TextStyle& st) { write_record_text<R>(out, r, st); }
};

// ---- field construction -----------------------------------------------------

template <class>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <auto M, class K = Plain>
FieldSpec<typename member_traits<decltype(M)>::record> field(std::string_view key) {
  using R = typename member_traits<decltype(M)>::record;
  using T = typename member_traits<decltype(M)>::type;
  FieldSpec<R> f;
  f.key = key;
  f.presence = is_optional<T>::value ? Presence::Optional : Presence::Required;
  f.read = [](R& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(r.*M, (Codec<T, K>::read(v)));
    return {};
  };
  f.write_text = [](const R& r, std::string& out, const TextStyle& st) { Codec<T, K>::write_text(r.*M, out, st); };
  f.to_json = [](const R& r) -> Json { return Codec<T, K>::to_json(r.*M); };
  f.is_absent = [](const R& r) -> bool {
    if constexpr (is_optional<T>::value) return !(r.*M).has_value();
    else return false;
  };
  return f;
}

// ---- the engine ---------------------------------------------------------------

template <class R>
size_t min_elements_of(const RecordSpec<R>& spec) {
  if (spec.min_elements) return *spec.min_elements;
  size_t n = spec.fields.size();
  while (n > 0 && spec.fields[n - 1].presence == Presence::Defaulted) --n;
  return n;
}

std::string struct_expected(std::string_view name);
std::string struct_with_elements(std::string_view name, size_t count);

template <class R>
Result<R> read_record(const Json& value) {
  const RecordSpec<R>& spec = record_spec<R>();
  R record{};
  if (value.is_array()) {
    const auto& a = value.get_ref<const Json::array_t&>();
    size_t need = min_elements_of(spec);
    size_t n = spec.fields.size();
    for (size_t i = 0; i < n && i < a.size(); ++i) KIV_TRY(spec.fields[i].read(record, a[i]));
    if (a.size() < need) return fail(invalid_length(a.size(), struct_with_elements(spec.name, n)));
    if (a.size() > n) return fail(invalid_length(a.size(), "fewer elements in array"));
  } else if (value.is_object()) {
    const auto& o = value.get_ref<const Json::object_t&>();
    std::vector<bool> seen(spec.fields.size(), false);
    for (const auto& [key, member] : o) {
      size_t i = 0;
      while (i < spec.fields.size() && spec.fields[i].key != key &&
             (spec.fields[i].alias.empty() || spec.fields[i].alias != key))
        ++i;
      if (i == spec.fields.size()) {
        if (spec.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> keys;
        for (const auto& f : spec.fields) keys.push_back(f.key);
        return fail(unknown_field(key, keys));
      }
      // Only a field given under both its key and its alias can be met twice.
      if (seen[i]) return fail(duplicate_field(spec.fields[i].key));
      KIV_TRY(spec.fields[i].read(record, member));
      seen[i] = true;
    }
    for (size_t i = 0; i < spec.fields.size(); ++i)
      if (!seen[i] && spec.fields[i].presence == Presence::Required) return fail(missing_field(spec.fields[i].key));
  } else {
    return fail(invalid_type(value, struct_expected(spec.name)));
  }
  if (spec.check) KIV_TRY(spec.check(record));
  return record;
}

template <class R>
Json record_to_json(const R& record) {
  const RecordSpec<R>& spec = record_spec<R>();
  Json o = Json::object();
  for (const auto& f : spec.fields) {
    if (f.absent == Absent::Omit && f.is_absent(record)) continue;
    o[std::string(f.key)] = f.to_json(record);
  }
  return o;
}

template <class R>
void write_record_text(std::string& out, const R& record, const TextStyle& st) {
  write_tagged_record_text<R>(out, {}, {}, record, st);
}

template <class R>
void write_tagged_record_text(std::string& out, std::string_view tag, std::string_view variant, const R& record,
                              const TextStyle& st) {
  const RecordSpec<R>& spec = record_spec<R>();
  detail::open_container(out, '{', st);
  bool first = true;
  if (!tag.empty()) {
    detail::next_item(out, first, st);
    first = false;
    json::append_quoted(out, tag);
    out += st.pretty ? ": " : ":";
    json::append_quoted(out, variant);
  }
  for (const auto& f : spec.fields) {
    if (f.absent == Absent::Omit && f.is_absent(record)) continue;
    detail::next_item(out, first, st);
    first = false;
    json::append_quoted(out, f.key);
    out += st.pretty ? ": " : ":";
    f.write_text(record, out, detail::inner(st));
  }
  detail::close_container(out, '}', first, st);
}

}  // namespace kiv::core::codec

// Declares that `Type` has a RecordSpec (defined in its .cpp).
#define KIV_RECORD(Type)                                 \
  template <>                                            \
  const ::kiv::core::codec::RecordSpec<Type>&            \
  kiv::core::codec::record_spec<Type>()
