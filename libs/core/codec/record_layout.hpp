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
// the record's own object. Such a record has no array form; reading it settles its own fields first (a
// missing own field is reported before any problem of the nested one), then reads the nested record from
// the same object, passing over the keys the record claims for its own fields (what the nested record
// does not know is left to its own unknown-key policy).
// Reading from an rvalue (read<T>(std::move(json))) moves strings and values out of the JSON instead of
// copying them; the record, or the error, is the same as reading that value as an lvalue.
// The record's name in messages is the last part of its type name unless .name says otherwise.
//
// A record both programs read (a command's options, a tool's arguments) says on its members where the
// programs' forms of it differ: .command_line_only() for a member only the command line gives (a paging
// window, a read of the recorded state, a reply view), which the tool's schema leaves out and its arguments
// may not name, standing last so that the tool's array form is the layout's first fields; .tool_only() for
// one only the tool gives (a conversation to bind, a branch selector, the fields of a draft the command line
// reads from a file), which no option fills, so the layout must let it be absent; .tool_required() for one
// the tool's schema requires and its reader refuses absent or null, which the layout leaves defaulted or
// optional because the command line may leave it out. Each names its member by the member itself, so a
// misspelt one does not compile; a layout that breaks these rules stops the program when it is first built.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/codec/value_shape.hpp"

namespace kiv::core::codec {

enum class Unknown : uint8_t { Refuse, Skip };
enum class Presence : uint8_t { Required, Optional, Defaulted };
enum class Absent : uint8_t { Null, Omit, OmitDefault };
// Which program gives a member of a record both programs read.
enum class GivenBy : uint8_t { Both, CommandLine, Tool };

// "a::b::Name" -> "Name".
constexpr std::string_view last_name_part(std::string_view type) {
  size_t colon = type.rfind("::");
  return colon == std::string_view::npos ? type : type.substr(colon + 2);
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

namespace detail {
struct ErasedLayout;
template <class R>
const ErasedLayout& erased_layout();
}  // namespace detail

// What the engine needs of a field beyond its own steps.
struct FieldMeta {
  std::string_view key;
  // A second key under which the keyed form also accepts the field (never written).
  std::string_view alias;
  Presence presence = Presence::Required;
  Absent absent = Absent::Null;
  // The nested record's keys stand in the record's own object (flattened<&R::m>()).
  bool flattened = false;
  // A flattened field: the nested record's layout, which reads it in place.
  const detail::ErasedLayout& (*nested_layout)() = nullptr;
  // What the field holds (none: a field built by hand).
  const ValueShape* shape = nullptr;
  // Where a record both programs read differs between them: the program that gives the member, and whether
  // the tool requires a member the layout lets the command line leave out.
  GivenBy given_by = GivenBy::Both;
  bool required_by_tool = false;
  // A flattened field: the keys of the nested record's members that, in this record, only the command line
  // gives.
  std::span<const std::string_view> command_line_members;
};

// The names of the members M point to, once per list.
template <auto... M>
inline constexpr std::array<std::string_view, sizeof...(M)> kMemberNames{member_name<M>()...};

template <class R>
struct FieldLayout : FieldMeta {
  Status (*read)(R&, const Json&) = nullptr;
  // The same, taking what it keeps out of the value (left valid but unspecified); none: `read` serves.
  // A field that replaces `read` replaces or clears this too, and read_screened.
  Status (*read_move)(R&, Json&) = nullptr;
  // The same, straight from JSON text (read_screened_text); false: give up. None: the record is always
  // left to the long way.
  bool (*read_screened)(R&, json::TextCursor&, TextScreen&) = nullptr;
  // The same, straight from JSON text, reporting the first fault with its place (read_text). None: the
  // field is read by `read` from the value the text holds there.
  Status (*read_text)(R&, json::TextReader&) = nullptr;
  // The same from a held value, which it consumes. None: `read` reads the free JSON value it makes.
  Status (*read_buffered)(R&, json::BufferedValue&) = nullptr;
  // A flattened field: the nested record inside the record.
  void* (*nested_record)(R&) = nullptr;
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
  FieldLayout command_line_only() const {
    FieldLayout f = *this;
    f.given_by = GivenBy::CommandLine;
    return f;
  }
  // A flattened field: the nested record's members M, which this record's command line alone gives.
  template <auto... M>
  FieldLayout command_line_only() const {
    static_assert(sizeof...(M) > 0);
    FieldLayout f = *this;
    f.command_line_members = kMemberNames<M...>;
    return f;
  }
  FieldLayout tool_only() const {
    FieldLayout f = *this;
    f.given_by = GivenBy::Tool;
    return f;
  }
  FieldLayout tool_required() const {
    FieldLayout f = *this;
    f.required_by_tool = true;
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

// ---- shapes ---------------------------------------------------------------------

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {
  using element = T;
};
template <class T>
struct optional_value {
  using type = void;
};
template <class T>
struct optional_value<std::optional<T>> {
  using type = T;
};
template <class T>
struct optional_value<BoxedOptional<T>> {
  using type = T;
};

template <class T, class K>
constexpr ValueShape make_shape();

// The shape of a T read as kind K, one constant per pair.
template <class T, class K>
inline constexpr ValueShape shape_of = make_shape<T, K>();

template <class T, class K>
constexpr ValueShape make_shape() {
  using Kind = ValueShape::Kind;
  if constexpr (!std::is_void_v<typename optional_value<T>::type>) {
    ValueShape s = make_shape<typename optional_value<T>::type, K>();
    s.optional = true;
    return s;
  } else if constexpr (is_vector<T>::value) {
    return ValueShape{.kind = Kind::List, .element = &shape_of<typename is_vector<T>::element, K>};
  } else if constexpr (is_string_map<T>::value) {
    return ValueShape{.kind = Kind::Map, .element = &shape_of<typename is_string_map<T>::element, K>};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ValueShape{.kind = Kind::String, .ulid = std::is_same_v<K, AsUlid>};
  } else if constexpr (std::is_same_v<T, bool>) {
    return ValueShape{.kind = Kind::Boolean};
  } else if constexpr (std::is_integral_v<T>) {
    return ValueShape{.kind = Kind::Integer};
  } else if constexpr (std::is_floating_point_v<T>) {
    return ValueShape{.kind = Kind::Number};
  } else if constexpr (std::is_same_v<T, Json>) {
    return ValueShape{.kind = Kind::Any};
  } else if constexpr (CodecEnum<T>) {
    return ValueShape{.kind = Kind::Enum, .names = EnumTraits<T>::names};
  } else if constexpr (IsTagged<T>::value) {
    return ValueShape{.kind = Kind::Tagged};
  } else if constexpr (IsRecord<T>::value) {
    return ValueShape{.kind = Kind::Record, .fields = []() -> std::vector<FieldMeta> {
                        const auto& fields = record_layout<T>().fields;
                        return std::vector<FieldMeta>(fields.begin(), fields.end());
                      }};
  } else {
    return ValueShape{};
  }
}

// The rules of the members only one program gives or the tool requires (see the top of this file), for each
// field in turn: a layout that breaks one is a programming error and stops the program with "record layout "
// and the record's name. `command_line_seen` carries whether a member only the command line gives came
// before.
void check_program_member(std::string_view record, const FieldMeta& field, bool& command_line_seen);

template <class R>
RecordLayout<R> named_layout(std::string_view type, RecordLayout<R> layout) {
  if (layout.name.empty()) layout.name = last_name_part(type);
  bool command_line_seen = false;
  for (const FieldMeta& field : layout.fields) check_program_member(layout.name, field, command_line_seen);
  return layout;
}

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
template <class T>
struct is_optional<BoxedOptional<T>> : std::true_type {};

// A field for member M, read and written as kind K, under the member's name or `key`.
template <auto M, class K = Plain>
FieldLayout<typename member_traits<decltype(M)>::record> field(std::string_view key = member_name<M>()) {
  using R = typename member_traits<decltype(M)>::record;
  using T = typename member_traits<decltype(M)>::type;
  FieldLayout<R> f;
  f.key = key;
  f.shape = &shape_of<T, K>;
  f.presence = is_optional<T>::value ? Presence::Optional : Presence::Required;
  f.read = [](R& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(r.*M, (Codec<T, K>::read(v)));
    return {};
  };
  f.read_move = [](R& r, Json& v) -> Status {
    KIV_TRY_ASSIGN(r.*M, (Codec<T, K>::read(std::move(v))));
    return {};
  };
  if constexpr (ScreenedCodec<T, K>)
    f.read_screened = [](R& r, json::TextCursor& cursor, TextScreen& screen) -> bool {
      return Codec<T, K>::read_screened(cursor, screen, r.*M);
    };
  f.read_text = [](R& r, json::TextReader& in) -> Status { return detail::read_text_step<T, K>(in, r.*M); };
  f.read_buffered = [](R& r, json::BufferedValue& held) -> Status {
    return detail::read_buffered_step<T, K>(held, r.*M);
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
    // Plain values compare with their default; a container is at its default when empty (comparing
    // it would make every record's element type need ==).
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>)
      return r.*M == T{};
    else if constexpr (requires { (r.*M).empty(); })
      return (r.*M).empty();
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
  f.nested_layout = &detail::erased_layout<T>;
  f.nested_record = [](R& r) -> void* { return &(r.*M); };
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

// The engine proper is written once, over a record seen through its field list (a record's own
// code is only the few steps that touch its members), so a record costs a table, not a copy of the
// engine.
namespace detail {

// A record's layout as the engine sees it: the field steps take the typed layout and the record
// by address.
struct ErasedLayout {
  std::string_view name;
  Unknown unknown = Unknown::Refuse;
  size_t min_elements = 0;
  std::vector<FieldMeta> fields;
  bool has_flattened = false;
  // Every key (and alias) of a field that is not flattened, with the field's index, in key byte order
  // (equal keys by index): a reader walks it beside an object's members, which come in the same order.
  std::vector<std::pair<std::string_view, size_t>> sorted_keys;
  // Each field's key as the compact form writes it, with its colon: written once, not per record.
  std::vector<std::string> compact_keys;
  const void* typed = nullptr;
  Status (*read_field)(const void* typed, void* record, size_t i, const Json& value) = nullptr;
  Status (*read_field_move)(const void* typed, void* record, size_t i, Json& value) = nullptr;
  // Every field that is not flattened has a step that reads it from text.
  bool screened = true;
  // Reading from text, settled once per layout (prepare_text_reading): whether the record reads from text
  // at all (it is screened, and holds at most one flattened record, which is screened and holds none), that
  // record's field and layout, the keys of both as one table in key byte order (a key both claim is the
  // record's own), and each one's required fields as a mask (when it has at most 64 fields).
  struct TextKey {
    // The layout's own text of the key or alias, as clean_field_key remembers it.
    std::string_view key;
    // 0: the record, 1: the flattened one.
    uint32_t frame = 0;
    uint32_t field = 0;
    // The key needs no escape in text (TextCursor::plain_string takes it).
    bool plain = false;
  };
  bool text_readable = false;
  size_t text_flattened_field = 0;
  const ErasedLayout* text_flattened = nullptr;
  // The records whose keys stand in the record's object: the record itself (frame 0), then each record
  // flattened into it, depth first in field order (a record flattened into a flattened one included).
  struct TextFrame {
    const ErasedLayout* layout = nullptr;
    // The frame that holds it and its field there (frame 0: none).
    uint32_t parent = 0;
    uint32_t field = 0;
  };
  std::vector<TextFrame> text_frames;
  // The keys of every frame in key byte order; a key two frames claim is the first frame's.
  std::vector<TextKey> text_keys;
  std::optional<uint64_t> text_required;
  bool (*read_field_screened)(const void* typed, void* record, size_t i, json::TextCursor& cursor,
                              TextScreen& screen) = nullptr;
  Status (*read_field_text)(const void* typed, void* record, size_t i, json::TextReader& in) = nullptr;
  Status (*read_field_buffered)(const void* typed, void* record, size_t i,
                                json::BufferedValue& held) = nullptr;
  void* (*nested_record)(const void* typed, void* record, size_t i) = nullptr;
  // The record's own checks, run once its fields are read; none when it has none.
  Status (*check)(const void* record) = nullptr;
  bool (*omitted)(const void* typed, const void* record, size_t i) = nullptr;
  Json (*field_to_json)(const void* typed, const void* record, size_t i) = nullptr;
  void (*write_field_text)(const void* typed, const void* record, size_t i, std::string& out,
                           const TextStyle& st) = nullptr;
  void (*write_members_text)(const void* typed, const void* record, size_t i, std::string& out, bool& first,
                             const TextStyle& st) = nullptr;
};

// Reads the record's fields from `value` and runs its checks.
Status read_record_fields(const ErasedLayout& layout, void* record, const Json& value);
// The same, moving what it keeps out of `value`.
Status read_record_fields_moving(const ErasedLayout& layout, void* record, Json& value);
// The same, from the text at the cursor, asking the screen about every key and string; false: give up.
bool read_record_text(const ErasedLayout& layout, void* record, json::TextCursor& cursor, TextScreen& screen);
Json record_fields_to_json(const ErasedLayout& layout, const void* record);
// The same, reporting the first fault in text order with its place.
Status read_record_reported(const ErasedLayout& layout, void* record, json::TextReader& in);
// The same from a held value, which it consumes.
Status read_record_held(const ErasedLayout& layout, void* record, json::BufferedValue& held);
// Settles what read_record_text needs of a layout whose fields and sorted keys are in place.
void prepare_text_reading(ErasedLayout& layout);
void write_record_fields_text(const ErasedLayout& layout, std::string& out, std::string_view tag,
                              std::string_view variant, const void* record, const TextStyle& st);

template <class R>
ErasedLayout make_erased_layout() {
  const RecordLayout<R>& typed = record_layout<R>();
  ErasedLayout e;
  e.name = typed.name;
  e.unknown = typed.unknown;
  e.typed = &typed;
  e.fields.assign(typed.fields.begin(), typed.fields.end());
  for (size_t i = 0; i < e.fields.size(); ++i) {
    const FieldMeta& f = e.fields[i];
    std::string key;
    json::append_quoted(key, f.key);
    key += ':';
    e.compact_keys.push_back(std::move(key));
    if (f.flattened) {
      e.has_flattened = true;
      continue;
    }
    if (!typed.fields[i].read_screened) e.screened = false;
    e.sorted_keys.emplace_back(f.key, i);
    if (!f.alias.empty()) e.sorted_keys.emplace_back(f.alias, i);
  }
  std::sort(e.sorted_keys.begin(), e.sorted_keys.end());
  prepare_text_reading(e);
  if (typed.min_elements) {
    e.min_elements = *typed.min_elements;
  } else {
    size_t n = typed.fields.size();
    while (n > 0 && typed.fields[n - 1].presence == Presence::Defaulted) --n;
    e.min_elements = n;
  }
  e.read_field = [](const void* t, void* r, size_t i, const Json& v) -> Status {
    return static_cast<const RecordLayout<R>*>(t)->fields[i].read(*static_cast<R*>(r), v);
  };
  e.read_field_move = [](const void* t, void* r, size_t i, Json& v) -> Status {
    // A field a record builds by hand may know only how to read a constant value.
    const FieldLayout<R>& f = static_cast<const RecordLayout<R>*>(t)->fields[i];
    return f.read_move ? f.read_move(*static_cast<R*>(r), v) : f.read(*static_cast<R*>(r), v);
  };
  e.read_field_screened = [](const void* t, void* r, size_t i, json::TextCursor& cursor,
                             TextScreen& screen) -> bool {
    const FieldLayout<R>& f = static_cast<const RecordLayout<R>*>(t)->fields[i];
    return f.read_screened && f.read_screened(*static_cast<R*>(r), cursor, screen);
  };
  e.read_field_text = [](const void* t, void* r, size_t i, json::TextReader& in) -> Status {
    const FieldLayout<R>& f = static_cast<const RecordLayout<R>*>(t)->fields[i];
    if (f.read_text) return f.read_text(*static_cast<R*>(r), in);
    // A field built by hand reads the value the text holds.
    KIV_TRY_ASSIGN(Json v, in.value());
    Status read = f.read(*static_cast<R*>(r), v);
    if (!read) return fail(in.positioned(std::move(read.error())));
    return {};
  };
  e.read_field_buffered = [](const void* t, void* r, size_t i, json::BufferedValue& held) -> Status {
    const FieldLayout<R>& f = static_cast<const RecordLayout<R>*>(t)->fields[i];
    if (f.read_buffered) return f.read_buffered(*static_cast<R*>(r), held);
    return f.read(*static_cast<R*>(r), held.take_json());
  };
  e.nested_record = [](const void* t, void* r, size_t i) -> void* {
    return static_cast<const RecordLayout<R>*>(t)->fields[i].nested_record(*static_cast<R*>(r));
  };
  if (typed.check)
    e.check = [](const void* r) -> Status { return record_layout<R>().check(*static_cast<const R*>(r)); };
  e.omitted = [](const void* t, const void* r, size_t i) {
    return static_cast<const RecordLayout<R>*>(t)->fields[i].omitted(*static_cast<const R*>(r));
  };
  e.field_to_json = [](const void* t, const void* r, size_t i) {
    return static_cast<const RecordLayout<R>*>(t)->fields[i].to_json(*static_cast<const R*>(r));
  };
  e.write_field_text = [](const void* t, const void* r, size_t i, std::string& out, const TextStyle& st) {
    static_cast<const RecordLayout<R>*>(t)->fields[i].write_text(*static_cast<const R*>(r), out, st);
  };
  e.write_members_text = [](const void* t, const void* r, size_t i, std::string& out, bool& first,
                            const TextStyle& st) {
    static_cast<const RecordLayout<R>*>(t)->fields[i].write_members_text(*static_cast<const R*>(r), out,
                                                                         first, st);
  };
  return e;
}

template <class R>
const ErasedLayout& erased_layout() {
  static const ErasedLayout layout = make_erased_layout<R>();
  return layout;
}

}  // namespace detail

template <class R>
Result<R> read_record(const Json& value) {
  R record{};
  KIV_TRY(detail::read_record_fields(detail::erased_layout<R>(), &record, value));
  return record;
}

template <class R>
Result<R> read_record(Json&& value) {
  R record{};
  KIV_TRY(detail::read_record_fields_moving(detail::erased_layout<R>(), &record, value));
  return record;
}

template <class R>
bool read_record_screened(json::TextCursor& cursor, TextScreen& screen, R& out) {
  return detail::read_record_text(detail::erased_layout<R>(), &out, cursor, screen);
}

template <class R>
Status read_record_from_text(json::TextReader& in, R& out) {
  return detail::read_record_reported(detail::erased_layout<R>(), &out, in);
}

template <class R>
Status read_record_buffered(json::BufferedValue& held, R& out) {
  return detail::read_record_held(detail::erased_layout<R>(), &out, held);
}

template <class R>
Json record_to_json(const R& record) {
  return detail::record_fields_to_json(detail::erased_layout<R>(), &record);
}

template <class R>
void write_tagged_record_text(std::string& out, std::string_view tag, std::string_view variant,
                              const R& record, const TextStyle& st) {
  detail::write_record_fields_text(detail::erased_layout<R>(), out, tag, variant, &record, st);
}

// ---- tagged records -------------------------------------------------------------

// A tagged record T holds one of its variants in its member `value`, a std::variant of records (each declared
// with KIV_RECORD; its name in messages is "variant {T}::{V}", V its own layout's name, and its unknown-key
// policy is the tagged record's). A variant without fields passes over every other key of its object.
template <class T>
struct TaggedLayout {
  using Variants = decltype(T::value);
  // The member that names the variant, and each variant's name there, in the order of `value`'s types.
  std::string_view tag;
  std::array<std::string_view, std::variant_size_v<Variants>> variants;
  Unknown unknown = Unknown::Refuse;
  // Empty: the last part of the record's type name.
  std::string_view name;
  // What a value that is neither object nor array is told it should be; empty: "internally tagged enum
  // {name}".
  std::string_view expecting;
};

namespace detail {

// A tagged record's layout as the engine sees it.
struct ErasedTagged {
  std::string_view name;
  std::string_view tag;
  std::string expecting;
  std::vector<std::string_view> spellings;
  // Each variant's layout, named and policed as the tagged record says.
  std::vector<ErasedLayout> variants;
  std::vector<std::string> variant_names;
  // Makes variant i the record's, fresh, and gives its address.
  void* (*emplace)(void* tagged, size_t i) = nullptr;
  size_t (*index)(const void* tagged) = nullptr;
  const void* (*active)(const void* tagged) = nullptr;
};

template <class T, size_t... I>
ErasedTagged make_erased_tagged(std::index_sequence<I...>) {
  using Variants = typename TaggedLayout<T>::Variants;
  const TaggedLayout<T>& typed = tagged_layout<T>();
  ErasedTagged e;
  e.name = typed.name;
  e.tag = typed.tag;
  e.expecting = typed.expecting.empty() ? "internally tagged enum " + std::string(e.name)
                                        : std::string(typed.expecting);
  e.spellings.assign(typed.variants.begin(), typed.variants.end());
  e.variant_names = {("variant " + std::string(e.name) +
                      "::" + std::string(erased_layout<std::variant_alternative_t<I, Variants>>().name))...};
  e.variants = {erased_layout<std::variant_alternative_t<I, Variants>>()...};
  // The names live in variant_names, whose strings stay where they are when the vector moves.
  for (size_t i = 0; i < e.variants.size(); ++i) {
    e.variants[i].name = e.variant_names[i];
    e.variants[i].unknown = typed.unknown;
  }
  e.emplace = [](void* t, size_t i) -> void* {
    void* made = nullptr;
    ((i == I ? void(made = &static_cast<T*>(t)->value.template emplace<I>()) : void()), ...);
    return made;
  };
  e.index = [](const void* t) { return static_cast<const T*>(t)->value.index(); };
  e.active = [](const void* t) -> const void* {
    return std::visit([](const auto& v) -> const void* { return &v; }, static_cast<const T*>(t)->value);
  };
  return e;
}

template <class T>
const ErasedTagged& erased_tagged() {
  static const ErasedTagged layout = make_erased_tagged<T>(
      std::make_index_sequence<std::variant_size_v<typename TaggedLayout<T>::Variants>>());
  return layout;
}

Status read_tagged_value(const ErasedTagged& tagged, void* out, const Json& value);
Status read_tagged_value_moving(const ErasedTagged& tagged, void* out, Json& value);
Status read_tagged_reported(const ErasedTagged& tagged, void* out, json::TextReader& in);
Status read_tagged_held(const ErasedTagged& tagged, void* out, json::BufferedValue& held);
Json tagged_fields_to_json(const ErasedTagged& tagged, const void* record);
void write_tagged_fields_text(const ErasedTagged& tagged, std::string& out, const void* record,
                              const TextStyle& st);

}  // namespace detail

template <class T>
TaggedLayout<T> named_tagged_layout(std::string_view type, TaggedLayout<T> layout) {
  if (layout.name.empty()) layout.name = last_name_part(type);
  return layout;
}

template <class T>
Status read_tagged(const Json& value, T& out) {
  return detail::read_tagged_value(detail::erased_tagged<T>(), &out, value);
}
template <class T>
Status read_tagged(Json&& value, T& out) {
  return detail::read_tagged_value_moving(detail::erased_tagged<T>(), &out, value);
}
template <class T>
Status read_tagged_from_text(json::TextReader& in, T& out) {
  return detail::read_tagged_reported(detail::erased_tagged<T>(), &out, in);
}
template <class T>
Status read_tagged_buffered(json::BufferedValue& held, T& out) {
  return detail::read_tagged_held(detail::erased_tagged<T>(), &out, held);
}
template <class T>
Json tagged_to_json(const T& record) {
  return detail::tagged_fields_to_json(detail::erased_tagged<T>(), &record);
}
template <class T>
void write_tagged_text(std::string& out, const T& record, const TextStyle& st) {
  detail::write_tagged_fields_text(detail::erased_tagged<T>(), out, &record, st);
}

}  // namespace kiv::core::codec

// Defines a record's layout (in its .cpp, at namespace scope) and instantiates the
// engine for it: KIV_RECORD_LAYOUT(Type, .unknown = ..., .fields = {field<&R::member>(), ...}),
// where R names the record.
#define KIV_RECORD_LAYOUT(Type, ...)                                                                         \
  template <>                                                                                                \
  const ::kiv::core::codec::RecordLayout<Type>& kiv::core::codec::record_layout<Type>() {                    \
    using R = Type;                                                                                          \
    static const RecordLayout<R> layout = named_layout<R>(#Type, RecordLayout<R>{__VA_ARGS__});              \
    return layout;                                                                                           \
  }                                                                                                          \
  template ::kiv::core::Result<Type> kiv::core::codec::read_record<Type>(const ::kiv::core::Json&);          \
  template ::kiv::core::Result<Type> kiv::core::codec::read_record<Type>(::kiv::core::Json &&);              \
  template bool kiv::core::codec::read_record_screened<Type>(::kiv::core::json::TextCursor&,                 \
                                                             ::kiv::core::codec::TextScreen&, Type&);        \
  template ::kiv::core::Status kiv::core::codec::read_record_from_text<Type>(::kiv::core::json::TextReader&, \
                                                                             Type&);                         \
  template ::kiv::core::Status kiv::core::codec::read_record_buffered<Type>(                                 \
      ::kiv::core::json::BufferedValue&, Type&);                                                             \
  template ::kiv::core::Json kiv::core::codec::record_to_json<Type>(const Type&);                            \
  template void kiv::core::codec::write_tagged_record_text<Type>(                                            \
      std::string&, std::string_view, std::string_view, const Type&, const ::kiv::core::codec::TextStyle&)

// Defines a tagged record's layout (in its .cpp, at namespace scope) and instantiates the engine for it:
// KIV_TAGGED_LAYOUT(Type, .tag = "kind", .variants = {"git", "source"}), the variants in the order of the
// types of its member `value`; .unknown = Unknown::Skip passes over keys no variant field claims.
#define KIV_TAGGED_LAYOUT(Type, ...)                                                                         \
  template <>                                                                                                \
  const ::kiv::core::codec::TaggedLayout<Type>& kiv::core::codec::tagged_layout<Type>() {                    \
    static const TaggedLayout<Type> layout =                                                                 \
        named_tagged_layout<Type>(#Type, TaggedLayout<Type>{__VA_ARGS__});                                   \
    return layout;                                                                                           \
  }                                                                                                          \
  template ::kiv::core::Status kiv::core::codec::read_tagged<Type>(const ::kiv::core::Json&, Type&);         \
  template ::kiv::core::Status kiv::core::codec::read_tagged<Type>(::kiv::core::Json&&, Type&);              \
  template ::kiv::core::Status kiv::core::codec::read_tagged_from_text<Type>(::kiv::core::json::TextReader&, \
                                                                             Type&);                         \
  template ::kiv::core::Status kiv::core::codec::read_tagged_buffered<Type>(                                 \
      ::kiv::core::json::BufferedValue&, Type&);                                                             \
  template ::kiv::core::Json kiv::core::codec::tagged_to_json<Type>(const Type&);                            \
  template void kiv::core::codec::write_tagged_text<Type>(std::string&, const Type&,                         \
                                                          const ::kiv::core::codec::TextStyle&)
