#include "core/codec/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/codec/record_layout.hpp"
#include "core/error_details.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

void check_program_member(std::string_view record, const FieldMeta& field, bool& command_line_seen) {
  const auto broken = [&](std::string_view rule) {
    std::fputs(fmt::format("record layout {}: member `{}` {}\n", record, field.key, rule).c_str(), stderr);
    std::abort();
  };
  if (field.given_by == GivenBy::CommandLine) {
    if (field.required_by_tool) broken("is the command line's alone and cannot be required by the tool");
    command_line_seen = true;
    return;
  }
  if (command_line_seen) broken("stands after a member only the command line gives");
  if (field.flattened && field.required_by_tool)
    broken("is a flattened record: its own members say what is required");
  for (std::string_view nested : field.command_line_members) {
    const std::vector<FieldMeta>& fields = field.nested_layout().fields;
    if (std::none_of(fields.begin(), fields.end(), [&](const FieldMeta& f) { return f.key == nested; }))
      broken(fmt::format("names `{}`, which its record does not publish under that name", nested));
  }
  if ((field.given_by == GivenBy::Tool || field.required_by_tool) && !field.flattened &&
      field.presence == Presence::Required)
    broken("is the tool's alone or required by it only, so the layout must let it be absent");
}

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
      return "string " + text::debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string describe_buffered(const json::BufferedValue& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  if (v.is_null()) return "null";
  // A scalar is named as its free value is.
  return describe_found(v.to_json());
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

namespace {

// A reading error: its message, and in its details what was expected at the value being read and what
// stood there; the engine adds the member's path as the error leaves it.
Error reading_error(std::string message, std::string_view expected, std::optional<std::string> found) {
  return Error::with_details(ErrorKind::Json, std::move(message),
                             SchemaMismatchDetails{{}, std::string(expected), std::move(found)});
}

// A found value as the details show it: as the message names it, a long text by its first bytes and its
// length.
std::string found_detail(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() <= text::kMaxEchoBytes)
    return describe_found(v);
  const auto& s = v.get_ref<const std::string&>();
  return fmt::format("string {}... ({} bytes)", text::debug_quoted(text::echo_prefix(s)), s.size());
}
std::string found_detail(const json::BufferedValue& v) {
  if (v.is_array() || v.is_object() || v.is_null()) return describe_buffered(v);
  return found_detail(v.to_json());
}

// A JSON pointer step for an object key, a long one bounded.
std::string pointer_step(std::string_view key) {
  return "/" + text::escape_pointer_segment(text::bounded_echo(key));
}

Error with_step_in_front(Error e, std::string_view step) {
  const auto* held = e.details<SchemaMismatchDetails>();
  if (!held) return e;
  SchemaMismatchDetails moved = *held;
  moved.member.insert(0, step);
  const ErrorKind kind = e.kind;
  return Error::with_details(kind, std::move(e.text), std::move(moved));
}

}  // namespace

Error invalid_type(const Json& found, std::string_view expected) {
  return reading_error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected),
                       expected, found_detail(found));
}
Error invalid_type(const json::BufferedValue& found, std::string_view expected) {
  return reading_error(fmt::format("invalid type: {}, expected {}", describe_buffered(found), expected),
                       expected, found_detail(found));
}
Error invalid_value(const Json& found, std::string_view expected) {
  return reading_error(fmt::format("invalid value: {}, expected {}", describe_found(found), expected),
                       expected, found_detail(found));
}
Error invalid_length(size_t count, std::string_view expected) {
  return reading_error(fmt::format("invalid length {}, expected {}", count, expected), expected,
                       fmt::format("{} element{}", count, count == 1 ? "" : "s"));
}
Error missing_field(std::string_view key) {
  return with_step_in_front(
      reading_error(fmt::format("missing field `{}`", key), "a required member", std::nullopt),
      pointer_step(key));
}
Error unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  std::string message = keys.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                                     : fmt::format("unknown field `{}`, expected {}", key, list_names(keys));
  return with_step_in_front(
      reading_error(std::move(message),
                    keys.empty() ? "no member at all" : "a member named " + list_names(keys),
                    "an unknown member"),
      pointer_step(key));
}
Error duplicate_field(std::string_view key) {
  return with_step_in_front(reading_error(fmt::format("duplicate field `{}`", key), "the member given once",
                                          "the member given twice"),
                            pointer_step(key));
}
Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  std::string message = names.empty()
                            ? fmt::format("unknown variant `{}`, there are no variants", name)
                            : fmt::format("unknown variant `{}`, expected {}", name, list_names(names));
  return reading_error(std::move(message), names.empty() ? "no variant at all" : list_names(names),
                       found_detail(Json(std::string(name))));
}

Error at_member(Error e, std::string_view key) {
  return with_step_in_front(std::move(e), pointer_step(key));
}
Error at_element(Error e, size_t index) {
  return with_step_in_front(std::move(e), fmt::format("/{}", index));
}

Error not_a_ulid(Error e, std::string_view found) {
  if (e.kind != ErrorKind::Json) return e;
  return reading_error(std::move(e.text), kUlidExpected, found_detail(Json(std::string(found))));
}

Error mismatch_error(std::string message, const Error& reading) {
  const auto* held = reading.details<SchemaMismatchDetails>();
  if (!held) return Error::invalid_input(std::move(message));
  return Error::with_details(ErrorKind::InvalidInput, std::move(message), *held);
}

std::string struct_expected(std::string_view name) {
  return fmt::format("struct {}", name);
}
std::string struct_with_elements(std::string_view name, size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

namespace {

// An enumeration member in a stored or a held value: one reading, over the few questions it asks of either.
const std::string* enum_text(const Json& v) {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}
const std::string* enum_text(const json::BufferedValue& v) {
  return std::get_if<std::string>(&v.value);
}
// A one-key map's key and value; none for a value that is not a map, and a null key for a map of another
// size.
std::optional<std::pair<const std::string*, const Json*>> enum_map(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_ref<const Json::object_t&>();
  if (o.size() != 1) return std::pair<const std::string*, const Json*>{nullptr, nullptr};
  return std::pair{&o.begin()->first, &o.begin()->second};
}
std::optional<std::pair<const std::string*, const json::BufferedValue*>> enum_map(
    const json::BufferedValue& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.object();
  if (o.size() != 1) return std::pair<const std::string*, const json::BufferedValue*>{nullptr, nullptr};
  return std::pair{&o.front().key, &o.front().value};
}
// The unit a one-key map holds: null, or also an empty map.
bool enum_unit(const Json& v, EnumUnit unit) {
  return v.is_null() || (unit == EnumUnit::NullOrEmptyMap && v.is_object() && v.empty());
}
bool enum_unit(const json::BufferedValue& v, EnumUnit) {
  return v.is_null() || (v.is_object() && v.object().empty());
}

template <class V>
Result<size_t> read_enum_member(const V& v, std::span<const std::string_view> names, EnumUnit unit) {
  auto find = [&](const std::string& name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(unknown_variant(name, {names.begin(), names.end()}));
  };
  if (const std::string* text = enum_text(v)) return find(*text);
  if (auto map = enum_map(v)) {
    const auto [key, value] = *map;
    if (!key)
      return fail(reading_error("invalid value: map, expected map with a single key", "map with a single key",
                                "map"));
    KIV_TRY_ASSIGN(size_t i, find(*key));
    if (!enum_unit(*value, unit)) return fail(invalid_type(*value, "unit"));
    return i;
  }
  return fail(invalid_type(v, "string or map"));
}

}  // namespace

Result<size_t> read_enum_index(const Json& v, std::span<const std::string_view> names, EnumUnit unit) {
  return read_enum_member(v, names, unit);
}

Result<size_t> read_enum_index(const json::BufferedValue& v, std::span<const std::string_view> names) {
  return read_enum_member(v, names, EnumUnit::NullOrEmptyMap);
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

namespace {

// Key order of object members, decided by the first byte where it can be (most keys of a record differ
// there) without a call.
bool record_key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// The field whose key (or alias) is `key`, or `npos`: `next` walks the layout's sorted keys beside the
// members, which come in key order in a stored object, so a record's keys are passed over once per pass; a
// held object's members come in the text's order, and a key that sorts before the last one met is searched.
size_t match_record_field(const ErasedLayout& layout, size_t& next, std::string_view key) {
  const auto& keys = layout.sorted_keys;
  if (next > 0 && !record_key_before(keys[next - 1].first, key)) {
    auto place = std::lower_bound(keys.begin(), keys.end(), key,
                                  [](const auto& entry, std::string_view k) { return entry.first < k; });
    if (place == keys.end() || place->first != key) return std::string_view::npos;
    next = static_cast<size_t>(place - keys.begin());
    return place->second;
  }
  while (next < keys.size() && record_key_before(keys[next].first, key)) ++next;
  if (next < keys.size() && keys[next].first == key) return keys[next].second;
  return std::string_view::npos;
}

// Which fields were given: a word for the usual record, a vector for a long one.
class SeenRecordFields {
 public:
  SeenRecordFields() = default;
  explicit SeenRecordFields(size_t n) : wide_(n > 64) {
    if (wide_) many_.assign(n, false);
  }
  bool test(size_t i) const { return wide_ ? static_cast<bool>(many_[i]) : (few_ >> i) & 1u; }
  // Whether every field of `mask` was given (a record of at most 64 fields).
  bool covers(uint64_t mask) const { return (few_ & mask) == mask; }
  void set(size_t i) {
    if (wide_)
      many_[i] = true;
    else
      few_ |= uint64_t{1} << i;
  }

 private:
  bool wide_ = false;
  uint64_t few_ = 0;
  std::vector<bool> many_;
};

// Object members, in key order, by address: a record's members, or those of them that a flattened
// record is left to read. Up to 32 without an allocation.
template <class Member>
class RecordMemberList {
 public:
  void push_back(Member* m) {
    if (size_ < few_.size()) {
      few_[size_++] = m;
      return;
    }
    if (size_ == few_.size()) many_.assign(few_.begin(), few_.end());
    many_.push_back(m);
    ++size_;
  }
  std::span<Member* const> items() const {
    return size_ <= few_.size() ? std::span<Member* const>(few_.data(), size_)
                                : std::span<Member* const>(many_);
  }

 private:
  std::array<Member*, 32> few_{};
  std::vector<Member*> many_;
  size_t size_ = 0;
};

template <bool Move>
using RecordSource = std::conditional_t<Move, Json&, const Json&>;
template <bool Move>
using RecordMember = std::conditional_t<Move, Json::object_t::value_type, const Json::object_t::value_type>;

// Where a record's members and elements come from, and what that context says of an array too long.
// A stored value (moved from or not):
template <bool Move>
struct StoredForm {
  using Member = RecordMember<Move>;
  using Element = std::conditional_t<Move, Json, const Json>;
  static std::string_view key(const Member& m) { return m.first; }
  static Status read(const ErasedLayout& layout, void* record, size_t i, Element& value) {
    if constexpr (Move)
      return layout.read_field_move(layout.typed, record, i, value);
    else
      return layout.read_field(layout.typed, record, i, value);
  }
  static Error surplus(size_t count, size_t) { return invalid_length(count, "fewer elements in array"); }
};
// A held value, consumed:
struct HeldForm {
  using Member = json::BufferedMember;
  using Element = json::BufferedValue;
  static std::string_view key(const Member& m) { return m.key; }
  static Status read(const ErasedLayout& layout, void* record, size_t i, Element& value) {
    return layout.read_field_buffered(layout.typed, record, i, value);
  }
  static Error surplus(size_t count, size_t fields) {
    return invalid_length(count, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s"));
  }
};

template <class Form>
Status read_member_value(const ErasedLayout& layout, void* record, size_t i, typename Form::Member& member) {
  if constexpr (std::is_same_v<Form, HeldForm>)
    return Form::read(layout, record, i, member.value);
  else
    return Form::read(layout, record, i, member.second);
}

// Reads the record from object members; a record with a flattened one hands it the members with keys
// none of its own, once its own fields are settled (a missing own field is reported first).
template <class Form>
Status read_record_members(const ErasedLayout& layout, void* record,
                           std::span<typename Form::Member* const> members) {
  const auto& fields = layout.fields;
  SeenRecordFields seen(fields.size());
  RecordMemberList<typename Form::Member> rest;
  size_t next = 0;
  for (typename Form::Member* member : members) {
    const std::string_view key = Form::key(*member);
    const size_t i = match_record_field(layout, next, key);
    if (i == std::string_view::npos) {
      if (layout.has_flattened) {
        rest.push_back(member);
        continue;
      }
      if (layout.unknown == Unknown::Skip) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.key);
      return fail(unknown_field(key, names));
    }
    // A key given twice (held content keeps both), or a field given under its key and its alias.
    if (seen.test(i)) return fail(duplicate_field(fields[i].key));
    if (Status read = read_member_value<Form>(layout, record, i, *member); !read)
      return fail(at_member(std::move(read.error()), key));
    seen.set(i);
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen.test(i) && !fields[i].flattened && fields[i].presence == Presence::Required)
      return fail(missing_field(fields[i].key));
  for (size_t i = 0; layout.has_flattened && i < fields.size(); ++i) {
    if (!fields[i].flattened) continue;
    const ErasedLayout& nested = fields[i].nested_layout();
    void* nested_record = layout.nested_record(layout.typed, record, i);
    KIV_TRY(read_record_members<Form>(nested, nested_record, rest.items()));
    if (nested.check) KIV_TRY(nested.check(nested_record));
  }
  return {};
}

// Reads the record from array elements, the fields in order: the first failing element wins, then an array
// too short ("invalid length n, expected struct R with N elements"; fields past `min_elements` may be left
// off), then one too long, as the context words it. The elements stand from position `first` of the array
// (after a tagged record's tag).
template <class Form>
Status read_record_elements(const ErasedLayout& layout, void* record,
                            std::span<typename Form::Element> elements, size_t first = 0) {
  const size_t n = layout.fields.size();
  for (size_t i = 0; i < n && i < elements.size(); ++i) {
    if (Status read = Form::read(layout, record, i, elements[i]); !read)
      return fail(at_element(std::move(read.error()), first + i));
  }
  if (elements.size() < layout.min_elements)
    return fail(invalid_length(elements.size(), struct_with_elements(layout.name, n)));
  if (elements.size() > n) return fail(Form::surplus(elements.size(), n));
  return {};
}

template <bool Move>
Status read_record_value(const ErasedLayout& layout, void* record, RecordSource<Move> value) {
  if (value.is_array() && !layout.has_flattened) {
    using Array = std::conditional_t<Move, Json::array_t&, const Json::array_t&>;
    KIV_TRY(read_record_elements<StoredForm<Move>>(layout, record, value.template get_ref<Array>()));
  } else if (value.is_object()) {
    using Object = std::conditional_t<Move, Json::object_t&, const Json::object_t&>;
    RecordMemberList<RecordMember<Move>> members;
    for (auto& member : value.template get_ref<Object>()) members.push_back(&member);
    KIV_TRY(read_record_members<StoredForm<Move>>(layout, record, members.items()));
  } else {
    return fail(invalid_type(value, struct_expected(layout.name)));
  }
  if (layout.check) KIV_TRY(layout.check(record));
  return {};
}

// Whether two keys are the same, eight bytes at a time without a library call (keys are short).
bool same_record_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Order of the text key table, by key bytes.
bool text_key_before(const ErasedLayout::TextKey& entry, std::string_view key) {
  return entry.key < key;
}

// The entry of the text key table (unique keys, in key byte order) whose key is `key`, or none, for members
// read one at a time from text: walked to while keys come in order, searched for when one comes out of
// order. `next` only says where to look first, never which entry answers.
const ErasedLayout::TextKey* find_text_key(const std::vector<ErasedLayout::TextKey>& keys, size_t& next,
                                           std::string_view key) {
  // Keys in order: most often the very next one.
  if (next < keys.size() && same_record_key(keys[next].key, key)) return &keys[next++];
  // Every key before `next` sorts before the last key met: when this one follows that, the walk decides.
  if (next == 0 || record_key_before(keys[next - 1].key, key)) {
    while (next < keys.size() && record_key_before(keys[next].key, key)) ++next;
    if (next < keys.size() && same_record_key(keys[next].key, key)) return &keys[next++];
    return nullptr;
  }
  auto place = std::lower_bound(keys.begin(), keys.end(), key, text_key_before);
  if (place == keys.end() || place->key != key) return nullptr;
  next = static_cast<size_t>(place - keys.begin()) + 1;
  return &*place;
}

// The mask of a layout's required fields that are not flattened, when it has at most 64 fields.
std::optional<uint64_t> required_text_fields(const ErasedLayout& layout) {
  if (layout.fields.size() > 64) return std::nullopt;
  uint64_t mask = 0;
  for (size_t i = 0; i < layout.fields.size(); ++i)
    if (!layout.fields[i].flattened && layout.fields[i].presence == Presence::Required)
      mask |= uint64_t{1} << i;
  return mask;
}

// Whether every required field that is not flattened was given.
bool required_fields_seen(const ErasedLayout& layout, const SeenRecordFields& seen) {
  if (layout.text_required) return seen.covers(*layout.text_required);
  for (size_t i = 0; i < layout.fields.size(); ++i)
    if (!seen.test(i) && !layout.fields[i].flattened && layout.fields[i].presence == Presence::Required)
      return false;
  return true;
}

}  // namespace

}  // namespace detail

bool TextScreen::remember_field_key(std::string_view layout_key) {
  if (layout_key.data() == nullptr) return clean_key(layout_key);
  const bool clean = clean_key(layout_key);
  // A layout that spells two keys from one address (one the other's start) has the first one remembered.
  if (field_key_index_.insert(layout_key.data(), [this](uint32_t n) { return field_keys_[n].data; }).second)
    field_keys_.push_back({layout_key.data(), layout_key.size(), clean});
  return clean;
}

namespace detail {

namespace {

// Adds `owner` and the records flattened into it to the frames, depth first in field order. The record's
// own frame holds no layout: the layout being built is moved to its place once settled.
void add_text_frames(ErasedLayout& layout, const ErasedLayout& owner, uint32_t parent, uint32_t field) {
  layout.text_frames.push_back({&owner == &layout ? nullptr : &owner, parent, field});
  const auto frame = static_cast<uint32_t>(layout.text_frames.size() - 1);
  for (size_t i = 0; owner.has_flattened && i < owner.fields.size(); ++i)
    if (owner.fields[i].flattened)
      add_text_frames(layout, owner.fields[i].nested_layout(), frame, static_cast<uint32_t>(i));
}

}  // namespace

void prepare_text_reading(ErasedLayout& layout) {
  layout.text_readable = false;
  layout.text_keys.clear();
  layout.text_frames.clear();
  layout.text_required = required_text_fields(layout);
  add_text_frames(layout, layout, 0, 0);
  // The record's own keys claim first: a key both know is the record's, as it is in the long way's
  // search; of keys a layout spells twice, the first in its sorted order answers.
  for (uint32_t frame = 0; frame < layout.text_frames.size(); ++frame) {
    const ErasedLayout& owner = frame == 0 ? layout : *layout.text_frames[frame].layout;
    for (const auto& [key, field] : owner.sorted_keys) {
      auto place = std::lower_bound(layout.text_keys.begin(), layout.text_keys.end(), key, text_key_before);
      if (place != layout.text_keys.end() && place->key == key) continue;
      const bool plain = std::all_of(key.begin(), key.end(),
                                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
      layout.text_keys.insert(place, {key, frame, static_cast<uint32_t>(field), plain});
    }
  }
  // Read from text without reporting only: the record, and at most one record flattened into it that has
  // none of its own, every field with a screened step; anything else is left to the long way, where
  // several flattened records may each read one key.
  if (!layout.screened || layout.text_frames.size() > 2) return;
  if (layout.text_frames.size() == 2) {
    const ErasedLayout& nested = *layout.text_frames[1].layout;
    if (!nested.screened) return;
    layout.text_flattened = &nested;
    layout.text_flattened_field = layout.text_frames[1].field;
  }
  layout.text_readable = true;
}

bool read_record_text(const ErasedLayout& layout, void* record, json::TextCursor& cursor,
                      TextScreen& screen) {
  if (!layout.text_readable) return false;
  const ErasedLayout* const nested = layout.text_flattened;
  const std::array<const ErasedLayout*, 2> owners = {&layout, nested};
  const std::array<void*, 2> records = {
      record, nested ? layout.nested_record(layout.typed, record, layout.text_flattened_field) : nullptr};
  std::array<SeenRecordFields, 2> seen;
  if (!layout.text_required) seen[0] = SeenRecordFields(layout.fields.size());
  if (nested && !nested->text_required) seen[1] = SeenRecordFields(nested->fields.size());
  bool more;
  if (!cursor.enter('{', '}', more)) return false;
  std::string scratch;
  size_t next = 0;
  const auto& keys = layout.text_keys;
  while (more) {
    // Members come in key order: the key expected next is matched against the text at once.
    const ErasedLayout::TextKey* entry = nullptr;
    if (next < keys.size() && keys[next].plain && cursor.plain_string(keys[next].key)) {
      entry = &keys[next++];
    } else {
      std::string_view key;
      if (!cursor.string(key, scratch)) return false;
      entry = find_text_key(keys, next, key);
    }
    // A key no field claims (even one the record would pass over), or a field given twice (a key
    // repeated, or given under its alias too): the long way settles which record or error that is.
    if (!cursor.take(':') || !entry || seen[entry->frame].test(entry->field)) return false;
    if (!screen.clean_field_key(entry->key)) return false;
    const ErasedLayout& owner = *owners[entry->frame];
    if (!owner.read_field_screened(owner.typed, records[entry->frame], entry->field, cursor, screen))
      return false;
    seen[entry->frame].set(entry->field);
    if (!cursor.next('}', more)) return false;
  }
  if (!required_fields_seen(layout, seen[0]) || (nested && !required_fields_seen(*nested, seen[1])))
    return false;
  // The flattened record's checks, then the record's own, as the long way runs them.
  if (nested && nested->check && !nested->check(records[1])) return false;
  return !layout.check || layout.check(record).has_value();
}

namespace {

// Which fields of each frame were given: a few frames without an allocation.
class SeenFrames {
 public:
  explicit SeenFrames(const ErasedLayout& layout) : size_(layout.text_frames.size()) {
    if (size_ > few_.size()) many_.resize(size_);
    for (size_t i = 0; i < size_; ++i) {
      const ErasedLayout& owner = i == 0 ? layout : *layout.text_frames[i].layout;
      if (owner.fields.size() > 64) at(i) = SeenRecordFields(owner.fields.size());
    }
  }
  SeenRecordFields& at(size_t i) { return size_ > few_.size() ? many_[i] : few_[i]; }

 private:
  size_t size_;
  std::array<SeenRecordFields, 2> few_;
  std::vector<SeenRecordFields> many_;
};

std::vector<std::string_view> field_keys(const ErasedLayout& layout) {
  std::vector<std::string_view> names;
  for (const auto& f : layout.fields) names.push_back(f.key);
  return names;
}

// A key no frame claims: passed over, unless the record (or, for a record with flattened ones, the
// first of them that refuses what it does not know) refuses it.
Status unknown_text_key(const ErasedLayout& layout, std::string_view key) {
  for (size_t frame = 0; frame < layout.text_frames.size(); ++frame) {
    const ErasedLayout& owner = frame == 0 ? layout : *layout.text_frames[frame].layout;
    if (owner.has_flattened || owner.unknown == Unknown::Skip) continue;
    return fail(unknown_field(key, field_keys(owner)));
  }
  return {};
}

// Once the object closed: each frame's missing fields, then its flattened records in turn and their
// checks, in the order the long way settles them.
Status finish_text_frames(const ErasedLayout& layout, std::span<void* const> records, SeenFrames& seen,
                          size_t& frame) {
  const size_t mine = frame++;
  const ErasedLayout& owner = mine == 0 ? layout : *layout.text_frames[mine].layout;
  for (size_t i = 0; i < owner.fields.size(); ++i)
    if (!seen.at(mine).test(i) && !owner.fields[i].flattened &&
        owner.fields[i].presence == Presence::Required)
      return fail(missing_field(owner.fields[i].key));
  for (size_t i = 0; owner.has_flattened && i < owner.fields.size(); ++i) {
    if (!owner.fields[i].flattened) continue;
    const size_t nested = frame;
    KIV_TRY(finish_text_frames(layout, records, seen, frame));
    const ErasedLayout& nested_layout = *layout.text_frames[nested].layout;
    if (nested_layout.check) KIV_TRY(nested_layout.check(records[nested]));
  }
  return {};
}

Status read_record_object_text(const ErasedLayout& layout, void* record, json::TextReader& in) {
  const auto& frames = layout.text_frames;
  std::array<void*, 2> few_records{};
  std::vector<void*> many_records;
  if (frames.size() > few_records.size()) many_records.resize(frames.size());
  const std::span<void*> records = many_records.empty() ? std::span<void*>(few_records.data(), frames.size())
                                                        : std::span<void*>(many_records);
  records[0] = record;
  for (size_t i = 1; i < frames.size(); ++i) {
    const ErasedLayout& parent = frames[i].parent == 0 ? layout : *frames[frames[i].parent].layout;
    records[i] = parent.nested_record(parent.typed, records[frames[i].parent], frames[i].field);
  }
  SeenFrames seen(layout);
  KIV_TRY(in.enter());
  KIV_TRY_ASSIGN(bool more, in.first_entry('}'));
  std::string scratch;
  size_t next = 0;
  while (more) {
    KIV_TRY(in.key_start());
    std::string_view key;
    KIV_TRY(in.string_view(key, scratch));
    const ErasedLayout::TextKey* entry = find_text_key(layout.text_keys, next, key);
    if (!entry) {
      if (Status refused = unknown_text_key(layout, key); !refused)
        return fail(in.positioned(refused.error()));
      KIV_TRY(in.colon());
      KIV_TRY(in.skip_value());
    } else {
      const ErasedLayout& owner = entry->frame == 0 ? layout : *frames[entry->frame].layout;
      // Refused before its value is looked at; a null given first counts as given.
      if (seen.at(entry->frame).test(entry->field))
        return fail(in.positioned(duplicate_field(owner.fields[entry->field].key)));
      KIV_TRY(in.colon());
      if (Status read = owner.read_field_text(owner.typed, records[entry->frame], entry->field, in); !read)
        return fail(at_member(std::move(read.error()), entry->key));
      seen.at(entry->frame).set(entry->field);
    }
    KIV_TRY_ASSIGN(more, in.next_entry('}'));
  }
  size_t frame = 0;
  if (Status finished = finish_text_frames(layout, records, seen, frame); !finished)
    return fail(in.positioned(finished.error()));
  return {};
}

Status read_record_array_text(const ErasedLayout& layout, void* record, json::TextReader& in) {
  const size_t n = layout.fields.size();
  KIV_TRY(in.enter());
  size_t read = 0;
  for (; read < n; ++read) {
    in.skip_ws();
    if (in.at_end()) return fail(in.syntax_eof("EOF while parsing a list"));
    if (in.peek() == ']') {
      in.advance();
      in.leave();
      // Fields past the end keep their defaults, once the elements that must be there were given.
      if (read < layout.min_elements)
        return fail(in.positioned(invalid_length(read, struct_with_elements(layout.name, n))));
      return {};
    }
    if (read > 0) {
      if (in.peek() != ',') return fail(in.syntax_at("expected `,` or `]`", in.pos()));
      in.advance();
      in.skip_ws();
      if (in.at_end()) return fail(in.syntax_eof("EOF while parsing a value"));
      if (in.peek() == ']') return fail(in.syntax_at("trailing comma", in.pos()));
    }
    if (Status field = layout.read_field_text(layout.typed, record, read, in); !field)
      return fail(at_element(std::move(field.error()), read));
  }
  // Every field given: the array must close here; an element more is "trailing characters".
  in.skip_ws();
  if (in.at_end()) return fail(in.syntax_eof("EOF while parsing a list"));
  if (in.peek() == ']') {
    in.advance();
    in.leave();
    return {};
  }
  if (in.peek() == ',') {
    in.advance();
    in.skip_ws();
    if (in.at_end()) return fail(in.syntax_eof("trailing characters"));
    if (in.peek() == ']') return fail(in.syntax_at("trailing comma", in.pos()));
  }
  return fail(in.syntax_at("trailing characters", in.pos()));
}

// The name of what stands next as read errors give it in text, where null is "null".
std::string describe_text_found(const Json& value) {
  return value.is_null() ? std::string("null") : describe_found(value);
}

}  // namespace

Status read_record_reported(const ErasedLayout& layout, void* record, json::TextReader& in) {
  const char c = in.peek();
  if (c == '{') {
    KIV_TRY(read_record_object_text(layout, record, in));
  } else if (c == '[' && !layout.has_flattened) {
    KIV_TRY(read_record_array_text(layout, record, in));
  } else {
    return fail(unexpected_text(in, struct_expected(layout.name)));
  }
  if (layout.check) {
    if (Status checked = layout.check(record); !checked) return fail(in.positioned(checked.error()));
  }
  return {};
}

Error unexpected_text(json::TextReader& in, std::string_view expected) {
  const char c = in.peek();
  if (in.at_end()) return in.syntax_eof("EOF while parsing a value");
  std::string found;
  std::string detail;
  if (c == '{' || c == '[') {
    in.advance();
    found = c == '{' ? "map" : "sequence";
    detail = found;
  } else {
    auto value = in.scalar();
    if (!value) return std::move(value.error());
    found = describe_text_found(*value);
    detail = value->is_null() ? found : found_detail(*value);
  }
  return in.positioned(reading_error(fmt::format("invalid type: {}, expected {}", found, expected), expected,
                                     std::move(detail)));
}

Result<size_t> read_enum_index_text(json::TextReader& in, std::span<const std::string_view> names) {
  auto find = [&](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(in.positioned(unknown_variant(name, {names.begin(), names.end()})));
  };
  std::string scratch;
  std::string_view name;
  const char c = in.peek();
  if (in.at_end()) return fail(in.syntax_eof("EOF while parsing a value"));
  if (c == '"') {
    KIV_TRY(in.string_view(name, scratch));
    return find(name);
  }
  // Worded as the parser words it, but a value of the wrong kind for a name: the details say so.
  if (c != '{')
    return fail(reading_error(in.syntax_at("expected value", in.pos()).text,
                              list_names({names.begin(), names.end()}), std::nullopt));
  // The one-member form: {"name": null}, closed at once.
  KIV_TRY(in.enter());
  if (in.peek() == '}')
    return fail(reading_error(in.syntax_at("expected value", in.pos()).text,
                              list_names({names.begin(), names.end()}), "map"));
  if (in.at_end()) return fail(in.syntax_eof("EOF while parsing a value"));
  KIV_TRY(in.key_start());
  KIV_TRY(in.string_view(name, scratch));
  KIV_TRY_ASSIGN(size_t i, find(name));
  KIV_TRY(in.colon());
  if (in.peek() != 'n') return fail(unexpected_text(in, "unit"));
  KIV_TRY(in.ident("null"));
  if (in.peek() != '}') {
    if (in.at_end()) return fail(in.syntax_eof("EOF while parsing an object"));
    return fail(in.syntax_at("expected value", in.pos()));
  }
  in.advance();
  in.leave();
  return i;
}

Status check_read_depth(const Json& value) {
  // Scalars, most free values, need no walk.
  if (!value.is_structured()) return {};
  if (json::nesting_depth(value, json::kMaxDepth) >= json::kMaxDepth)
    return fail(Error::json("recursion limit exceeded"));
  return {};
}

bool read_screened_json(json::TextCursor& cursor, TextScreen& screen, Json& out) {
  std::string_view text;
  if (!cursor.skip_value(text)) return false;
  // Parsed as the long way parses it; a key repeated inside it is left to the long way too.
  auto value = json::parse(text, {.duplicates = json::DuplicateKeys::Refuse});
  if (!value) return false;
  out = std::move(*value);
  return screen.clean_value(out);
}

Status read_record_fields(const ErasedLayout& layout, void* record, const Json& value) {
  return read_record_value<false>(layout, record, value);
}

Status read_record_fields_moving(const ErasedLayout& layout, void* record, Json& value) {
  return read_record_value<true>(layout, record, value);
}

Status read_record_held(const ErasedLayout& layout, void* record, json::BufferedValue& held) {
  if (held.is_array() && !layout.has_flattened) {
    KIV_TRY(read_record_elements<HeldForm>(layout, record, held.array()));
  } else if (held.is_object()) {
    RecordMemberList<json::BufferedMember> members;
    for (json::BufferedMember& member : held.object()) members.push_back(&member);
    KIV_TRY(read_record_members<HeldForm>(layout, record, members.items()));
  } else {
    return fail(invalid_type(held, struct_expected(layout.name)));
  }
  if (layout.check) KIV_TRY(layout.check(record));
  return {};
}

// ---- tagged records ----

namespace {

Result<size_t> variant_named(const ErasedTagged& tagged, std::string_view spelling) {
  for (size_t i = 0; i < tagged.spellings.size(); ++i)
    if (tagged.spellings[i] == spelling) return i;
  return fail(unknown_variant(spelling, tagged.spellings));
}

// The chosen variant from the members that are not the tag; one without fields passes over all of them.
template <class Form>
Status read_variant_members(const ErasedTagged& tagged, void* out, size_t variant,
                            std::span<typename Form::Member* const> members) {
  const ErasedLayout& layout = tagged.variants[variant];
  void* record = tagged.emplace(out, variant);
  if (!layout.fields.empty()) KIV_TRY(read_record_members<Form>(layout, record, members));
  if (layout.check) KIV_TRY(layout.check(record));
  return {};
}

// The chosen variant from the elements that follow the tag.
template <class Form>
Status read_variant_elements(const ErasedTagged& tagged, void* out, size_t variant,
                             std::span<typename Form::Element> elements) {
  const ErasedLayout& layout = tagged.variants[variant];
  void* record = tagged.emplace(out, variant);
  KIV_TRY(read_record_elements<Form>(layout, record, elements, 1));
  if (layout.check) KIV_TRY(layout.check(record));
  return {};
}

// A stored value names its variant by spelling only.
Result<size_t> stored_variant(const ErasedTagged& tagged, const Json& tag) {
  if (!tag.is_string()) return fail(invalid_type(tag, "variant identifier"));
  return variant_named(tagged, tag.get_ref<const std::string&>());
}

// Held content may also name it by its position.
Result<size_t> held_variant(const ErasedTagged& tagged, const json::BufferedValue& tag) {
  if (const auto* spelling = std::get_if<std::string>(&tag.value)) return variant_named(tagged, *spelling);
  if (const auto* position = std::get_if<uint64_t>(&tag.value)) {
    if (*position < tagged.spellings.size()) return static_cast<size_t>(*position);
    const std::string expected = fmt::format("variant index 0 <= i < {}", tagged.spellings.size());
    return fail(reading_error(fmt::format("invalid value: integer `{}`, expected {}", *position, expected),
                              expected, fmt::format("integer `{}`", *position)));
  }
  return fail(invalid_type(tag, "variant identifier"));
}

// Text names it by spelling, reported as soon as the tag is read, before anything later in the text.
Result<size_t> text_variant(const ErasedTagged& tagged, json::TextReader& in) {
  if (in.peek() != '"') return fail(unexpected_text(in, "variant identifier"));
  std::string scratch;
  std::string_view spelling;
  KIV_TRY(in.string_view(spelling, scratch));
  auto variant = variant_named(tagged, spelling);
  if (!variant) return fail(in.positioned(std::move(variant.error())));
  return variant;
}

template <bool Move>
Status read_tagged_stored(const ErasedTagged& tagged, void* out, RecordSource<Move> value) {
  if (value.is_object()) {
    using Object = std::conditional_t<Move, Json::object_t&, const Json::object_t&>;
    const Json* tag = nullptr;
    RecordMemberList<RecordMember<Move>> rest;
    for (auto& member : value.template get_ref<Object>()) {
      if (member.first == tagged.tag)
        tag = &member.second;
      else
        rest.push_back(&member);
    }
    if (!tag) return fail(missing_field(tagged.tag));
    auto variant = stored_variant(tagged, *tag);
    if (!variant) return fail(at_member(std::move(variant.error()), tagged.tag));
    return read_variant_members<StoredForm<Move>>(tagged, out, *variant, rest.items());
  }
  if (value.is_array()) {
    using Array = std::conditional_t<Move, Json::array_t&, const Json::array_t&>;
    auto& elements = value.template get_ref<Array>();
    if (elements.empty()) return fail(at_element(missing_field(tagged.tag), 0));
    auto variant_read = stored_variant(tagged, elements.front());
    if (!variant_read) return fail(at_element(std::move(variant_read.error()), 0));
    const size_t variant = *variant_read;
    return read_variant_elements<StoredForm<Move>>(
        tagged, out, variant, std::span<typename StoredForm<Move>::Element>(elements).subspan(1));
  }
  return fail(invalid_type(value, tagged.expecting));
}

}  // namespace

Status read_tagged_value(const ErasedTagged& tagged, void* out, const Json& value) {
  return read_tagged_stored<false>(tagged, out, value);
}

Status read_tagged_value_moving(const ErasedTagged& tagged, void* out, Json& value) {
  return read_tagged_stored<true>(tagged, out, value);
}

Status read_tagged_held(const ErasedTagged& tagged, void* out, json::BufferedValue& held) {
  if (held.is_object()) {
    std::optional<size_t> variant;
    RecordMemberList<json::BufferedMember> rest;
    for (json::BufferedMember& member : held.object()) {
      if (member.key != tagged.tag) {
        rest.push_back(&member);
        continue;
      }
      if (variant) return fail(duplicate_field(tagged.tag));
      auto named = held_variant(tagged, member.value);
      if (!named) return fail(at_member(std::move(named.error()), tagged.tag));
      variant = *named;
    }
    if (!variant) return fail(missing_field(tagged.tag));
    return read_variant_members<HeldForm>(tagged, out, *variant, rest.items());
  }
  if (held.is_array()) {
    auto& elements = held.array();
    if (elements.empty()) return fail(at_element(missing_field(tagged.tag), 0));
    auto variant_read = held_variant(tagged, elements.front());
    if (!variant_read) return fail(at_element(std::move(variant_read.error()), 0));
    const size_t variant = *variant_read;
    return read_variant_elements<HeldForm>(tagged, out, variant, std::span(elements).subspan(1));
  }
  return fail(invalid_type(held, tagged.expecting));
}

// The tag may stand anywhere in the object: the other members are held as they stand (counted against the
// nesting bound, as the parser counts them) until the tag is met, then the variant reads them. A fault of
// that stage is placed just after the tagged value.
Status read_tagged_reported(const ErasedTagged& tagged, void* out, json::TextReader& in) {
  const char c = in.peek();
  if (in.at_end() || (c != '{' && c != '[')) return fail(unexpected_text(in, tagged.expecting));
  KIV_TRY(in.enter());
  Status fields;
  if (c == '{') {
    std::optional<size_t> variant;
    json::BufferedValue::Object members;
    KIV_TRY_ASSIGN(bool more, in.first_entry('}'));
    while (more) {
      KIV_TRY(in.key_start());
      std::string key;
      KIV_TRY(in.string(key));
      if (key == tagged.tag) {
        if (variant) return fail(in.positioned(duplicate_field(tagged.tag)));
        KIV_TRY(in.colon());
        auto named = text_variant(tagged, in);
        if (!named) return fail(at_member(std::move(named.error()), tagged.tag));
        variant = *named;
      } else {
        KIV_TRY(in.colon());
        KIV_TRY_ASSIGN(json::BufferedValue value, in.buffered_value());
        members.push_back({std::move(key), std::move(value)});
      }
      KIV_TRY_ASSIGN(more, in.next_entry('}'));
    }
    if (!variant) return fail(in.positioned(missing_field(tagged.tag)));
    RecordMemberList<json::BufferedMember> rest;
    for (json::BufferedMember& member : members) rest.push_back(&member);
    fields = read_variant_members<HeldForm>(tagged, out, *variant, rest.items());
  } else {
    KIV_TRY_ASSIGN(bool more, in.first_entry(']'));
    if (!more) return fail(in.positioned(at_element(missing_field(tagged.tag), 0)));
    auto variant_read = text_variant(tagged, in);
    if (!variant_read) return fail(at_element(std::move(variant_read.error()), 0));
    const size_t variant = *variant_read;
    json::BufferedValue::Array elements;
    while (true) {
      KIV_TRY_ASSIGN(more, in.next_entry(']'));
      if (!more) break;
      KIV_TRY_ASSIGN(json::BufferedValue value, in.buffered_value());
      elements.push_back(std::move(value));
    }
    fields = read_variant_elements<HeldForm>(tagged, out, variant, elements);
  }
  if (!fields) return fail(in.positioned(std::move(fields.error())));
  return {};
}

Json tagged_fields_to_json(const ErasedTagged& tagged, const void* record) {
  const size_t variant = tagged.index(record);
  Json o = record_fields_to_json(tagged.variants[variant], tagged.active(record));
  o[std::string(tagged.tag)] = std::string(tagged.spellings[variant]);
  return o;
}

void write_tagged_fields_text(const ErasedTagged& tagged, std::string& out, const void* record,
                              const TextStyle& st) {
  const size_t variant = tagged.index(record);
  write_record_fields_text(tagged.variants[variant], out, tagged.tag, tagged.spellings[variant],
                           tagged.active(record), st);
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
