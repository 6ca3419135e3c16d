// A prepared SQLite statement: values are bound by position, rows are read
// with checked column getters whose errors name the column position.
//
// A Statement either owns its sqlite3_stmt (finalized on destruction) or was
// lent by its connection's statement cache (reset, its bindings cleared and
// handed back on destruction). Both behave the same for the caller.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::store::sqlite {

namespace internal {
struct StatementCache;
}

// Binary value for blob parameters.
using Blob = std::span<const uint8_t>;

// The storage class of a cell, as SQLite keeps it.
enum class ColumnKind { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }
  int parameter_count() const;

  // Positional parameters count from 1, as in SQLite.
  core::Status bind(int index, std::nullptr_t);
  core::Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  core::Status bind(int index, int64_t value);
  // Unsigned values at or above 2^63 do not fit SQLite's integer and are refused.
  core::Status bind(int index, uint64_t value);
  core::Status bind(int index, double value);
  core::Status bind(int index, std::string_view text);
  core::Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  core::Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  core::Status bind(int index, Blob blob);
  core::Status bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
  template <std::signed_integral T>
  requires(!std::same_as<T, int64_t> && !std::same_as<T, bool>) core::Status bind(int index, T value) {
    return bind(index, static_cast<int64_t>(value));
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, uint64_t> && !std::same_as<T, bool> && sizeof(T) < 8) core::Status
      bind(int index, T value) {
    return bind(index, static_cast<int64_t>(value));
  }
  template <class T>
  core::Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds every argument in order to ?1..?n and refuses a count that differs
  // from the statement's parameter count.
  template <class... Args>
  core::Status bind_all(const Args&... args) {
    KIV_TRY(check_parameter_count(static_cast<int>(sizeof...(Args))));
    int index = 0;
    core::Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // Advances one row: true when a row is ready, false when the statement is done.
  core::Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  core::Status run();
  // Rewinds the statement, keeping its bindings.
  core::Status reset();
  core::Status clear_bindings();

  // Raw column access, valid after step() returned true. Columns count from 0.
  int column_count() const;
  ColumnKind column_kind(int column) const;
  bool is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::string_view column_text_view(int column) const;  // valid until the next step/reset
  std::vector<uint8_t> column_blob(int column) const;
  std::string_view column_blob_view(int column) const;  // valid until the next step/reset
  std::string column_name(int column) const;
  // A cell's text when it holds text, its integer when it holds an integer, else none: one look at the
  // cell for its kind and value, for reads that take many rows. A text view is valid until the next
  // step/reset.
  std::optional<std::string_view> text_cell(int column) const;
  std::optional<int64_t> integer_cell(int column) const;

  // Checked column reads: a NULL, a value of another storage class or one that
  // does not convert fails with a Storage error naming the column position.
  core::Result<int64_t> get_int64(int column) const;
  core::Result<uint64_t> get_uint64(int column) const;  // refuses negatives
  core::Result<double> get_double(int column) const;    // integers convert
  core::Result<bool> get_bool(int column) const;        // 0 or 1 only
  core::Result<std::string> get_text(int column) const;
  core::Result<std::vector<uint8_t>> get_blob(int column) const;
  core::Result<std::optional<int64_t>> get_optional_int64(int column) const;
  core::Result<std::optional<uint64_t>> get_optional_uint64(int column) const;
  core::Result<std::optional<std::string>> get_optional_text(int column) const;
  // A 26-character ULID text (Crockford base32, either case, first digit at
  // most '7'); anything else is refused naming the column.
  core::Result<std::string> get_ulid(int column) const;
  core::Result<std::optional<std::string>> get_optional_ulid_text(int column) const;
  // A stored JSON text, parsed; text that is not JSON is refused naming the column.
  core::Result<core::Json> get_json(int column) const;

  // get<T>(column) for the types above (std::optional<T> for nullable columns).
  template <class T>
  core::Result<T> get(int column) const;

  // The error of a column read that the caller's own conversion refused.
  core::Error column_error(int column, std::string_view problem) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<internal::StatementCache> cache, std::string key);
  core::Status check_parameter_count(int given) const;
  core::Status bind_result(int rc) const;
  core::Result<void> expect_type(int column, int type) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<internal::StatementCache> cache_;  // set when lent by a cache
  std::string key_;
};

template <>
inline core::Result<int64_t> Statement::get<int64_t>(int c) const {
  return get_int64(c);
}
template <>
inline core::Result<uint64_t> Statement::get<uint64_t>(int c) const {
  return get_uint64(c);
}
template <>
inline core::Result<double> Statement::get<double>(int c) const {
  return get_double(c);
}
template <>
inline core::Result<bool> Statement::get<bool>(int c) const {
  return get_bool(c);
}
template <>
inline core::Result<std::string> Statement::get<std::string>(int c) const {
  return get_text(c);
}
template <>
inline core::Result<std::vector<uint8_t>> Statement::get<std::vector<uint8_t>>(int c) const {
  return get_blob(c);
}
template <>
inline core::Result<std::optional<int64_t>> Statement::get<std::optional<int64_t>>(int c) const {
  return get_optional_int64(c);
}
template <>
inline core::Result<std::optional<uint64_t>> Statement::get<std::optional<uint64_t>>(int c) const {
  return get_optional_uint64(c);
}
template <>
inline core::Result<std::optional<std::string>> Statement::get<std::optional<std::string>>(int c) const {
  return get_optional_text(c);
}

}  // namespace kiv::store::sqlite
