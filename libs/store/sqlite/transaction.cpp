#include "store/sqlite/transaction.hpp"

#include <utility>

namespace kiv::store::sqlite {

core::Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  const char* sql = "BEGIN DEFERRED";
  if (mode == TransactionMode::Immediate) sql = "BEGIN IMMEDIATE";
  if (mode == TransactionMode::Exclusive) sql = "BEGIN EXCLUSIVE";
  KIV_TRY(connection.exec(sql));
  return Transaction(connection);
}

Transaction::~Transaction() {
  rollback();
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

core::Status Transaction::commit() {
  if (connection_ == nullptr) return core::fail(core::Error::storage("transaction is no longer active"));
  KIV_TRY(connection_->exec("COMMIT"));
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || !connection->is_open() || connection->autocommit()) return;
  (void)connection->exec("ROLLBACK");
}

}  // namespace kiv::store::sqlite
