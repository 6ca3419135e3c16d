/*
 * Picks how a transaction starts and ends from the state of its connection: a savepoint in a held
 * read, a savepoint in a write batch, or a plain BEGIN. The held-read case is remembered in the
 * guard, while the batch case is looked up again when the guard ends. A null connection pointer
 * marks a finished guard, so commit, rollback and the destructor end it at most once.
 */
#include "store/sqlite/transaction.hpp"

#include <string_view>
#include <utility>

#include "store/sqlite/write_batch.hpp"

namespace kiv::store::sqlite {

namespace {

constexpr std::string_view kReadStep = "SAVEPOINT kiv_read_step";

}  // namespace

core::Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  if (connection.read_held()) {
    // A savepoint outside any transaction would begin one of its own, with a
    // newer state: a read whose snapshot ended must not go on unnoticed.
    if (connection.autocommit())
      return core::fail(core::Error::storage("the read snapshot ended before the read did; retry the read"));
    KIV_TRY(connection.exec(kReadStep));
    return Transaction(connection, true);
  }
  // Inside a write batch the transaction is a savepoint of the batch's own.
  KIV_TRY_ASSIGN(detail::BatchRole role, detail::join_batch(connection, mode != TransactionMode::Deferred));
  // join_batch has already set the savepoint here, so no BEGIN follows; SQLite refuses a BEGIN
  // inside a transaction.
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
    : connection_(std::exchange(other.connection_, nullptr)), in_held_read_(other.in_held_read_) {}

core::Status Transaction::commit() {
  if (connection_ == nullptr) return core::fail(core::Error::storage("transaction is no longer active"));
  if (in_held_read_) {
    KIV_TRY(connection_->exec("RELEASE kiv_read_step"));
    connection_ = nullptr;
    return {};
  }
  // On failure the pointer stays set, so the destructor still rolls back.
  KIV_TRY(connection_->exec(detail::in_open_batch(*connection_) ? "RELEASE kiv_batch_step" : "COMMIT"));
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || !connection->is_open()) return;
  if (in_held_read_) {
    // ROLLBACK TO undoes the work but keeps the savepoint on SQLite's stack; RELEASE then removes
    // it.
    if (!connection->autocommit()) (void)connection->exec("ROLLBACK TO kiv_read_step; RELEASE kiv_read_step");
    return;
  }
  if (detail::in_open_batch(*connection)) {
    if (!connection->autocommit())
      (void)connection->exec("ROLLBACK TO kiv_batch_step; RELEASE kiv_batch_step");
    // Must follow the rollback attempt: autocommit then tells whether the outer transaction
    // survived.
    detail::note_step_rollback(*connection);
    return;
  }
  if (connection->autocommit()) return;
  (void)connection->exec("ROLLBACK");
}

}  // namespace kiv::store::sqlite
