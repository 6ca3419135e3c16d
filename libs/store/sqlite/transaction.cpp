#include "store/sqlite/transaction.hpp"

#include <utility>

#include "store/sqlite/write_batch.hpp"

namespace kiv::store::sqlite {

core::Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  // Inside a write batch the transaction is a savepoint of the batch's own.
  KIV_TRY_ASSIGN(detail::BatchRole role, detail::join_batch(connection, mode != TransactionMode::Deferred));
  if (role == detail::BatchRole::Step) return Transaction(connection);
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
  KIV_TRY(connection_->exec(detail::in_open_batch(*connection_) ? "RELEASE kiv_batch_step" : "COMMIT"));
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || !connection->is_open()) return;
  if (detail::in_open_batch(*connection)) {
    if (!connection->autocommit())
      (void)connection->exec("ROLLBACK TO kiv_batch_step; RELEASE kiv_batch_step");
    detail::note_step_rollback(*connection);
    return;
  }
  if (connection->autocommit()) return;
  (void)connection->exec("ROLLBACK");
}

}  // namespace kiv::store::sqlite
