/*
 * Wraps a prepared SQLite statement: binds parameters, steps through rows, reads cells and turns
 * SQLite's result codes into errors. A statement owns its handle; on destruction or when
 * overwritten it gives the handle to the shared cache, or finalizes it if it has no cache.
 * Parameters are bound before the first step, and cells are read after step() has returned true.
 * The column_* value readers pass on SQLite's own conversions, while the get_* readers check index
 * and storage class first and name the column in their error.
 */
#include "store/sqlite/statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/json/reader.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/internal/statement_cache.hpp"

namespace kiv::store::sqlite {

using core::Error;
using core::Result;
using core::Status;

namespace internal {

// Taking the handle off the list is what marks it as in use: a second take of the same SQL gets
// another idle copy or nullptr, never the same handle. The one given back last goes out first.
sqlite3_stmt* StatementCache::take(const std::string& sql) {
  auto it = idle.find(sql);
  if (it == idle.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  return stmt;
}

void StatementCache::give_back(const std::string& sql, sqlite3_stmt* stmt) noexcept {
  // An idle statement must keep neither its position nor its values: without the reset it could
  // hold a read transaction open, and without the clearing a parameter left unbound would reuse an
  // old value.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Once finalize_all has run, a statement that comes back late is finalized at once rather than
  // listed.
  if (!open) {
    sqlite3_finalize(stmt);
    return;
  }
  // Adding to the map or the list can run out of memory. As the function is noexcept, an escaping
  // exception would end the program, so the statement is finalized instead.
  try {
    idle[sql].push_back(stmt);
  } catch (...) {
    sqlite3_finalize(stmt);
  }
}

// Reaches the idle statements; those still lent out come back through give_back, which then finds
// `open` false.
void StatementCache::finalize_all() noexcept {
  for (auto& [sql, list] : idle) {
    for (sqlite3_stmt* stmt : list) sqlite3_finalize(stmt);
  }
  idle.clear();
  open = false;
}

}  // namespace internal

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// `cache` may be null; otherwise `key` is the SQL text under which the handle is filed when it
// goes back.
Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<internal::StatementCache> cache, std::string key)
    : stmt_(stmt), cache_(std::move(cache)), key_(std::move(key)) {}

Statement::~Statement() {
  release();
}

// Emptying the source's handle keeps it from being given back twice.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far must go back before it is overwritten, or it would leak. The check
    // above keeps a self-move from releasing the handle it is about to keep.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_) {
    cache_->give_back(key_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  // Dropped after the handle has gone back, since this may be the last reference to the cache.
  cache_.reset();
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Status Statement::check_parameter_count(int given) const {
  // SQLite counts by the largest parameter index: `?1 + ?1` wants 1 value, a lone `?3` wants 3.
  int wanted = parameter_count();
  if (given != wanted) {
    return core::fail(
        sqlite_error(fmt::format("wrong number of parameters: expected {}, got {}", wanted, given)));
  }
  return {};
}

Status Statement::bind_result(int rc) const {
  if (rc == SQLITE_OK) return {};
  // Parameter indexes start at 1, so 0 ends here, as does one past the last.
  if (rc == SQLITE_RANGE) return core::fail(sqlite_error("parameter index out of range"));
  return core::fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Status Statement::bind(int index, std::nullptr_t) {
  return bind_result(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
}

Status Statement::bind(int index, uint64_t value) {
  // A plain cast would store 2^63 as the lowest negative integer; 2^63 - 1 is the largest value
  // let through.
  if (value > static_cast<uint64_t>(INT64_MAX)) {
    return core::fail(sqlite_error(fmt::format("parameter {}: value exceeds SQLite integer range", index)));
  }
  return bind(index, static_cast<int64_t>(value));
}

Status Statement::bind(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's text need not
  // outlive it. The length is passed, so no closing zero is needed.
  return bind_result(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, Blob blob) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  return bind_result(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken while the connection still holds it; the reset then leaves the statement
  // ready to run again.
  Error error = sqlite_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return core::fail(std::move(error));
}

// Rows are stepped over and dropped, so a statement that returns some still runs to its end.
Status Statement::run() {
  for (;;) {
    KIV_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  // sqlite3_reset repeats the error of a failed last step. step() has already reset after its own
  // failures, so these are not reported a second time here.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

Status Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
// column_kind casts SQLite's type code straight to ColumnKind, so the numbers must agree; a
// difference stops the build.
static_assert(static_cast<int>(ColumnKind::Integer) == SQLITE_INTEGER &&
              static_cast<int>(ColumnKind::Real) == SQLITE_FLOAT &&
              static_cast<int>(ColumnKind::Text) == SQLITE_TEXT &&
              static_cast<int>(ColumnKind::Blob) == SQLITE_BLOB &&
              static_cast<int>(ColumnKind::Null) == SQLITE_NULL);

ColumnKind Statement::column_kind(int column) const {
  return static_cast<ColumnKind>(sqlite3_column_type(stmt_, column));
}
bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The view points into SQLite's memory and is good until the statement is stepped, reset or
// released.
std::optional<std::string_view> Statement::text_cell(int column) const {
  // Through the value SQLite keeps for the cell: one call to the statement rather than one each for
  // its type, text and size.
  sqlite3_value* cell = sqlite3_column_value(stmt_, column);
  if (sqlite3_value_type(cell) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_value_text(cell);
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_value_bytes(cell)));
}

// Gives nothing for the text `7`, where column_int64 would convert it to 7.
std::optional<int64_t> Statement::integer_cell(int column) const {
  sqlite3_value* cell = sqlite3_column_value(stmt_, column);
  if (sqlite3_value_type(cell) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_value_int64(cell);
}
int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::column_text_view(int column) const {
  // The text is fetched before its size: fetching may convert the cell to UTF-8, and the size must
  // count the converted bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(size)};
}

std::string Statement::column_text(int column) const {
  return std::string(column_text_view(column));
}

std::vector<uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for a zero-length blob too, so both it and NULL end as empty;
  // get_blob tells them apart by checking the type first.
  if (data == nullptr || size <= 0) return {};
  auto bytes = static_cast<const uint8_t*>(data);
  return {bytes, bytes + size};
}

std::string_view Statement::column_blob_view(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

Error Statement::column_error(int column, std::string_view problem) const {
  return sqlite_error(fmt::format("column {}: {}", column, problem));
}

Result<void> Statement::expect_type(int column, int type) const {
  // Must come before the type is asked for, as SQLite leaves the result for an index outside the
  // row undefined.
  if (column < 0 || column >= column_count()) return core::fail(column_error(column, "no such column"));
  int actual = sqlite3_column_type(stmt_, column);
  if (actual != type) {
    return core::fail(
        column_error(column, fmt::format("expected {}, found {}", type_name(type), type_name(actual))));
  }
  return {};
}

Result<int64_t> Statement::get_int64(int column) const {
  KIV_TRY(expect_type(column, SQLITE_INTEGER));
  return column_int64(column);
}

Result<uint64_t> Statement::get_uint64(int column) const {
  KIV_TRY_ASSIGN(int64_t value, get_int64(column));
  if (value < 0)
    return core::fail(column_error(column, fmt::format("negative value {} for an unsigned field", value)));
  return static_cast<uint64_t>(value);
}

Result<double> Statement::get_double(int column) const {
  // A whole number may be stored as INTEGER, so 2 reads as 2.0. A bad index skips this branch and
  // is reported by expect_type.
  if (column >= 0 && column < column_count() && sqlite3_column_type(stmt_, column) == SQLITE_INTEGER) {
    return static_cast<double>(column_int64(column));
  }
  KIV_TRY(expect_type(column, SQLITE_FLOAT));
  return column_double(column);
}

Result<bool> Statement::get_bool(int column) const {
  KIV_TRY_ASSIGN(int64_t value, get_int64(column));
  if (value != 0 && value != 1)
    return core::fail(column_error(column, fmt::format("flag value {} is not 0 or 1", value)));
  return value == 1;
}

Result<std::string> Statement::get_text(int column) const {
  KIV_TRY(expect_type(column, SQLITE_TEXT));
  return column_text(column);
}

Result<std::vector<uint8_t>> Statement::get_blob(int column) const {
  KIV_TRY(expect_type(column, SQLITE_BLOB));
  return column_blob(column);
}

Result<std::optional<int64_t>> Statement::get_optional_int64(int column) const {
  // A bad index is not taken for NULL: it falls through to get_int64, which fails with `no such
  // column`. The other optional getters do the same.
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<int64_t>{};
  KIV_TRY_ASSIGN(int64_t value, get_int64(column));
  return std::optional<int64_t>(value);
}

Result<std::optional<uint64_t>> Statement::get_optional_uint64(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<uint64_t>{};
  KIV_TRY_ASSIGN(uint64_t value, get_uint64(column));
  return std::optional<uint64_t>(value);
}

Result<std::optional<std::string>> Statement::get_optional_text(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string value, get_text(column));
  return std::optional<std::string>(std::move(value));
}

namespace {

// Empty when `text` is ULID text, else why not.
std::string_view ulid_problem(std::string_view text) {
  if (text.size() != 26) return "invalid length";
  for (char ch : text) {
    // Case is folded for the check alone; get_ulid returns the text as stored. I, L, O and U are
    // not in the ULID alphabet.
    char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    bool digit = up >= '0' && up <= '9';
    bool letter = up >= 'A' && up <= 'Z' && up != 'I' && up != 'L' && up != 'O' && up != 'U';
    if (!digit && !letter) return "invalid character";
  }
  // 26 characters of 5 bits make 130 bits, two more than a ULID has, so the first may be 7 at
  // most. Letters sort after digits and are refused as well.
  if (text[0] > '7') return "value out of range";
  return {};
}

}  // namespace

Result<std::string> Statement::get_ulid(int column) const {
  KIV_TRY_ASSIGN(std::string text, get_text(column));
  std::string_view problem = ulid_problem(text);
  if (!problem.empty()) return core::fail(column_error(column, fmt::format("invalid ULID: {}", problem)));
  return text;
}

Result<core::Json> Statement::get_json(int column) const {
  KIV_TRY_ASSIGN(std::string text, get_text(column));
  auto parsed = core::json::parse(text);
  // Keeps the parser's message and puts the column's index before it.
  if (!parsed) return core::fail(column_error(column, parsed.error().text));
  return std::move(*parsed);
}

Result<std::optional<std::string>> Statement::get_optional_ulid_text(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string value, get_ulid(column));
  return std::optional<std::string>(std::move(value));
}

}  // namespace kiv::store::sqlite
