/*
 * Takes the lock beside a store's database in one of two ways: shared with a bounded wait, or
 * exclusive in a single attempt. Both open the file through one helper, so they agree on its path,
 * and both move the descriptor into an OperationRunsLock that keeps the hold for as long as it
 * lives.
 */
#include "store/mcp/operation_runs.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/system_error.hpp"

namespace kiv::store::mcp {
namespace {

constexpr std::string_view kNotRegular = "MCP request lock must be a regular file";

core::Result<platform::UniqueFd> open_runs_lock(const std::filesystem::path& database) {
  std::filesystem::path path = database;
  // Appends to the file name itself, where `/=` would name a child: "state.db" gives
  // "state.db-mcp-requests.lock".
  path += std::string(kOperationRunsLockSuffix);
  return platform::open_lock_file(path, kNotRegular);
}

}  // namespace

core::Result<OperationRunsLock> hold_operation_run(const std::filesystem::path& database,
                                                   OperationRunsTiming timing) {
  KIV_TRY_ASSIGN(platform::UniqueFd fd, open_runs_lock(database));
  if (!platform::lock_file_within(fd.get(), platform::LockKind::Shared, timing.retry_interval,
                                  timing.give_up_after)) {
    // EWOULDBLOCK means only that the wait ran out; other errno values are real I/O failures.
    if (errno != EWOULDBLOCK) return core::fail(platform::io_error({}, errno));
    return core::fail(core::Error::mutation_conflict(
        "an MCP request recovery holds the request lock; retry the identified write"));
  }
  return OperationRunsLock(std::move(fd));
}

core::Result<std::optional<OperationRunsLock>> claim_idle_operation_runs(
    const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(platform::UniqueFd fd, open_runs_lock(database));
  if (!platform::try_lock_file(fd.get(), platform::LockKind::Exclusive)) {
    if (errno != EWOULDBLOCK) return core::fail(platform::io_error({}, errno));
    // Busy is a successful answer with nothing in it, so callers test the Result first and the
    // optional second.
    return std::optional<OperationRunsLock>{};
  }
  return std::optional<OperationRunsLock>(OperationRunsLock(std::move(fd)));
}

}  // namespace kiv::store::mcp
