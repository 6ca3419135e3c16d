// Defining a row layout (see store/sqlite/row.hpp), in the row's .cpp:
//
//   KIV_ROW_LAYOUT(SessionRecord, session_row,
//                  column<&R::id, AsUlid>(), column<&R::work_item_id, AsUlid>(), column<&R::status>(), ...);
//
// Inside the column list `R` names the record. A column's name is its
// member's name; `column<&R::m>("other")` names another column or a constant
// expression (`substr(summary,1,240)`).
//
// Column codecs follow the member's C++ type: std::string a TEXT column,
// int64_t/uint64_t (unsigned refuses negatives) an INTEGER, bool an INTEGER
// 0 or 1, double a REAL or INTEGER, std::optional<T> a column that may be
// NULL. A tag says what the type alone cannot: AsUlid (the record codec's
// own) for TEXT holding a ULID, JsonText for TEXT holding JSON: core::Json as
// parsed, any other member type decoded from it by the record codec, AsFlag
// for an INTEGER flag where any value but 0 is true. An enumeration with JSON
// names (KIV_ENUM) reads from TEXT holding one of its names.
//
// A member that is itself a row (a source row inside a projected row) is
// read by its own layout, its columns standing where the member stands:
// nested<&R::source, &source_row>("s"). A record's base class is read the same
// way: nested_base<R, Base, &base_row>().
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sqlite/row.hpp"
#include "store/sqlite/statement.hpp"

namespace kiv::store::sqlite {

// Column codec tags.
using core::codec::AsUlid;
using core::codec::Plain;
struct JsonText {};
struct AsFlag {};

// Reads one column as a member of type T with codec K.
template <class T, class K = Plain>
struct ColumnCodec {
  static core::Result<T> read(const Statement& row, int column) { return row.get<T>(column); }
};

template <>
struct ColumnCodec<std::string, AsUlid> {
  static core::Result<std::string> read(const Statement& row, int column) { return row.get_ulid(column); }
};

template <>
struct ColumnCodec<core::Json, JsonText> {
  static core::Result<core::Json> read(const Statement& row, int column) { return row.get_json(column); }
};

template <>
struct ColumnCodec<bool, AsFlag> {
  static core::Result<bool> read(const Statement& row, int column) {
    KIV_TRY_ASSIGN(int64_t value, row.get_int64(column));
    return value != 0;
  }
};

namespace detail {
core::Error unknown_spelling(const Statement& row, int column, std::string_view text,
                             std::span<const std::string_view> names);
}  // namespace detail

// A TEXT column holding one of an enumeration's names, byte for byte.
template <core::codec::CodecEnum E>
struct ColumnCodec<E, Plain> {
  static core::Result<E> read(const Statement& row, int column) {
    KIV_TRY_ASSIGN(std::string text, row.get_text(column));
    if (auto e = core::codec::enum_from_name<E>(text)) return *e;
    return core::fail(detail::unknown_spelling(row, column, text, core::codec::EnumTraits<E>::names));
  }
};

// A stored list of texts.
template <>
struct ColumnCodec<std::vector<std::string>, JsonText> {
  static core::Result<std::vector<std::string>> read(const Statement& row, int column);
};

// A stored record (or any value the record codec reads): parsed, then
// decoded; a decoding failure is named by the column.
template <class T>
requires(!core::codec::is_optional<T>::value) struct ColumnCodec<T, JsonText> {
  static core::Result<T> read(const Statement& row, int column) {
    KIV_TRY_ASSIGN(std::string text, row.get_text(column));
    // Read straight from the stored text, so a key written twice is refused rather than overwritten.
    auto decoded = core::codec::read_text<T>(text);
    if (!decoded) return core::fail(row.column_error(column, decoded.error().display()));
    return std::move(*decoded);
  }
};

template <class T, class K>
struct ColumnCodec<std::optional<T>, K> {
  static core::Result<std::optional<T>> read(const Statement& row, int column) {
    if (column >= 0 && column < row.column_count() && row.is_null(column)) return std::optional<T>{};
    KIV_TRY_ASSIGN(T value, (ColumnCodec<T, K>::read(row, column)));
    return std::optional<T>(std::move(value));
  }
};

// An optional stored record: SQL NULL or the JSON text `null` (with any
// surrounding whitespace) is no record.
template <class T>
requires(!std::is_same_v<T, core::Json>) struct ColumnCodec<std::optional<T>, JsonText> {
  static core::Result<std::optional<T>> read(const Statement& row, int column) {
    if (column >= 0 && column < row.column_count() && row.is_null(column)) return std::optional<T>{};
    KIV_TRY_ASSIGN(std::string text, row.get_text(column));
    auto decoded = core::codec::read_text<std::optional<T>>(text);
    if (!decoded) return core::fail(row.column_error(column, decoded.error().display()));
    return std::move(*decoded);
  }
};

// A column for member M, read with codec K, under the member's name or `expression`.
template <auto M, class K = Plain>
ColumnLayout<typename core::codec::member_traits<decltype(M)>::record> column(
    std::string_view expression = core::codec::member_name<M>()) {
  using R = typename core::codec::member_traits<decltype(M)>::record;
  using T = typename core::codec::member_traits<decltype(M)>::type;
  return {expression, [](R& record, const Statement& row, int index, std::optional<core::Error>& error) {
            auto value = ColumnCodec<T, K>::read(row, index);
            if (!value) {
              error.emplace(std::move(value).error());
              return false;
            }
            record.*M = std::move(*value);
            return true;
          }};
}

namespace detail {

// The columns of `layout`'s row, read into the part of a record R that `part` gives, where they stand;
// `table`, when given, is the table or alias they are taken from.
template <class R, auto layout, auto part>
ColumnLayout<R> nested_columns(std::string_view table) {
  ColumnLayout<R> c;
  c.expression = table;
  c.read = [](R& record, const Statement& row, int index, std::optional<core::Error>& error) {
    auto value = layout().read(row, index);
    if (!value) {
      error.emplace(std::move(value).error());
      return false;
    }
    part(record) = std::move(*value);
    return true;
  };
  c.width = static_cast<int>(layout().size());
  c.nested_list = [](std::string_view table) -> std::string {
    return table.empty() ? layout().select_list() : layout().select_list(table);
  };
  return c;
}

template <auto M>
auto& member_part(typename core::codec::member_traits<decltype(M)>::record& record) {
  return record.*M;
}

template <class Base, class R>
Base& base_part(R& record) {
  return record;
}

}  // namespace detail

// The member M, a record of its own row layout (given by `layout`), read from
// that layout's columns where it stands; `table`, when given, is the table or
// alias its columns are taken from.
template <auto M, auto layout>
ColumnLayout<typename core::codec::member_traits<decltype(M)>::record> nested(std::string_view table = {}) {
  using R = typename core::codec::member_traits<decltype(M)>::record;
  return detail::nested_columns<R, layout, &detail::member_part<M>>(table);
}

// The same for the base class Base of a record R, read by Base's own row layout.
template <class R, class Base, auto layout>
ColumnLayout<R> nested_base(std::string_view table = {}) {
  static_assert(std::is_base_of_v<Base, R>);
  return detail::nested_columns<R, layout, &detail::base_part<Base, R>>(table);
}

}  // namespace kiv::store::sqlite

// Defines `const RowLayout<Type>& name()` (in the row's .cpp, in the namespace
// of its declaration) listing the columns: KIV_ROW_LAYOUT(Type, name, column<&R::member>(), ...).
#define KIV_ROW_LAYOUT(Type, name, ...)                                  \
  const ::kiv::store::sqlite::RowLayout<Type>& name() {                  \
    using R = Type;                                                      \
    using ::kiv::store::sqlite::AsFlag;                                  \
    using ::kiv::store::sqlite::AsUlid;                                  \
    using ::kiv::store::sqlite::column;                                  \
    using ::kiv::store::sqlite::JsonText;                                \
    using ::kiv::store::sqlite::nested;                                  \
    using ::kiv::store::sqlite::nested_base;                             \
    static const ::kiv::store::sqlite::RowLayout<R> layout{__VA_ARGS__}; \
    return layout;                                                       \
  }                                                                      \
  static_assert(true, "KIV_ROW_LAYOUT is used as a statement")
