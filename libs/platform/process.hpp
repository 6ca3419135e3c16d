// Starting a child program from an argument vector, without a shell.
//
// The child inherits only descriptors 0-2 as far as this library is concerned:
// every descriptor the system opens itself is close-on-exec.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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
  // Gives up ownership: the child runs on and is no longer killed on drop.
  pid_t detach();

 private:
  pid_t pid_ = -1;
};

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
};

// Starts argv[0] (looked up in PATH when it has no slash) with the arguments as given.
core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv,
                                         const SpawnOptions& options = {});

}  // namespace kiv::platform
