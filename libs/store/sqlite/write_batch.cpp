/*
 * Keeps one state record per armed connection in a thread-local map, which the batch object and
 * the transaction guards both reach through the connection's handle. A write step or
 * lock_write_batch opens the outer transaction, and steps then nest in it as savepoints. Flushing
 * commits it but leaves the record, so the next write step opens a new one; ending the batch
 * removes the record.
 */
#include "store/sqlite/write_batch.hpp"

#include <map>
#include <utility>

namespace kiv::store::sqlite {
namespace {

struct BatchState {
  bool open = false;  // the outer transaction is running
  bool lost = false;  // SQLite rolled the outer transaction back under a failing step
  std::chrono::steady_clock::time_point opened;
};

// Batches by connection handle (stable when a Connection object moves); a
// batch lives on the one thread that owns its connection.
thread_local std::map<const sqlite3*, BatchState> t_batches;

BatchState* state_of(const Connection& connection) {
  auto found = t_batches.find(connection.raw());
  return found == t_batches.end() ? nullptr : &found->second;
}

constexpr std::string_view kStep = "SAVEPOINT kiv_batch_step";

}  // namespace

core::Result<WriteBatch> WriteBatch::begin(Connection& connection) {
  if (!connection.is_open())
    return core::fail(core::Error::storage("write batch requires an open connection"));
  if (!connection.autocommit())
    return core::fail(core::Error::storage("write batch cannot begin inside a transaction"));
  // emplace leaves an existing record untouched and returns false, so a second begin cannot reset
  // a running batch.
  if (!t_batches.emplace(connection.raw(), BatchState{}).second)
    return core::fail(core::Error::storage("connection already has a write batch"));
  return WriteBatch(connection);
}

WriteBatch::WriteBatch(WriteBatch&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

WriteBatch::~WriteBatch() {
  end();
}

void WriteBatch::end() noexcept {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return;
  BatchState* state = state_of(*connection);
  // The autocommit check skips the COMMIT when SQLite has already ended the outer transaction.
  if (state && state->open && connection->is_open() && !connection->autocommit()) {
    if (!connection->exec("COMMIT")) (void)connection->exec("ROLLBACK");
  }
  t_batches.erase(connection->raw());
}

core::Status WriteBatch::flush() {
  if (connection_ == nullptr) return core::fail(core::Error::storage("write batch is no longer active"));
  BatchState* state = state_of(*connection_);
  if (state == nullptr) return core::fail(core::Error::storage("write batch is no longer active"));
  if (state->lost) {
    // Cleared so that one loss is reported once and later flushes can succeed.
    state->lost = false;
    return core::fail(
        core::Error::storage("write batch was rolled back; its writes since the last flush are lost"));
  }
  if (!state->open) return {};
  // Cleared before the outcome is known: whether the commit works or not, the next write step must
  // begin a new outer transaction.
  state->open = false;
  // Catches an outer transaction that ended without a step's rollback noting it.
  if (connection_->autocommit())
    return core::fail(
        core::Error::storage("write batch was rolled back; its writes since the last flush are lost"));
  if (auto committed = connection_->exec("COMMIT"); !committed) {
    (void)connection_->exec("ROLLBACK");
    return committed;
  }
  return {};
}

core::Status WriteBatch::flush_if_due(std::chrono::milliseconds after) {
  if (connection_ == nullptr) return core::fail(core::Error::storage("write batch is no longer active"));
  const BatchState* state = state_of(*connection_);
  // With the default of 100 ms, a batch opened 40 ms ago returns here and one opened 100 ms ago is
  // flushed. A batch that is not open goes on to flush(), which reports a pending loss.
  if (state && state->open && std::chrono::steady_clock::now() - state->opened < after) return {};
  return flush();
}

namespace {

core::Status open_outer(Connection& connection, BatchState& state) {
  // Makes repeated calls harmless and keeps the first opening time, from which flush_if_due
  // measures.
  if (state.open) return {};
  KIV_TRY(connection.exec("BEGIN IMMEDIATE"));
  state.open = true;
  state.opened = std::chrono::steady_clock::now();
  return {};
}

}  // namespace

core::Status lock_write_batch(Connection& connection) {
  BatchState* state = state_of(connection);
  if (state == nullptr) return {};
  return open_outer(connection, *state);
}

namespace detail {

core::Result<BatchRole> join_batch(Connection& connection, bool writes) {
  BatchState* state = state_of(connection);
  if (state == nullptr) return BatchRole::None;
  // A deferred transaction does not open the batch, but once the batch is open it must join as a
  // savepoint, since a nested BEGIN would fail.
  if (!state->open && !writes) return BatchRole::None;
  KIV_TRY(open_outer(connection, *state));
  // Set only after the outer transaction is open; a savepoint outside one would start its own
  // transaction, and its RELEASE would commit.
  KIV_TRY(connection.exec(kStep));
  return BatchRole::Step;
}

bool in_open_batch(const Connection& connection) {
  const BatchState* state = state_of(connection);
  return state && state->open;
}

void note_step_rollback(Connection& connection) {
  BatchState* state = state_of(connection);
  // Autocommit while the record still says open means the outer transaction is gone, along with
  // the steps already released into it. The loss is kept for flush() to report, because the
  // rollback itself returns no error.
  if (state && state->open && connection.autocommit()) {
    state->open = false;
    state->lost = true;
  }
}

}  // namespace detail
}  // namespace kiv::store::sqlite
