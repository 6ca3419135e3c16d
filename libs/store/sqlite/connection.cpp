#include "store/sqlite/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "store/sqlite/error.hpp"
#include "store/sqlite/internal/statement_cache.hpp"

namespace kiv::store::sqlite {

using core::Result;
using core::Status;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<internal::StatementCache>()) {
  sqlite3_extended_result_codes(db_, 1);
  // No store connection ever reaches another database file: SQL taken from a
  // store (saved definitions) must not be able to open one.
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
}

Connection::~Connection() {
  close();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      held_read_(std::move(other.held_read_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    held_read_ = std::move(other.held_read_);
  }
  return *this;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    core::Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return core::fail(std::move(error));
  }
  return Connection(db);
}

Connection Connection::adopt(sqlite3* db) {
  return Connection(db);
}

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  if (cache_) cache_->finalize_all();
  cache_.reset();
  // A statement still lent out keeps SQLite's connection alive past this point.
  if (held_read_) sqlite3_set_authorizer(db_, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  held_read_.reset();
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; scripts are constants, so copying is cheap.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (sqlite3_stmt* idle = cache_->take(key)) return Statement(idle, cache_, std::move(key));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
  if (stmt == nullptr) return core::fail(sqlite_error("statement text is empty"));
  return Statement(stmt, cache_, std::move(key));
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
  if (stmt == nullptr) return core::fail(sqlite_error("statement text is empty"));
  return Statement(stmt, nullptr, {});
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}
int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}
namespace {

// Runs one constant statement from the connection's cache to its end, its rows ignored.
Status run_cached(Connection& connection, std::string_view sql) {
  KIV_TRY_ASSIGN(Statement statement, connection.prepare(sql));
  while (true) {
    KIV_TRY_ASSIGN(bool row, statement.step());
    if (!row) return {};
  }
}

// Refuses, at prepare, every action that would change the main database;
// temporary tables stay writable.
int refuse_main_writes(void* state, int action, const char* /*object*/, const char* /*detail*/,
                       const char* database, const char* /*trigger*/) {
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
      break;
    default:
      return SQLITE_OK;
  }
  if (database == nullptr || std::string_view(database) != "main") return SQLITE_OK;
  ++*static_cast<uint64_t*>(state);
  return SQLITE_DENY;
}

}  // namespace

Status Connection::hold_read() {
  if (read_held()) return {};
  if (!autocommit()) return core::fail(sqlite_error("a held read cannot begin inside a transaction"));
  // Prepared once per connection: a kept connection holds a read for every call it serves.
  KIV_TRY(run_cached(*this, "BEGIN DEFERRED"));
  // BEGIN takes nothing yet; the first read takes the snapshot.
  if (auto first = run_cached(*this, "SELECT 1 FROM sqlite_schema LIMIT 1"); !first) {
    (void)exec("ROLLBACK");
    return first;
  }
  if (held_read_) {
    // Held again after end_read: the refusal stays installed, so the cached
    // statements are not prepared again.
    held_read_->refused_writes = 0;
    held_read_->active = true;
    return {};
  }
  held_read_ = std::make_unique<HeldRead>();
  // Setting it makes every statement prepared before prepare again, under it.
  sqlite3_set_authorizer(db_, refuse_main_writes, &held_read_->refused_writes);
  return {};
}

Status Connection::end_read() {
  if (!read_held()) return {};
  held_read_->active = false;
  if (!autocommit()) KIV_TRY(run_cached(*this, "ROLLBACK"));
  return {};
}

uint64_t Connection::refused_writes() const {
  return held_read_ ? held_read_->refused_writes : 0;
}

int Connection::extended_error_code() const {
  return sqlite3_extended_errcode(db_);
}
Result<Connection::ValuePrefix> Connection::read_value_prefix(const std::string& table,
                                                              const std::string& column, int64_t rowid,
                                                              size_t limit) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    core::Error failure = sqlite_error(db_, rc);
    sqlite3_blob_close(blob);
    return core::fail(std::move(failure));
  }
  ValuePrefix prefix;
  prefix.size = static_cast<size_t>(sqlite3_blob_bytes(blob));
  prefix.bytes.resize(std::min(prefix.size, limit));
  rc = prefix.bytes.empty()
           ? SQLITE_OK
           : sqlite3_blob_read(blob, prefix.bytes.data(), static_cast<int>(prefix.bytes.size()), 0);
  if (rc != SQLITE_OK) {
    core::Error failure = sqlite_error(db_, rc);
    sqlite3_blob_close(blob);
    return core::fail(std::move(failure));
  }
  sqlite3_blob_close(blob);
  return prefix;
}

core::Error Connection::error(int rc) const {
  return sqlite_error(db_, rc);
}
core::Error Connection::no_row_error() {
  return sqlite_error("query returned no row where one is required");
}

}  // namespace kiv::store::sqlite
