// The record engine: a record's layout (its fields in order, with kind and
// presence, its unknown-key policy, its array form) and the templates that read
// and write a record by it. Included only by the .cpp that lists a record's
// fields; everything else includes core/codec/record.hpp.
//
//   KIV_RECORD_LAYOUT(SourceRef, .unknown = Unknown::Skip, .min_elements = 7,
//                     .fields = {field<&R::source_id, AsUlid>(), field<&R::locator>(), field<&R::pointer>(),
//                     ...});
//
// A field's JSON key is its member's name; field<&R::m>("key") gives another; R names the record in its own
// field list. Presence: std::optional members are optional (absent or null = none); everything else is
// required unless the field is marked .defaulted(), in which case an absent key leaves the member's
// default-initialised value. A field may also be accepted under a second key (.with_alias("other")); given
// under both keys it is a "duplicate field" error.
// Writers write null for an absent optional, or leave it out (.omit_when_absent(), or .omit_when_default()
// for a member left at its default value, such as a false flag).
// A record may hold one nested record flattened (flattened<&R::meta>()): the nested record's keys stand in
// the record's own object. Such a record has no array form; reading it sets the members with keys none of
// its own aside, settles its own fields first (a missing own field is reported before any problem of the
// nested one), then reads the nested record from the members set aside, which skips whatever it does not
// know.
// The record's name in messages is the last part of its type name unless .name says otherwise.
#pragma once

#include <string_view>
#include <type_traits>

#include "core/codec/record.hpp"

namespace kiv::core::codec {

enum class Unknown : uint8_t { Refuse, Skip };
enum class Presence : uint8_t { Required, Optional, Defaulted };
enum class Absent : uint8_t { Null, Omit, OmitDefault };

template <class R>
struct FieldLayout {
  std::string_view key;
  // A second key under which the keyed form also accepts the field (never written).
  std::string_view alias;
  Presence presence = Presence::Required;
  Absent absent = Absent::Null;
  // The nested record's keys stand in the record's own object (flattened<&R::m>()).
  bool flattened = false;
  Status (*read)(R&, const Json&) = nullptr;
  void (*write_text)(const R&, std::string&, const TextStyle&) = nullptr;
  Json (*to_json)(const R&) = nullptr;
  bool (*is_absent)(const R&) = nullptr;
  bool (*is_default)(const R&) = nullptr;
  // A flattened field: writes the nested record's members into the enclosing object's text.
  void (*write_members_text)(const R&, std::string&, bool& first, const TextStyle&) = nullptr;

  bool omitted(const R& record) const {
    return (absent == Absent::Omit && is_absent(record)) ||
           (absent == Absent::OmitDefault && is_default(record));
  }

  FieldLayout defaulted() const {
    FieldLayout f = *this;
    f.presence = Presence::Defaulted;
    return f;
  }
  FieldLayout with_alias(std::string_view other) const {
    FieldLayout f = *this;
    f.alias = other;
    return f;
  }
  FieldLayout omit_when_absent() const {
    FieldLayout f = *this;
    f.absent = Absent::Omit;
    return f;
  }
  FieldLayout omit_when_default() const {
    FieldLayout f = *this;
    f.absent = Absent::OmitDefault;
    return f;
  }
};

template <class R>
struct RecordLayout {
  // Empty: the last part of the record's type name.
  std::string_view name;
  Unknown unknown = Unknown::Refuse;
  // Array form: elements that must be present; later fields may be left off the end.
  // Unset: every field up to the last that is not defaulted.
  std::optional<size_t> min_elements;
  // Checks made while reading, after all fields were read.
  Status (*check)(const R&) = nullptr;
  std::vector<FieldLayout<R>> fields;
};

// "a::b::Name" -> "Name".
constexpr std::string_view last_name_part(std::string_view type) {
  size_t colon = type.rfind("::");
  return colon == std::string_view::npos ? type : type.substr(colon + 2);
}

template <class R>
RecordLayout<R> named_layout(std::string_view type, RecordLayout<R> layout) {
  if (layout.name.empty()) layout.name = last_name_part(type);
  return layout;
}

// The name of the member that M points to, as the compiler spells the template
// argument ("... [with auto M = &ns::Record::member; ...]").
template <auto M>
consteval std::string_view member_name() {
  std::string_view s = __PRETTY_FUNCTION__;
  size_t start = s.find("M = &");
  size_t end = s.find_first_of(";]", start);
  return last_name_part(s.substr(start + 5, end - start - 5));
}

namespace detail {
struct ProbeRecord {
  int probe_member;
};
static_assert(member_name<&ProbeRecord::probe_member>() == "probe_member",
              "this compiler spells member pointers differently; member_name needs adjusting");
}  // namespace detail

// ---- fields ---------------------------------------------------------------------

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

// A field for member M, read and written as kind K, under the member's name or `key`.
template <auto M, class K = Plain>
FieldLayout<typename member_traits<decltype(M)>::record> field(std::string_view key = member_name<M>()) {
  using R = typename member_traits<decltype(M)>::record;
  using T = typename member_traits<decltype(M)>::type;
  FieldLayout<R> f;
  f.key = key;
  f.presence = is_optional<T>::value ? Presence::Optional : Presence::Required;
  f.read = [](R& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(r.*M, (Codec<T, K>::read(v)));
    return {};
  };
  f.write_text = [](const R& r, std::string& out, const TextStyle& st) {
    Codec<T, K>::write_text(r.*M, out, st);
  };
  f.to_json = [](const R& r) -> Json { return Codec<T, K>::to_json(r.*M); };
  f.is_absent = [](const R& r) -> bool {
    if constexpr (is_optional<T>::value)
      return !(r.*M).has_value();
    else
      return false;
  };
  f.is_default = [](const R& r) -> bool {
    // Only plain values have a default worth leaving out (comparing a container would make every
    // record's element type need ==).
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>)
      return r.*M == T{};
    else
      return false;
  };
  return f;
}

// The nested record held in member M, its keys standing in the record's own object.
template <auto M>
FieldLayout<typename member_traits<decltype(M)>::record> flattened() {
  using R = typename member_traits<decltype(M)>::record;
  using T = typename member_traits<decltype(M)>::type;
  static_assert(IsRecord<T>::value, "only a record declared with KIV_RECORD can be flattened");
  FieldLayout<R> f = field<M>(std::string_view{});
  f.flattened = true;
  f.write_members_text = [](const R& r, std::string& out, bool& first, const TextStyle& st) {
    for (const auto& nf : record_layout<T>().fields) {
      if (nf.omitted(r.*M)) continue;
      detail::next_item(out, first, st);
      first = false;
      json::append_quoted(out, nf.key);
      out += st.pretty ? ": " : ":";
      nf.write_text(r.*M, out, detail::inner(st));
    }
  };
  return f;
}

// ---- the engine ---------------------------------------------------------------

template <class R>
size_t min_elements_of(const RecordLayout<R>& layout) {
  if (layout.min_elements) return *layout.min_elements;
  size_t n = layout.fields.size();
  while (n > 0 && layout.fields[n - 1].presence == Presence::Defaulted) --n;
  return n;
}

std::string struct_expected(std::string_view name);
std::string struct_with_elements(std::string_view name, size_t count);

template <class R>
Result<R> read_record(const Json& value) {
  const RecordLayout<R>& layout = record_layout<R>();
  R record{};
  bool has_flattened = false;
  for (const auto& f : layout.fields) has_flattened = has_flattened || f.flattened;
  if (value.is_array() && has_flattened) return fail(invalid_type(value, struct_expected(layout.name)));
  if (value.is_array()) {
    const auto& a = value.get_ref<const Json::array_t&>();
    size_t need = min_elements_of(layout);
    size_t n = layout.fields.size();
    for (size_t i = 0; i < n && i < a.size(); ++i) KIV_TRY(layout.fields[i].read(record, a[i]));
    if (a.size() < need) return fail(invalid_length(a.size(), struct_with_elements(layout.name, n)));
    if (a.size() > n) return fail(invalid_length(a.size(), "fewer elements in array"));
  } else if (value.is_object()) {
    const auto& o = value.get_ref<const Json::object_t&>();
    std::vector<bool> seen(layout.fields.size(), false);
    Json::object_t set_aside;
    for (const auto& [key, member] : o) {
      size_t i = 0;
      while (i < layout.fields.size() &&
             (layout.fields[i].flattened || (layout.fields[i].key != key && (layout.fields[i].alias.empty() ||
                                                                             layout.fields[i].alias != key))))
        ++i;
      if (i == layout.fields.size()) {
        if (has_flattened) {
          set_aside.emplace(key, member);
          continue;
        }
        if (layout.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> keys;
        for (const auto& f : layout.fields) keys.push_back(f.key);
        return fail(unknown_field(key, keys));
      }
      // Only a field given under both its key and its alias can be met twice.
      if (seen[i]) return fail(duplicate_field(layout.fields[i].key));
      KIV_TRY(layout.fields[i].read(record, member));
      seen[i] = true;
    }
    for (size_t i = 0; i < layout.fields.size(); ++i)
      if (!seen[i] && !layout.fields[i].flattened && layout.fields[i].presence == Presence::Required)
        return fail(missing_field(layout.fields[i].key));
    if (has_flattened) {
      const Json nested(std::move(set_aside));
      for (const auto& f : layout.fields)
        if (f.flattened) KIV_TRY(f.read(record, nested));
    }
  } else {
    return fail(invalid_type(value, struct_expected(layout.name)));
  }
  if (layout.check) KIV_TRY(layout.check(record));
  return record;
}

template <class R>
Json record_to_json(const R& record) {
  const RecordLayout<R>& layout = record_layout<R>();
  Json o = Json::object();
  for (const auto& f : layout.fields) {
    if (f.omitted(record)) continue;
    if (f.flattened) {
      Json nested = f.to_json(record);
      for (auto& [key, member] : nested.get_ref<Json::object_t&>()) o[key] = std::move(member);
      continue;
    }
    o[std::string(f.key)] = f.to_json(record);
  }
  return o;
}

template <class R>
void write_tagged_record_text(std::string& out, std::string_view tag, std::string_view variant,
                              const R& record, const TextStyle& st) {
  const RecordLayout<R>& layout = record_layout<R>();
  detail::open_container(out, '{', st);
  bool first = true;
  if (!tag.empty()) {
    detail::next_item(out, first, st);
    first = false;
    json::append_quoted(out, tag);
    out += st.pretty ? ": " : ":";
    json::append_quoted(out, variant);
  }
  for (const auto& f : layout.fields) {
    if (f.omitted(record)) continue;
    if (f.flattened) {
      f.write_members_text(record, out, first, st);
      continue;
    }
    detail::next_item(out, first, st);
    first = false;
    json::append_quoted(out, f.key);
    out += st.pretty ? ": " : ":";
    f.write_text(record, out, detail::inner(st));
  }
  detail::close_container(out, '}', first, st);
}

}  // namespace kiv::core::codec

// Defines a record's layout (in its .cpp, at namespace scope) and instantiates the
// engine for it: KIV_RECORD_LAYOUT(Type, .unknown = ..., .fields = {field<&R::member>(), ...}),
// where R names the record.
#define KIV_RECORD_LAYOUT(Type, ...)                                                                \
  template <>                                                                                       \
  const ::kiv::core::codec::RecordLayout<Type>& kiv::core::codec::record_layout<Type>() {           \
    using R = Type;                                                                                 \
    static const RecordLayout<R> layout = named_layout<R>(#Type, RecordLayout<R>{__VA_ARGS__});     \
    return layout;                                                                                  \
  }                                                                                                 \
  template ::kiv::core::Result<Type> kiv::core::codec::read_record<Type>(const ::kiv::core::Json&); \
  template ::kiv::core::Json kiv::core::codec::record_to_json<Type>(const Type&);                   \
  template void kiv::core::codec::write_tagged_record_text<Type>(                                   \
      std::string&, std::string_view, std::string_view, const Type&, const ::kiv::core::codec::TextStyle&)
