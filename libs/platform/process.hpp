// Starting a child program from an argument vector, without a shell.
//
// The child inherits only descriptors 0-2 as far as this library is concerned:
// every descriptor the system opens itself is close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kiv::platform {

struct ExitStatus {
  std::optional<int> exit_code;  // set when the child exited normally
  std::optional<int> signal;     // set when a signal ended it
  bool success() const { return exit_code && *exit_code == 0; }
};

// A started child. Dropping one that was neither waited for nor detached kills
// and reaps it, so no child outlives its owner by accident.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end and reaps it.
  core::Result<ExitStatus> wait();
  // Reaps the child when it has ended; nullopt while it still runs.
  core::Result<std::optional<ExitStatus>> try_wait();
  // Gives up ownership: the child runs on and is no longer killed on drop.
  pid_t detach();

 private:
  pid_t pid_ = -1;
};

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  // Variables removed from the inherited environment, then variables set in it.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  // The child leads a process group of its own, so that it can be ended together
  // with everything it started.
  bool own_process_group = false;
};

// Starts argv[0] (looked up in PATH when it has no slash) with the arguments as given.
core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv,
                                         const SpawnOptions& options = {});

// Limits of a run whose output is captured.
struct CaptureLimits {
  // Standard output beyond this many bytes ends the run: the child's process group
  // is killed and the result says so; what was read (cap + 1 bytes) is kept.
  size_t stdout_cap = size_t{1} << 20;
  // Standard error beyond this is read and dropped.
  size_t stderr_cap = size_t{64} << 10;
  // Past this the child's process group is killed.
  std::chrono::milliseconds timeout{30000};
};

struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_overflow = false;
  bool timed_out = false;
};

// Runs a program to its end in a process group of its own with empty standard
// input (it reads end of input at once) and both output streams captured. A
// child that outlives the timeout or writes more than the cap is killed with its
// whole process group; nothing it started is left running. Failing to start is Io.
core::Result<CapturedRun> run_captured(const std::vector<std::string>& argv, SpawnOptions options,
                                       const CaptureLimits& limits = {});

}  // namespace kiv::platform
