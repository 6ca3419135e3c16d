// Starting the two processes of a managed execution with posix_spawn: the
// detached worker and the command it supervises. Both get their three
// standard streams from descriptors the caller names and no other descriptor,
// so neither inherits a lock, a socket or the store (an inherited flock
// descriptor would keep the worker's lock taken after the worker died), nor a
// pipe that our own caller left inheritable. Failures are raw system error numbers: the caller reports
// them by category.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::cli::execution {

struct SpawnRequest {
  std::string program;  // a path, or with `search_path` a name looked up in PATH
  bool search_path = false;
  std::vector<std::string> argv;  // argv[0] first
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<std::filesystem::path> cwd;
  // A session of its own: no terminal, no signal meant for the caller's group.
  bool new_session = false;
};

// The started process's id; it is never waited for here.
std::expected<pid_t, int> spawn(const SpawnRequest& request);

}  // namespace kiv::cli::execution
