// Rows read by description. A row layout lists, once, the columns a SELECT
// gives, in order, and the record member each fills with its column codec;
// the SELECT's column list is taken from the same layout, so the statement and
// the reader cannot drift apart. A failing column is named by its position,
// as every checked column read names it.
//
// A row's header declares its layout in one line:
//
//   const sqlite::RowLayout<SessionRecord>& session_row();
//
// its .cpp lists the columns once (store/sqlite/row_layout.hpp), and readers
// take the column list and the reading from it:
//
//   static const std::string kSelect =
//       fmt::format("SELECT {} FROM sessions WHERE project_id=?1 AND id=?2", session_row().select_list());
//   KIV_TRY_ASSIGN(std::optional<SessionRecord> found, session_row().read_first(statement));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "store/sqlite/statement.hpp"

namespace kiv::store::sqlite {

// One column of a layout: its text in the SELECT list (a column name or a
// constant expression) and the reading of the member it fills. A nested row
// (another layout's columns, filling a member record) stands for `width`
// columns and gives its own list.
template <class R>
struct ColumnLayout {
  std::string_view expression;
  // Fills the member from the column at the given position (the first of a
  // nested row's); a failure leaves its error in `error` and returns false
  // (no Status on the path of every column, so a row costs about what
  // hand-written reads cost).
  bool (*read)(R&, const Statement&, int, std::optional<core::Error>& error) = nullptr;
  int width = 1;
  // A nested row's column list, each column taken from `table` unless it is
  // empty; a nested row's own `expression`, when given, names that table.
  std::string (*nested_list)(std::string_view table) = nullptr;
};

template <class R>
class RowLayout {
 public:
  RowLayout(std::initializer_list<ColumnLayout<R>> columns) : columns_(columns) {
    for (const ColumnLayout<R>& c : columns_) {
      if (!list_.empty()) list_ += ',';
      if (c.nested_list)
        list_ += c.nested_list(c.expression);
      else
        list_ += c.expression;
      size_ += static_cast<size_t>(c.width);
    }
  }

  // "a,b,c": the columns in order, for a SELECT (or an INSERT's column list).
  const std::string& select_list() const { return list_; }
  // "t.a,t.b,t.c": the same, each column taken from the table or alias `table`.
  std::string select_list(std::string_view table) const {
    std::string out;
    for (const ColumnLayout<R>& c : columns_) {
      if (!out.empty()) out += ',';
      if (c.nested_list)
        out += c.nested_list(c.expression.empty() ? table : c.expression);
      else
        out.append(table).append(1, '.').append(c.expression);
    }
    return out;
  }
  // The number of columns the row reads.
  size_t size() const { return size_; }

  // The current row of `row` (after step() gave one), read column by column
  // from position `first` on.
  core::Result<R> read(const Statement& row, int first = 0) const {
    R record{};
    std::optional<core::Error> error;
    int index = first;
    for (const ColumnLayout<R>& c : columns_) {
      if (!c.read(record, row, index, error)) return core::fail(std::move(*error));
      index += c.width;
    }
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
  core::Result<std::vector<R>> read_all(Statement& row) const { return read_up_to(row, SIZE_MAX); }
  // Steps no further than `count` rows. A page's statement writes its largest
  // LIMIT as a literal and reads the page's own size so: SQLite plans with the
  // value of a bound LIMIT and prepares the statement again whenever it changes.
  core::Result<std::vector<R>> read_up_to(Statement& row, size_t count) const {
    std::vector<R> records;
    while (records.size() < count) {
      KIV_TRY_ASSIGN(bool more, row.step());
      if (!more) break;
      KIV_TRY_ASSIGN(R record, read(row));
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  std::vector<ColumnLayout<R>> columns_;
  std::string list_;
  size_t size_ = 0;
};

}  // namespace kiv::store::sqlite
