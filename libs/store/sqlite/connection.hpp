// One SQLite connection, owned: closed (with every cached statement finalized)
// when the Connection is destroyed.
//
// Statements come from a per-connection cache keyed by their SQL text, so the
// constant statements of the store are prepared once per connection. SQL text
// is always a constant of the program; values are bound, never spliced in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/sqlite/statement.hpp"

struct sqlite3;

namespace kiv::store::sqlite {

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // sqlite3_open_v2 with `flags` (SQLITE_OPEN_*), always with extended result
  // codes. Nothing else is set: callers apply the store's pragmas themselves.
  // `path` may be ":memory:" or, with SQLITE_OPEN_URI, a file: URI.
  static core::Result<Connection> open(const std::string& path, int flags);

  // Takes ownership of an already open handle (extended result codes are turned on).
  static Connection adopt(sqlite3* db);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Finalizes the cached statements and closes the connection. Statements still
  // lent out are finalized when they are handed back; SQLite closes the
  // connection once the last of them is gone.
  void close() noexcept;

  // Runs a constant script of one or more statements without results.
  core::Status exec(std::string_view sql);

  // A statement from the cache (prepared on first use); handed back when the
  // returned Statement is destroyed.
  core::Result<Statement> prepare(std::string_view sql);
  // A statement prepared outside the cache, finalized when destroyed. For texts
  // run once (migration scripts, one-off pragmas).
  core::Result<Statement> prepare_uncached(std::string_view sql);

  // prepare() plus bind_all(args...).
  template <class... Args>
  core::Result<Statement> query(std::string_view sql, const Args&... args) {
    KIV_TRY_ASSIGN(Statement stmt, prepare(sql));
    KIV_TRY(stmt.bind_all(args...));
    return stmt;
  }

  // Runs a statement to completion; returns the number of rows it changed.
  template <class... Args>
  core::Result<int64_t> execute(std::string_view sql, const Args&... args) {
    KIV_TRY_ASSIGN(Statement stmt, query(sql, args...));
    KIV_TRY(stmt.run());
    return changes();
  }

  // The first column of the first row, or none when there is no row.
  template <class T, class... Args>
  core::Result<std::optional<T>> query_optional_value(std::string_view sql, const Args&... args) {
    KIV_TRY_ASSIGN(Statement stmt, query(sql, args...));
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<T>{};
    KIV_TRY_ASSIGN(T value, stmt.template get<T>(0));
    return std::optional<T>(std::move(value));
  }

  // The first column of the first row; no row is a Storage error.
  template <class T, class... Args>
  core::Result<T> query_value(std::string_view sql, const Args&... args) {
    KIV_TRY_ASSIGN(std::optional<T> value, query_optional_value<T>(sql, args...));
    if (!value) return core::fail(no_row_error());
    return std::move(*value);
  }

  // At most the first `limit` bytes of one stored value, read without loading
  // the rest of it (a long text's later pages stay unread), and the value's
  // whole size in bytes.
  struct ValuePrefix {
    std::string bytes;
    size_t size = 0;
  };
  core::Result<ValuePrefix> read_value_prefix(const std::string& table, const std::string& column,
                                              int64_t rowid, size_t limit);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // True while no explicit transaction is open.
  bool autocommit() const;

  // Opens the read transaction that the connection then keeps until it
  // closes: BEGIN and a first read, which fixes the one state of a
  // write-ahead-log store every later statement sees while writers of other
  // connections go on. Transactions begun on the connection meanwhile run as
  // savepoints inside it, so none of them ends it. From then on a statement
  // that would write the main database is refused as it is prepared, and
  // counted: a caller learns whether work on the read tried to write.
  core::Status hold_read();
  bool read_held() const { return held_read_ != nullptr && held_read_->active; }
  // Ends the held read (its transaction rolled back), so that the idle
  // connection holds no snapshot of the log; writes of the main database stay
  // refused, and the cached statements stay prepared. hold_read begins a new
  // one, with a newer state, its refused writes counted from 0.
  core::Status end_read();
  // Whether a statement from the cache is still lent out.
  bool statements_lent() const { return cache_ != nullptr && cache_.use_count() > 1; }
  // The writes of the main database refused since hold_read.
  uint64_t refused_writes() const;
  // The extended result code of the most recent failing call.
  int extended_error_code() const;
  // The Storage error for the connection's most recent failure `rc`.
  core::Error error(int rc) const;

  // The error for a statement that had to give a row and gave none.
  static core::Error no_row_error();

 private:
  explicit Connection(sqlite3* db);

  struct HeldRead {
    uint64_t refused_writes = 0;
    bool active = true;  // false between end_read and the next hold_read
  };

  sqlite3* db_ = nullptr;
  std::shared_ptr<internal::StatementCache> cache_;
  // Its own allocation, so that SQLite's pointer to it stays valid when the connection moves.
  std::unique_ptr<HeldRead> held_read_;
};

}  // namespace kiv::store::sqlite
