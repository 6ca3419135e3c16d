// Where a served project's store lives, and the read-only look-ups that the
// server itself makes there. Tool calls reach the store only through a path
// that this file has accepted: `.kiv/state.db` directly under the project
// root, neither of them a symbolic link.
#pragma once

#include <filesystem>
#include <semaphore>
#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace kiv::mcp::project {

// The Io error of a failed file-system call, worded as the system words it.
core::Error io_failure(const std::error_code& ec);

// The database path: the root joined with ".kiv" and "state.db" (not made
// canonical), once both entries are known to be real and project-local.
core::Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& root);

// The id of the project row whose root is `root`, read through a read-only
// opening of the store at resolve_store_path(root) that takes an intact store
// of an older schema as it is (runtime::open_project_rows_store).
core::Result<std::string> read_project_id(const std::filesystem::path& root);

// Bounds the reads of a store that run at once while up to 64 tool calls run:
// each holds a connection with its page cache, and a scoped read its
// temporary tables, so a read waits here for one of eight permits.
class ReadCopyGate {
 public:
  class Permit {
   public:
    explicit Permit(ReadCopyGate& gate) : gate_(&gate) { gate_->slots_.acquire(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { gate_->slots_.release(); }

   private:
    ReadCopyGate* gate_;
  };

  static constexpr std::ptrdiff_t kCopies = 8;
  Permit enter() { return Permit(*this); }

 private:
  std::counting_semaphore<kCopies> slots_{kCopies};
};

// The gate shared by every read of the process.
ReadCopyGate& read_copy_gate();

}  // namespace kiv::mcp::project
