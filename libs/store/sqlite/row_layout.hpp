// Rows read by description: a row layout lists, once, the columns a SELECT
// gives in order and the record member each fills, with the column codec of
// that member. The SELECT's column list is taken from the same layout, so the
// statement and the reader cannot drift apart, and a failing column is named
// by its position as every checked column read names it.
//
// Describing a row (beside the record; the header declares the layout):
//
//   const sqlite::RowLayout<SessionRecord>& session_row() {
//     static const sqlite::RowLayout<SessionRecord> layout{
//         column<&SessionRecord::id, AsUlid>("id"),
//         column<&SessionRecord::work_item_id, AsUlid>("work_item_id"),  // std::optional => NULL reads as
//         none column<&SessionRecord::status>("status"),
//         ...};
//     return layout;
//   }
//
//   static const std::string kSelect =
//       fmt::format("SELECT {} FROM sessions WHERE project_id=?1 AND id=?2", session_row().select_list());
//   KIV_TRY_ASSIGN(std::optional<SessionRecord> found, session_row().read_first(statement));
//
// Column codecs follow the member's C++ type: std::string a TEXT column,
// int64_t/uint64_t (unsigned refuses negatives) an INTEGER, bool an INTEGER
// 0 or 1, double a REAL or INTEGER, std::optional<T> a column that may be
// NULL. A tag says what the type alone cannot: AsUlid for TEXT holding a ULID,
// JsonText for TEXT holding JSON (core::Json as parsed, any other member
// type decoded from it by the record codec).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sqlite/statement.hpp"

namespace kiv::store::sqlite {

// Column codec tags. The ULID tag is the record codec's own.
using core::codec::AsUlid;
using core::codec::Plain;
struct JsonText {};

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
    KIV_TRY_ASSIGN(core::Json value, row.get_json(column));
    auto decoded = core::codec::read<T>(value);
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

// One column of a layout: its text in the SELECT list (a column name or a
// constant expression) and the reading of the member it fills.
template <class R>
struct ColumnSpec {
  std::string_view expression;
  core::Status (*read)(R&, const Statement&, int) = nullptr;
};

template <auto M, class K = Plain>
ColumnSpec<typename core::codec::member_traits<decltype(M)>::record> column(std::string_view expression) {
  using R = typename core::codec::member_traits<decltype(M)>::record;
  using T = typename core::codec::member_traits<decltype(M)>::type;
  return {expression, [](R& record, const Statement& row, int index) -> core::Status {
            KIV_TRY_ASSIGN(record.*M, (ColumnCodec<T, K>::read(row, index)));
            return {};
          }};
}

template <class R>
class RowLayout {
 public:
  RowLayout(std::initializer_list<ColumnSpec<R>> columns) : columns_(columns) {
    for (const ColumnSpec<R>& c : columns_) {
      if (!list_.empty()) list_ += ',';
      list_ += c.expression;
    }
  }

  // "a,b,c": the columns in order, for a SELECT (or an INSERT's column list).
  const std::string& select_list() const { return list_; }
  // "t.a,t.b,t.c": the same, each column taken from the table or alias `table`.
  std::string select_list(std::string_view table) const {
    std::string out;
    for (const ColumnSpec<R>& c : columns_) {
      if (!out.empty()) out += ',';
      out.append(table).append(1, '.').append(c.expression);
    }
    return out;
  }
  size_t size() const { return columns_.size(); }

  // The current row of `row` (after step() gave one), read column by column.
  core::Result<R> read(const Statement& row) const {
    R record{};
    for (size_t i = 0; i < columns_.size(); ++i) KIV_TRY(columns_[i].read(record, row, static_cast<int>(i)));
    return record;
  }
  // Steps once: the first row, or none.
  core::Result<std::optional<R>> read_first(Statement& row) const {
    KIV_TRY_ASSIGN(bool found, row.step());
    if (!found) return std::optional<R>{};
    KIV_TRY_ASSIGN(R record, read(row));
    return std::optional<R>(std::move(record));
  }
  // Steps to the end: every row, in order.
  core::Result<std::vector<R>> read_all(Statement& row) const {
    std::vector<R> records;
    for (;;) {
      KIV_TRY_ASSIGN(bool more, row.step());
      if (!more) return records;
      KIV_TRY_ASSIGN(R record, read(row));
      records.push_back(std::move(record));
    }
  }

 private:
  std::vector<ColumnSpec<R>> columns_;
  std::string list_;
};

}  // namespace kiv::store::sqlite
