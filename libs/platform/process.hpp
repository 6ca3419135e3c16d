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
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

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

// A child kept running with its standard input and output connected to us, for
// a request/answer conversation (one `git cat-file --batch-command` serving
// many reads). It leads a process group of its own; dropping it closes its
// input and kills the whole group, then reaps the child, so nothing it started
// outlives the owner. Every read and write waits at most until the deadline it
// is given; a child that is too slow is killed and the call fails with a
// timeout. Its standard error is drained into a capped buffer so it can never
// block on a full error stream.
class PipedChild {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  PipedChild() = default;
  ~PipedChild();
  PipedChild(PipedChild&& other) noexcept = default;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Starts the child in a process group of its own. Failing to start is Io.
  static core::Result<PipedChild> start(const std::vector<std::string>& argv, SpawnOptions options,
                                        size_t stderr_cap = size_t{64} << 10);

  pid_t pid() const { return child_.pid(); }
  bool timed_out() const { return timed_out_; }
  // Standard error read so far (at most the cap).
  const std::string& stderr_bytes() const { return stderr_; }

  // Writes all of `bytes` to the child's standard input. A child that has
  // closed its input is an Io error, never a signal.
  core::Status write_all(std::string_view bytes, Deadline deadline);
  // Reads through the next "\n" (dropped from the result). More than `max`
  // bytes without one, or the end of output first, is an Io error.
  core::Result<std::string> read_line(Deadline deadline, size_t max);
  // Reads exactly `n` bytes.
  core::Result<std::string> read_exact(size_t n, Deadline deadline);
  // Closes the child's input and waits for it to end (at most until the deadline).
  core::Result<ExitStatus> finish(Deadline deadline);

 private:
  // Waits until the output has bytes buffered or ends; false at its end.
  core::Result<bool> fill(Deadline deadline);
  core::Status timeout_failure();
  void kill_group();

  ChildProcess child_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
  std::string buffered_;  // read from the output, not yet handed out
  size_t consumed_ = 0;   // handed-out prefix of buffered_
  std::string stderr_;
  size_t stderr_cap_ = 0;
  bool timed_out_ = false;
};

}  // namespace kiv::platform
