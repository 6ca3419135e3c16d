// Many write transactions reaching the disk in one commit.
//
// Every write transaction of the store commits on its own, and with
// synchronous=FULL each commit waits for the disk: a run that projects
// thousands of sources pays thousands of flushes. While a WriteBatch is open
// on a connection, the first write transaction begun there (Immediate or
// Exclusive) opens one outer transaction, and it and every later one run as
// savepoints inside it: each still commits or rolls back on its own terms
// (a rolled-back step leaves nothing, a committed one stays), but their work
// reaches the disk together when the batch flushes. Deferred transactions
// outside an open batch are left as they are, so a batch that never writes
// never takes the write lock.
//
// The outer transaction holds the database's write lock, so the owner
// flushes often (flush_if_due) to let other writers in. Only a caller that
// owns the connection for the batch's length opens one, on one thread.
#pragma once

#include <chrono>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sqlite {

class WriteBatch {
 public:
  // Arms the connection; nothing is written or locked yet. A connection takes one batch at a time.
  static core::Result<WriteBatch> begin(Connection& connection);

  // A batch dropped without a flush still commits what its steps committed
  // (each of them was finished); a failure to do so rolls it back.
  ~WriteBatch();
  WriteBatch(WriteBatch&& other) noexcept;
  WriteBatch& operator=(WriteBatch&&) = delete;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Commits the outer transaction, if one is open. A failed commit, or an
  // outer transaction SQLite rolled back under a failing step, is a Storage
  // error: the steps since the last flush are then lost.
  core::Status flush();
  // flush() once the outer transaction has been open for `after` or longer.
  core::Status flush_if_due(std::chrono::milliseconds after = std::chrono::milliseconds(100));

 private:
  explicit WriteBatch(Connection& connection) : connection_(&connection) {}
  void end() noexcept;

  Connection* connection_ = nullptr;
};

// Opens the outer transaction of the connection's batch now, if one is armed
// and not yet open, waiting for the write lock as a write transaction would.
// A step that must read what its write depends on takes the lock first, so no
// other writer changes it in between; without a batch this does nothing.
core::Status lock_write_batch(Connection& connection);

namespace detail {

// For the transaction guard: how a transaction begun on the connection runs.
enum class BatchRole { None, Step };
// Called by Transaction::begin for an Immediate/Exclusive (`writes`) or
// Deferred transaction; opens the batch's outer transaction when needed.
core::Result<BatchRole> join_batch(Connection& connection, bool writes);
// Whether the connection's batch is open, so a guard ends a savepoint.
bool in_open_batch(const Connection& connection);
// A step rolled back: records whether SQLite also dropped the outer transaction.
void note_step_rollback(Connection& connection);

}  // namespace detail

}  // namespace kiv::store::sqlite
