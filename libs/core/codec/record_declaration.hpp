// The declarations of the record codec: what a record's header needs to
// declare it (KIV_RECORD, KIV_TAGGED, KIV_ENUM inside namespace
// kiv::core::codec), the layouts a record's .cpp defines, the enumerations'
// names and the engine's entry points each declaration names. The reading
// and writing machinery (read<T>, read_text<T>, to_json, to_text and the
// codecs per kind) is record.hpp, which a file that encodes or decodes a
// record includes; a file that only declares or holds records includes this
// one and parses no text reader.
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
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"

namespace kiv::core::json {
class TextCursor;
class TextReader;
struct BufferedValue;
}  // namespace kiv::core::json

namespace kiv::core::codec {

// Kind tags.
struct Plain {};
struct AsUlid {};
struct AsPath {};

// ---- enumerations ---------------------------------------------------------

// The JSON names of an enumeration's members, in code order: declared with
// KIV_ENUM(Type, "first", "second", ...) inside namespace kiv::core::codec.
template <class E>
struct EnumTraits;

template <class E>
concept CodecEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::names;
};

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

// What the single key of an enumeration's one-key map holds in a stored value: null, or also an empty map
// where a format writes the unit so (TOML, which has no null; the archived content review).
enum class EnumUnit : uint8_t { Null, NullOrEmptyMap };

// ---- text writing -----------------------------------------------------------

struct TextStyle {
  bool pretty = false;
  int indent = 0;
};

// ---- records ----------------------------------------------------------------

// The layout of a record: its name in messages and its fields (record_layout.hpp).
template <class R>
struct RecordLayout;
// Defined once per record, in its .cpp, by KIV_RECORD_LAYOUT.
template <class R>
const RecordLayout<R>& record_layout();

// True for the types declared with KIV_RECORD.
template <class T>
struct IsRecord : std::false_type {};

template <class T, class K = Plain>
struct Codec;

// What a screened read asks of every key and string it meets (record.hpp).
class TextScreen;

// The engine, instantiated once per record in the record's .cpp. Reading from an rvalue moves strings
// and values out of it; the record, or the error, is the same either way.
template <class R>
Result<R> read_record(const Json& value);
template <class R>
Result<R> read_record(Json&& value);
// Reads a record (into `out`, as R{} leaves it) from the text at the cursor; false: give up.
template <class R>
bool read_record_screened(json::TextCursor& cursor, TextScreen& screen, R& out);
// Reads a record (into `out`, as R{} leaves it) from the text at the reader, reporting the first fault.
template <class R>
Status read_record_from_text(json::TextReader& in, R& out);
// Reads a record (into `out`, as R{} leaves it) from a held value, which it consumes.
template <class R>
Status read_record_buffered(json::BufferedValue& held, R& out);
template <class R>
Json record_to_json(const R& record);
template <class R>
void write_tagged_record_text(std::string& out, std::string_view tag, std::string_view variant,
                              const R& record, const TextStyle& style);

// Tagged records, declared with KIV_TAGGED (record_layout.hpp: KIV_TAGGED_LAYOUT).
template <class T>
struct IsTagged : std::false_type {};
template <class T>
struct TaggedLayout;
template <class T>
const TaggedLayout<T>& tagged_layout();
template <class T>
Status read_tagged(const Json& value, T& out);
template <class T>
Status read_tagged(Json&& value, T& out);
template <class T>
Status read_tagged_from_text(json::TextReader& in, T& out);
template <class T>
Status read_tagged_buffered(json::BufferedValue& held, T& out);
template <class T>
Json tagged_to_json(const T& record);
template <class T>
void write_tagged_text(std::string& out, const T& record, const TextStyle& style);

}  // namespace kiv::core::codec

// Declares a record, in its header, inside namespace kiv::core::codec: its layout
// and the engine's entry points for it, instantiated in the record's .cpp by
// KIV_RECORD_LAYOUT.
#define KIV_RECORD(Type)                                                                                \
  template <>                                                                                           \
  struct IsRecord<Type> : std::true_type {};                                                            \
  template <>                                                                                           \
  const RecordLayout<Type>& record_layout<Type>();                                                      \
  extern template Result<Type> read_record<Type>(const Json&);                                          \
  extern template Result<Type> read_record<Type>(Json &&);                                              \
  extern template bool read_record_screened<Type>(::kiv::core::json::TextCursor&, TextScreen&, Type&);  \
  extern template Status read_record_from_text<Type>(::kiv::core::json::TextReader&, Type&);            \
  extern template Status read_record_buffered<Type>(::kiv::core::json::BufferedValue&, Type&);          \
  extern template Json record_to_json<Type>(const Type&);                                               \
  extern template void write_tagged_record_text<Type>(std::string&, std::string_view, std::string_view, \
                                                      const Type&, const TextStyle&)

// Declares a tagged record, in its header, inside namespace kiv::core::codec: a type whose member `value` is
// a std::variant of records declared with KIV_RECORD, its layout given in its .cpp by KIV_TAGGED_LAYOUT.
#define KIV_TAGGED(Type)                                                                       \
  template <>                                                                                  \
  struct IsTagged<Type> : std::true_type {};                                                   \
  template <>                                                                                  \
  const TaggedLayout<Type>& tagged_layout<Type>();                                             \
  extern template Status read_tagged<Type>(const Json&, Type&);                                \
  extern template Status read_tagged<Type>(Json&&, Type&);                                     \
  extern template Status read_tagged_from_text<Type>(::kiv::core::json::TextReader&, Type&);   \
  extern template Status read_tagged_buffered<Type>(::kiv::core::json::BufferedValue&, Type&); \
  extern template Json tagged_to_json<Type>(const Type&);                                      \
  extern template void write_tagged_text<Type>(std::string&, const Type&, const TextStyle&)

// Declares an enumeration's JSON names, in code order, inside namespace kiv::core::codec.
#define KIV_ENUM(Type, ...)                                                             \
  template <>                                                                           \
  struct EnumTraits<Type> {                                                             \
    static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
