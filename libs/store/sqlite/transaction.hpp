// A transaction guard: BEGIN on creation, ROLLBACK in the destructor unless
// commit() succeeded. A failed COMMIT leaves the transaction open, so the
// guard still rolls it back.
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
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;  // null once committed or rolled back
};

}  // namespace kiv::store::sqlite
