// One open project store: its SQLite connection and, for a store opened on
// its file, the runtime lease taken for it.
//
// The handle is owned by the command or tool call that opened it and is
// passed by reference to every store operation; one thread at a time uses
// it. Closing it closes the connection first and only then releases the
// lease, so an offline restore waiting for the lease never meets an open
// connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "store/opening/runtime_lease.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::opening {

// The identified MCP tool operation a run belongs to: the events its writes
// append for `project_id` carry `operation_id` as "mcp_operation_id".
struct McpOperationContext {
  std::string project_id;
  std::string operation_id;
};

// Takes back the connection of a read in place as its handle closes, to
// serve a later read of the same store (kept_reads.hpp).
class ReadKeeper {
 public:
  virtual ~ReadKeeper() = default;
  // Ends the connection's read before it returns, or closes the connection.
  virtual void take_back(sqlite::Connection connection) noexcept = 0;
};

struct StoreHandle {
  // Declared before `connection` so that destruction closes the connection first.
  std::optional<RuntimeLease> lease;
  sqlite::Connection connection;
  // Set by the run of an identified write on the handle it opened, so that the
  // write discipline puts the operation on every event the run appends.
  std::optional<McpOperationContext> mcp_operation;
  // A private copy on disk that no one else reads (snapshot_onto_disk): what a
  // preview writes there reaches no project's store, as in a copy in memory.
  bool private_copy = false;
  // Set on a read in place whose connection may serve a later read: closing
  // the handle gives the connection back to it (its read ended) before the
  // lease is released.
  std::shared_ptr<ReadKeeper> keeper;

  StoreHandle() = default;
  explicit StoreHandle(sqlite::Connection c, std::optional<RuntimeLease> l = std::nullopt)
      : lease(std::move(l)), connection(std::move(c)) {}
  StoreHandle(StoreHandle&&) noexcept = default;
  StoreHandle& operator=(StoreHandle&& other) noexcept {
    if (this != &other) {
      close();
      connection = std::move(other.connection);
      lease = std::move(other.lease);
      mcp_operation = std::move(other.mcp_operation);
      private_copy = other.private_copy;
      keeper = std::move(other.keeper);
    }
    return *this;
  }
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  ~StoreHandle() { close(); }

  // The handle's writes belong to `operation` from here on; none: they stay untagged.
  void join_operation(const McpOperationContext* operation) {
    if (operation) mcp_operation = *operation;
  }

  // Closes the connection (or gives it back, its read ended), then releases
  // the lease. Safe to call twice.
  void close() noexcept {
    if (std::shared_ptr<ReadKeeper> taker = std::move(keeper); taker && connection.is_open())
      taker->take_back(std::move(connection));
    connection.close();
    lease.reset();
  }
};

}  // namespace kiv::store::opening
