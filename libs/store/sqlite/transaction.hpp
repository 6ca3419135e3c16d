// A transaction guard: BEGIN on creation, ROLLBACK in the destructor unless
// commit() succeeded. A failed COMMIT leaves the transaction open, so the
// guard still rolls it back. On a connection that holds a read (a read
// snapshot) the transaction is a savepoint inside that read: it sees the
// read's one state, and its end leaves the read open.
#pragma once

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sqlite {

enum class TransactionMode { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  static core::Result<Transaction> begin(Connection& connection, TransactionMode mode);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  core::Status commit();
  // Rolls back now; the guard then does nothing more. Never fails: a
  // transaction SQLite already ended counts as rolled back.
  void rollback() noexcept;

  bool active() const { return connection_ != nullptr; }
  Connection& connection() const { return *connection_; }

 private:
  explicit Transaction(Connection& connection, bool in_held_read = false)
      : connection_(&connection), in_held_read_(in_held_read) {}
  Connection* connection_ = nullptr;  // null once committed or rolled back
  bool in_held_read_ = false;
};

}  // namespace kiv::store::sqlite
