// The record codec: every record of the system is its field list. A record's
// header declares it in one line, inside namespace kiv::core::codec:
//
//   KIV_RECORD(SourceRef);
//
// and its .cpp lists its fields once (core/codec/record_layout.hpp):
//
//   KIV_RECORD_LAYOUT(SourceRef, .unknown = Unknown::Skip, .min_elements = 7,
//                     .fields = {field<&R::source_id, AsUlid>(), field<&R::locator>(), ...});
//
// Callers use one set of entry points for every record, enumeration, list or
// optional of them: read<T>(json), read_text<T>(text), read_buffered<T>(held),
// to_json(x), to_text(x) (compact, fields in declared order) and to_pretty_text(x).
//
// A record is read in one of three contexts, which differ where the formats of
// the system differ: from JSON text (an array with an element too many is
// "trailing characters"; an enumeration's one-key map holds null, anything else
// is "expected value"), from a value held as it stood in the text
// (json::BufferedValue, the fields of a tagged record read from text: "invalid
// length c, expected N elements in sequence"; the one-key map may hold null or
// {}; a tag may also be a variant's position), and from a stored JSON value
// ("invalid length c, expected fewer elements in array"; the one-key map holds
// null).
//
// Tagged records (KIV_TAGGED): one member, the tag, names the variant; the other
// members are that variant's fields. Declared once with the tag key, the variant
// spellings and the unknown-key policy, which every reader and writer follows.
//
// The engine's templates live in record_layout.hpp and are instantiated once
// per record, in the record's .cpp; KIV_RECORD declares those instantiations
// extern, so code that only uses a record never parses or instantiates them.
//
// Field kinds follow the member's C++ type (std::string text, uint32_t u32,
// uint64_t u64, int64_t i64, int32_t i32, uint8_t u8, double f64, bool,
// Json any value, std::vector<T> list, std::optional<T> (or BoxedOptional<T>) optional, enums with
// EnumTraits, nested records declared with KIV_RECORD); a kind tag overrides
// where the C++ type is not enough (AsUlid for a std::string holding a ULID, AsPath for one
// holding a file-system path).
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/boxed_optional.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/hash_index.hpp"
#include "core/json/text_cursor.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"

namespace kiv::core::codec {

// ---- reading error texts --------------------------------------------------

// "{found}" of the reading errors: boolean `true`, integer `-1`, floating point `1.0`,
// string "abc", unit value, sequence, map.
std::string describe_found(const Json& value);
// The same of a held value, where null is "null", as in text.
std::string describe_buffered(const json::BufferedValue& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string list_names(const std::vector<std::string_view>& names);
template <size_t N>
std::string list_names(const std::array<std::string_view, N>& names) {
  return list_names(std::vector<std::string_view>(names.begin(), names.end()));
}

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_type(const json::BufferedValue& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
Error invalid_length(size_t count, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names);
// Each of these is a Json error whose details (SchemaMismatchDetails) say what was expected and what was
// found; the member is the one the error names ("" for the value being read), and each step the error
// takes out of a member or element of a value comes in front of it:

// The error `e` met inside the member `key` (or the element `index`) of the value being read: the member of
// an error with such details gains that step in front; any other error is returned as it is.
Error at_member(Error e, std::string_view key);
Error at_element(Error e, size_t index);
// What a ULID field expects, in the details of its reading errors.
inline constexpr std::string_view kUlidExpected = "a ULID: 26 Crockford base-32 characters";
// The ULID check's error `e` for the text `found`, with the details a reading error carries.
Error not_a_ulid(Error e, std::string_view found);
// InvalidInput `message`, for a value that does not read as its record: the reading error's account of the
// first member that failed goes with it (SchemaMismatchDetails), its own text does not.
Error mismatch_error(std::string message, const Error& reading);

// Reads an enumeration member from a stored value: a string naming it, or a single-key map whose value is
// the unit.
Result<size_t> read_enum_index(const Json& value, std::span<const std::string_view> names,
                               EnumUnit unit = EnumUnit::Null);
// The same from a held value, where the single key may hold null or an empty map.
Result<size_t> read_enum_index(const json::BufferedValue& value, std::span<const std::string_view> names);

template <CodecEnum E>
Result<E> read_enum(const Json& value, EnumUnit unit = EnumUnit::Null) {
  KIV_TRY_ASSIGN(size_t i, read_enum_index(value, EnumTraits<E>::names, unit));
  return static_cast<E>(i);
}

// ---- text writing -----------------------------------------------------------

void write_value_text(std::string& out, const Json& value, const TextStyle& style);

// ---- records ----------------------------------------------------------------

// What a screened read asks of every object key and every string it meets; any false answer makes the read
// give up. clean_value is asked about a field whose kind is a whole JSON value (Json), after it was parsed.
class TextScreen {
 public:
  virtual bool clean_key(std::string_view key) = 0;
  virtual bool clean_text(std::string_view text) = 0;
  virtual bool clean_value(const Json& value) = 0;

  // The engine's question about a key it matched to a record's field, passed as the record's layout spells
  // it: layouts live as long as the program, and the same few keys come in every record of a kind, so the
  // answer of clean_key is remembered by the text's address for the life of the screen.
  bool clean_field_key(std::string_view layout_key) {
    const uint32_t at =
        field_key_index_.find(layout_key.data(), [this](uint32_t n) { return field_keys_[n].data; });
    if (at != HashIndex::kNone && field_keys_[at].size == layout_key.size()) return field_keys_[at].clean;
    return remember_field_key(layout_key);
  }

 protected:
  // Room for the keys of a few kinds of record, so that a screen used once learns them without growing.
  TextScreen() : field_key_index_(kFieldKeysExpected) { field_keys_.reserve(kFieldKeysExpected); }
  ~TextScreen() = default;

 private:
  static constexpr size_t kFieldKeysExpected = 64;
  bool remember_field_key(std::string_view layout_key);

  struct RememberedKey {
    const char* data = nullptr;
    size_t size = 0;
    bool clean = false;
  };
  BasicHashIndex<const char*> field_key_index_;  // of field_keys_, by address
  std::vector<RememberedKey> field_keys_;
};

// A codec that reads its value straight from JSON text (see read_screened_text): every kind the engine
// knows, lists, optionals and maps of them, and records; not a codec written by hand for one type.
template <class T, class K = Plain>
concept ScreenedCodec = requires(json::TextCursor& cursor, TextScreen& screen, T& out) {
  { Codec<T, K>::read_screened(cursor, screen, out) } -> std::same_as<bool>;
};

// A codec that reads its value straight from JSON text, reporting the first fault in text order with its
// place (read_text); a codec without this step is read from the value the text holds.
template <class T, class K = Plain>
concept TextCodec = requires(json::TextReader& in, T& out) {
  { Codec<T, K>::read_from_text(in, out) } -> std::same_as<Status>;
};

// A codec that reads its value from a held one (json::BufferedValue) by that context's rules; a codec
// without this step is read from the free JSON value the held one makes.
template <class T, class K = Plain>
concept BufferedCodec = requires(json::BufferedValue& held, T& out) {
  { Codec<T, K>::read_buffered(held, out) } -> std::same_as<Status>;
};

namespace detail {
// Reads T at the reader's place, by its text step or, for a codec without one, from the value there.
template <class T, class K>
Status read_text_step(json::TextReader& in, T& out);
// Reads T from a held value, which it consumes.
template <class T, class K>
Status read_buffered_step(json::BufferedValue& held, T& out);
}  // namespace detail

template <class R>
void write_record_text(std::string& out, const R& record, const TextStyle& style) {
  write_tagged_record_text<R>(out, {}, {}, record, style);
}

// ---- entry points -------------------------------------------------------------

template <class T>
Result<T> read(const Json& value) {
  return Codec<T>::read(value);
}
// Reads a value no longer needed: its strings and values are moved into the result, not copied.
template <class T>
Result<T> read(Json&& value) {
  return Codec<T>::read(std::move(value));
}
// Parses text with a key given twice refused (the value of read_text's free JSON fields aside).
Result<Json> parse_text(std::string_view text);
// Reads T from JSON text in one pass, without building a Json value first: the first fault in text order
// is the one reported, its message ending in " at line L column C". A key given twice in a record is
// refused; in a map or a field of any JSON value the later one wins. Nesting is bounded as the parser
// bounds it, and only white space may follow the value.
template <class T>
Result<T> read_text(std::string_view text) {
  json::TextReader in(text);
  Result<T> out(std::in_place);
  Status read;
  if constexpr (requires { Codec<T>::kRecordEngine; })
    read = read_record_from_text<T>(in, *out);
  else
    read = detail::read_text_step<T, Plain>(in, *out);
  if (!read) return fail(std::move(read.error()));
  KIV_TRY(in.finish());
  return out;
}

// Reads T from a value held as it stood in the text, consuming it: the fields of a tagged record read from
// text, and anything read inside them. Errors carry no place; the text reader around adds its own.
template <class T>
Result<T> read_buffered(json::BufferedValue&& held) {
  Result<T> out(std::in_place);
  if (Status read = detail::read_buffered_step<T, Plain>(held, *out); !read)
    return fail(std::move(read.error()));
  return out;
}

// Reads T from JSON text in one pass, without building a Json value, asking `screen` about every key and
// string. Gives nothing when the text is not in the plain form this reader takes, when the record would not
// read from it, or when the screen says no; the caller then parses and reads the long way, which gives the
// record or the error. A record it gives equals read<T>(*json::parse(text)) (repeated keys: last wins).
//
// The plain form is what the compact writer produces: no `\u` escape, integers only (canonical, 64 bits),
// at most 32 levels, every key once per object, only keys the record knows (even where it would pass over
// others), records in their keyed form, enumerations by name. A field of any JSON value (Json) is parsed
// from its own text and put to screen.clean_value as a whole.
template <class T>
bool read_screened_text_into(std::string_view text, TextScreen& screen, T& out);

template <class T>
std::optional<T> read_screened_text(std::string_view text, TextScreen& screen) {
  if constexpr (!ScreenedCodec<T>) {
    return std::nullopt;
  } else {
    std::optional<T> out(std::in_place);
    // One object returned on every path, so that it is built in the caller's place, not moved there.
    if (!read_screened_text_into(text, screen, *out)) out.reset();
    return out;
  }
}

// The same read into `out`, which holds T{} as it comes (a record fresh from T{} goes straight to the
// engine): true when it read; false leaves `out` as the read left it, and the caller reads the long way.
template <class T>
bool read_screened_text_into(std::string_view text, TextScreen& screen, T& out) {
  if constexpr (!ScreenedCodec<T>) {
    return false;
  } else {
    json::TextCursor cursor(text);
    bool read;
    if constexpr (requires { Codec<T>::kRecordEngine; })
      read = read_record_screened<T>(cursor, screen, out);
    else
      read = Codec<T>::read_screened(cursor, screen, out);
    return read && cursor.at_end();
  }
}

template <class T>
Json to_json(const T& x) {
  return Codec<T>::to_json(x);
}
template <class T>
std::string to_text(const T& x) {
  std::string s;
  Codec<T>::write_text(x, s, TextStyle{});
  return s;
}
template <class T>
std::string to_pretty_text(const T& x) {
  std::string s;
  Codec<T>::write_text(x, s, TextStyle{true, 0});
  return s;
}

// ---- codecs per kind --------------------------------------------------------

namespace detail {
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected);
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected);
// A field of any JSON value read from text: the value's text parsed on its own, then screened whole.
bool read_screened_json(json::TextCursor& cursor, TextScreen& screen, Json& out);

// What stands at the reader's place, taken (a container: its opening bracket only) and named as read
// errors name it: "invalid type: {what}, expected {expected}" at its place, or the syntax fault met.
Error unexpected_text(json::TextReader& in, std::string_view expected);
// A value that is not a container, read from text and then judged as the value reader judges it, its
// error placed; a container, a null or a byte that starts no value fails by unexpected_text.
template <class T, class Read>
Status read_scalar_text(json::TextReader& in, T& out, std::string_view expected, Read read) {
  const char c = in.peek();
  if (in.at_end() || c == '{' || c == '[' || c == 'n') return fail(unexpected_text(in, expected));
  KIV_TRY_ASSIGN(Json v, in.scalar());
  auto r = read(v);
  if (!r) return fail(in.positioned(std::move(r.error())));
  out = std::move(*r);
  return {};
}
// A held value that is not a container, judged as the value reader judges it; a container or a null fails
// with "invalid type: {what}, expected {expected}".
template <class T, class Read>
Status read_scalar_buffered(json::BufferedValue& held, T& out, std::string_view expected, Read read) {
  if (held.is_null() || held.is_array() || held.is_object()) return fail(invalid_type(held, expected));
  auto r = read(held.take_json());
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}
// An enumeration member in text: its name as a string, or an object whose one member is named after it
// and holds null; anything else fails with "expected value".
Result<size_t> read_enum_index_text(json::TextReader& in, std::span<const std::string_view> names);
}  // namespace detail

namespace detail {
inline constexpr std::string_view kAString = "a string";
inline constexpr std::string_view kPathString = "path string";
// Any JSON string taken as it stands; a value of another kind is refused as "expected {Expected}".
template <const std::string_view& Expected>
struct StringCodec {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, Expected));
    return v.get<std::string>();
  }
  static Result<std::string> read(Json&& v) {
    if (!v.is_string()) return fail(invalid_type(v, Expected));
    return std::move(v.get_ref<std::string&>());
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen, std::string& out) {
    return cursor.string(out) && screen.clean_text(out);
  }
  static Status read_from_text(json::TextReader& in, std::string& out) {
    if (in.peek() != '"') return fail(unexpected_text(in, Expected));
    out.clear();
    return in.string(out);
  }
  static Status read_buffered(json::BufferedValue& held, std::string& out) {
    return read_scalar_buffered(held, out, Expected, [](Json v) { return read(std::move(v)); });
  }
  static Json to_json(const std::string& s) { return Json(s); }
  static void write_text(const std::string& s, std::string& out, const TextStyle&) {
    json::append_quoted(out, s);
  }
};
}  // namespace detail

template <>
struct Codec<std::string, Plain> : detail::StringCodec<detail::kAString> {};

// A file-system path held as text: any string, its refusals naming "path string".
template <>
struct Codec<std::string, AsPath> : detail::StringCodec<detail::kPathString> {};

template <>
struct Codec<std::string, AsUlid> : Codec<std::string, Plain> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    if (Status checked = ulid::check_ulid_text(s); !checked) return fail(not_a_ulid(checked.error(), s));
    // Lower-case letters decode like upper-case ones: the same identifier reads as the same text.
    return ulid::canonical(s);
  }
  static Result<std::string> read(Json&& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    auto& s = v.get_ref<std::string&>();
    if (Status checked = ulid::check_ulid_text(s); !checked) return fail(not_a_ulid(checked.error(), s));
    // The text is already canonical unless it holds a lower-case letter.
    for (char c : s)
      if (c >= 'a' && c <= 'z') return ulid::canonical(s);
    return std::move(s);
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen, std::string& out) {
    bool has_lower = false;
    if (!cursor.string(out) || !ulid::is_ulid_text(out, has_lower) || !screen.clean_text(out)) return false;
    if (has_lower) out = ulid::canonical(out);
    return true;
  }
  static Status read_from_text(json::TextReader& in, std::string& out) {
    KIV_TRY((Codec<std::string, Plain>::read_from_text(in, out)));
    bool has_lower = false;
    if (!ulid::is_ulid_text(out, has_lower))
      return fail(in.positioned(not_a_ulid(ulid::check_ulid_text(out).error(), out)));
    if (has_lower) out = ulid::canonical(out);
    return {};
  }
  static Status read_buffered(json::BufferedValue& held, std::string& out) {
    return detail::read_scalar_buffered(held, out, "a string", [](Json v) { return read(std::move(v)); });
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T, Plain> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<T, uint8_t>)
      return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>)
      return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>)
      return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>)
      return "u64";
    else if constexpr (std::is_same_v<T, int32_t>)
      return "i32";
    else
      return "i64";
  }
  static Result<T> read(const Json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      KIV_TRY_ASSIGN(uint64_t x, detail::read_unsigned(v, std::numeric_limits<T>::max(), expected()));
      return static_cast<T>(x);
    } else {
      KIV_TRY_ASSIGN(int64_t x, detail::read_signed(v, std::numeric_limits<T>::min(),
                                                    std::numeric_limits<T>::max(), expected()));
      return static_cast<T>(x);
    }
  }
  // The same ranges as read_unsigned / read_signed.
  static bool read_screened(json::TextCursor& cursor, TextScreen&, T& out) {
    bool negative;
    uint64_t magnitude;
    if (!cursor.integer(negative, magnitude)) return false;
    if constexpr (std::is_unsigned_v<T>) {
      if (negative || magnitude > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(magnitude);
    } else {
      if (!negative) {
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(magnitude);
      } else {
        // -magnitude, as the two's complement of the magnitude.
        const auto x = static_cast<int64_t>(uint64_t{0} - magnitude);
        if (x < std::numeric_limits<T>::min()) return false;
        out = static_cast<T>(x);
      }
    }
    return true;
  }
  static Status read_from_text(json::TextReader& in, T& out) {
    return detail::read_scalar_text(in, out, expected(), [](const Json& v) { return read(v); });
  }
  static Status read_buffered(json::BufferedValue& held, T& out) {
    return detail::read_scalar_buffered(held, out, expected(), [](const Json& v) { return read(v); });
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
  // Integers only: a number with a fraction or an exponent is left to the parser.
  static bool read_screened(json::TextCursor& cursor, TextScreen&, double& out) {
    bool negative;
    uint64_t magnitude;
    if (!cursor.integer(negative, magnitude)) return false;
    out = negative ? static_cast<double>(static_cast<int64_t>(uint64_t{0} - magnitude))
                   : static_cast<double>(magnitude);
    return true;
  }
  static Status read_from_text(json::TextReader& in, double& out) {
    return detail::read_scalar_text(in, out, "f64", [](const Json& v) { return read(v); });
  }
  static Status read_buffered(json::BufferedValue& held, double& out) {
    return detail::read_scalar_buffered(held, out, "f64", [](const Json& v) { return read(v); });
  }
  // A JSON number cannot hold NaN or infinity: they are written as null, like the text writers do.
  static Json to_json(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }
  static void write_text(double x, std::string& out, const TextStyle&) { json::append_float(out, x); }
};

template <>
struct Codec<bool, Plain> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen&, bool& out) { return cursor.boolean(out); }
  static Status read_from_text(json::TextReader& in, bool& out) {
    return detail::read_scalar_text(in, out, "a boolean", [](const Json& v) { return read(v); });
  }
  static Status read_buffered(json::BufferedValue& held, bool& out) {
    return detail::read_scalar_buffered(held, out, "a boolean", [](const Json& v) { return read(v); });
  }
  static Json to_json(bool b) { return Json(b); }
  static void write_text(bool b, std::string& out, const TextStyle&) { out += b ? "true" : "false"; }
};

namespace detail {
// A field of any JSON value is kept only when it nests no deeper than text may (at most 127 levels): a
// stored value that did not come through the text reader (built by hand, or read by another parser) is
// refused with "recursion limit exceeded" before it is copied or kept, since copying and comparing walk
// it recursively. Every other kind nests only as deep as the record types do.
Status check_read_depth(const Json& value);
}  // namespace detail

template <>
struct Codec<Json, Plain> {
  static Result<Json> read(const Json& v) {
    KIV_TRY(detail::check_read_depth(v));
    return v;
  }
  static Result<Json> read(Json&& v) {
    KIV_TRY(detail::check_read_depth(v));
    return std::move(v);
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen, Json& out) {
    return detail::read_screened_json(cursor, screen, out);
  }
  static Status read_from_text(json::TextReader& in, Json& out) {
    KIV_TRY_ASSIGN(out, in.value());
    return {};
  }
  static Json to_json(const Json& v) { return v; }
  static void write_text(const Json& v, std::string& out, const TextStyle& st) {
    write_value_text(out, v, st);
  }
};

template <CodecEnum E>
struct Codec<E, Plain> {
  static Result<E> read(const Json& v) { return read_enum<E>(v); }
  // By name only: the single-key map form is left to the long way.
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen, E& out) {
    std::string scratch;
    std::string_view name;
    if (!cursor.string(name, scratch) || !screen.clean_text(name)) return false;
    const std::optional<E> e = enum_from_name<E>(name);
    if (!e) return false;
    out = *e;
    return true;
  }
  static Status read_from_text(json::TextReader& in, E& out) {
    KIV_TRY_ASSIGN(size_t i, detail::read_enum_index_text(in, EnumTraits<E>::names));
    out = static_cast<E>(i);
    return {};
  }
  static Status read_buffered(json::BufferedValue& held, E& out) {
    KIV_TRY_ASSIGN(size_t i, read_enum_index(held, EnumTraits<E>::names));
    out = static_cast<E>(i);
    return {};
  }
  static Json to_json(E e) { return Json(std::string(enum_name(e))); }
  static void write_text(E e, std::string& out, const TextStyle&) { json::append_quoted(out, enum_name(e)); }
};

// Kind tag of an enumeration whose stored one-key map may also hold an empty map as the unit.
struct AsUnitMapEnum {};
template <CodecEnum E>
struct Codec<E, AsUnitMapEnum> : Codec<E, Plain> {
  static Result<E> read(const Json& v) { return read_enum<E>(v, EnumUnit::NullOrEmptyMap); }
};

// An optional value O of T (std::optional<T>, or BoxedOptional<T>, which keeps the value on the
// heap): null when absent, else T's own form.
template <class O, class T, class K>
struct OptionalCodec {
  static Result<O> read(const Json& v) {
    if (v.is_null()) return O{};
    KIV_TRY_ASSIGN(T x, (Codec<T, K>::read(v)));
    return O(std::move(x));
  }
  static Result<O> read(Json&& v) {
    if (v.is_null()) return O{};
    KIV_TRY_ASSIGN(T x, (Codec<T, K>::read(std::move(v))));
    return O(std::move(x));
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen,
                            O& out) requires ScreenedCodec<T, K> {
    if (cursor.null()) {
      out.reset();
      return true;
    }
    return Codec<T, K>::read_screened(cursor, screen, out.emplace());
  }
  static Status read_from_text(json::TextReader& in, O& out) {
    if (in.peek() == 'n') {
      KIV_TRY(in.ident("null"));
      out.reset();
      return {};
    }
    return detail::read_text_step<T, K>(in, out.emplace());
  }
  static Status read_buffered(json::BufferedValue& held, O& out) {
    if (held.is_null()) {
      out.reset();
      return {};
    }
    return detail::read_buffered_step<T, K>(held, out.emplace());
  }
  static Json to_json(const O& o) { return o ? Codec<T, K>::to_json(*o) : Json(nullptr); }
  static void write_text(const O& o, std::string& out, const TextStyle& st) {
    if (o)
      Codec<T, K>::write_text(*o, out, st);
    else
      out += "null";
  }
};

template <class T, class K>
struct Codec<std::optional<T>, K> : OptionalCodec<std::optional<T>, T, K> {};
template <class T, class K>
struct Codec<BoxedOptional<T>, K> : OptionalCodec<BoxedOptional<T>, T, K> {};

namespace detail {
void open_container(std::string& out, char bracket, const TextStyle& st);
void next_item(std::string& out, bool first, const TextStyle& st);
void close_container(std::string& out, char bracket, bool empty, const TextStyle& st);
inline TextStyle inner(const TextStyle& st) {
  return TextStyle{st.pretty, st.indent + 1};
}
}  // namespace detail

template <class T, class K>
struct Codec<std::vector<T>, K> {
  static Result<std::vector<T>> read(const Json& v) { return read_elements(v); }
  static Result<std::vector<T>> read(Json&& v) { return read_elements(v); }
  // Elements of a mutable value are moved from, those of a constant one copied.
  template <class J>
  static Result<std::vector<T>> read_elements(J& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    auto& a =
        v.template get_ref<std::conditional_t<std::is_const_v<J>, const Json::array_t&, Json::array_t&>>();
    std::vector<T> out;
    // A hostile length never makes the reader reserve more than 1 MiB up front.
    constexpr size_t cap = (1u << 20) / (sizeof(T) ? sizeof(T) : 1);
    out.reserve(a.size() < cap ? a.size() : cap);
    for (size_t i = 0; i < a.size(); ++i) {
      auto x = Codec<T, K>::read(std::move(a[i]));
      if (!x) return fail(at_element(std::move(x.error()), i));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen,
                            std::vector<T>& out) requires ScreenedCodec<T, K> {
    out.clear();
    bool more;
    if (!cursor.enter('[', ']', more)) return false;
    while (more) {
      T x{};
      if (!Codec<T, K>::read_screened(cursor, screen, x)) return false;
      out.push_back(std::move(x));
      if (!cursor.next(']', more)) return false;
    }
    return true;
  }
  static Status read_from_text(json::TextReader& in, std::vector<T>& out) {
    if (in.peek() != '[') return fail(detail::unexpected_text(in, "a sequence"));
    out.clear();
    KIV_TRY(in.enter());
    return in.entries(']', [&]() -> Status {
      T x{};
      if (Status read = detail::read_text_step<T, K>(in, x); !read)
        return fail(at_element(std::move(read.error()), out.size()));
      out.push_back(std::move(x));
      return {};
    });
  }
  static Status read_buffered(json::BufferedValue& held, std::vector<T>& out) {
    if (!held.is_array()) return fail(invalid_type(held, "a sequence"));
    out.clear();
    out.reserve(held.array().size());
    for (json::BufferedValue& e : held.array()) {
      T x{};
      if (Status read = detail::read_buffered_step<T, K>(e, x); !read)
        return fail(at_element(std::move(read.error()), out.size()));
      out.push_back(std::move(x));
    }
    return {};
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
  static Result<std::map<std::string, T>> read(const Json& v) { return read_members(v); }
  static Result<std::map<std::string, T>> read(Json&& v) { return read_members(v); }
  // Member values of a mutable value are moved from, those of a constant one copied.
  template <class J>
  static Result<std::map<std::string, T>> read_members(J& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto& [k, e] : v.template get_ref<
                        std::conditional_t<std::is_const_v<J>, const Json::object_t&, Json::object_t&>>()) {
      auto x = Codec<T, K>::read(std::move(e));
      if (!x) return fail(at_member(std::move(x.error()), k));
      out.emplace_hint(out.end(), k, std::move(*x));
    }
    return out;
  }
  // A key given twice makes it give up.
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen,
                            std::map<std::string, T>& out) requires ScreenedCodec<T, K> {
    out.clear();
    bool more;
    if (!cursor.enter('{', '}', more)) return false;
    std::string key;
    while (more) {
      if (!cursor.string(key) || !screen.clean_key(key) || !cursor.take(':')) return false;
      const size_t before = out.size();
      // Keys in order belong at the end, which the hint finds at once.
      auto place = out.try_emplace(out.end(), std::move(key));
      if (out.size() == before) return false;
      if (!Codec<T, K>::read_screened(cursor, screen, place->second) || !cursor.next('}', more)) return false;
    }
    return true;
  }
  // A key given twice keeps its later value.
  static Status read_from_text(json::TextReader& in, std::map<std::string, T>& out) {
    if (in.peek() != '{') return fail(detail::unexpected_text(in, "a map"));
    out.clear();
    KIV_TRY(in.enter());
    return in.entries('}', [&]() -> Status {
      std::string key;
      KIV_TRY(in.member_key(key));
      T x{};
      if (Status read = detail::read_text_step<T, K>(in, x); !read)
        return fail(at_member(std::move(read.error()), key));
      out.insert_or_assign(std::move(key), std::move(x));
      return {};
    });
  }
  // A key given twice keeps its later value.
  static Status read_buffered(json::BufferedValue& held, std::map<std::string, T>& out) {
    if (!held.is_object()) return fail(invalid_type(held, "a map"));
    out.clear();
    for (json::BufferedMember& m : held.object()) {
      T x{};
      if (Status read = detail::read_buffered_step<T, K>(m.value, x); !read)
        return fail(at_member(std::move(read.error()), m.key));
      out.insert_or_assign(std::move(m.key), std::move(x));
    }
    return {};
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

// Nested records: any other type declared with KIV_RECORD.
template <class R, class K>
struct Codec {
  static_assert(IsRecord<R>::value, "no codec for this type: a record is declared with KIV_RECORD");
  static Result<R> read(const Json& v) { return read_record<R>(v); }
  static Result<R> read(Json&& v) { return read_record<R>(std::move(v)); }
  // The record's engine reads it: read_screened_text hands a fresh record straight to it.
  static constexpr bool kRecordEngine = true;
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen, R& out) {
    // A fresh record, as reading a value starts from one (the holder's default may differ).
    out = R{};
    return read_record_screened<R>(cursor, screen, out);
  }
  static Status read_from_text(json::TextReader& in, R& out) {
    out = R{};
    return read_record_from_text<R>(in, out);
  }
  static Status read_buffered(json::BufferedValue& held, R& out) {
    out = R{};
    return read_record_buffered<R>(held, out);
  }
  static Json to_json(const R& r) { return record_to_json<R>(r); }
  static void write_text(const R& r, std::string& out, const TextStyle& st) {
    write_record_text<R>(out, r, st);
  }
};

// Tagged records: any type declared with KIV_TAGGED.
template <class T>
requires(IsTagged<T>::value) struct Codec<T, Plain> {
  static Result<T> read(const Json& v) {
    Result<T> out(std::in_place);
    if (Status r = read_tagged<T>(v, *out); !r) return fail(std::move(r.error()));
    return out;
  }
  static Result<T> read(Json&& v) {
    Result<T> out(std::in_place);
    if (Status r = read_tagged<T>(std::move(v), *out); !r) return fail(std::move(r.error()));
    return out;
  }
  static Status read_from_text(json::TextReader& in, T& out) { return read_tagged_from_text<T>(in, out); }
  static Status read_buffered(json::BufferedValue& held, T& out) {
    return read_tagged_buffered<T>(held, out);
  }
  static Json to_json(const T& t) { return tagged_to_json<T>(t); }
  static void write_text(const T& t, std::string& out, const TextStyle& st) {
    write_tagged_text<T>(out, t, st);
  }
};

namespace detail {
template <class T, class K>
Status read_buffered_step(json::BufferedValue& held, T& out) {
  if constexpr (BufferedCodec<T, K>) {
    return Codec<T, K>::read_buffered(held, out);
  } else {
    KIV_TRY_ASSIGN(out, (Codec<T, K>::read(held.take_json())));
    return {};
  }
}

template <class T, class K>
Status read_text_step(json::TextReader& in, T& out) {
  if constexpr (TextCodec<T, K>) {
    return Codec<T, K>::read_from_text(in, out);
  } else {
    KIV_TRY_ASSIGN(Json v, in.value());
    auto r = Codec<T, K>::read(v);
    if (!r) return fail(in.positioned(std::move(r.error())));
    out = std::move(*r);
    return {};
  }
}
}  // namespace detail

}  // namespace kiv::core::codec
