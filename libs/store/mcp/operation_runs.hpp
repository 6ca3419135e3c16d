// The identified MCP tool calls running on one store, as every process sees
// them: a lock file beside the database ("<db>-mcp-requests.lock") that each
// run holds shared from before its started receipt until it has recorded its
// final receipt or given up, and that a recovery takes exclusively, without
// waiting, when it must know that no run is under way anywhere. The operating
// system drops a run's hold when its process ends, however it ends, so a
// started receipt found while the lock is free belongs to a run that is over.
//
// The lock is an flock on a descriptor of its own, opened close-on-exec; its
// content is never used, and it is created on first use and never deleted.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::store::mcp {

inline constexpr std::string_view kOperationRunsLockSuffix = "-mcp-requests.lock";

// A held share of the lock, or the whole of it; dropping it releases it.
class OperationRunsLock {
 public:
  explicit OperationRunsLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  platform::UniqueFd fd_;
};

struct OperationRunsTiming {
  std::chrono::milliseconds retry_interval{10};
  std::chrono::milliseconds give_up_after{5000};
};

// One run's share, waited for while a recovery holds the whole lock.
// MutationConflict when the wait runs out; RuleViolation when the lock path
// is not a regular file; Io otherwise.
core::Result<OperationRunsLock> hold_operation_run(const std::filesystem::path& database,
                                                   OperationRunsTiming timing = {});

// The whole lock when no run holds a share of it now; none otherwise.
core::Result<std::optional<OperationRunsLock>> claim_idle_operation_runs(
    const std::filesystem::path& database);

}  // namespace kiv::store::mcp
