#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.hpp"

extern char** environ;

namespace kiv::platform {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

core::Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return core::fail(core::Error::io("no child process to wait for"));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return core::fail(io_error("waitpid", errno));
  pid_ = -1;
  ExitStatus out;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

pid_t ChildProcess::detach() {
  return std::exchange(pid_, -1);
}

core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return core::fail(core::Error::invalid_input("process requires a program"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A chdir that could not be queued must not start the child in the wrong directory.
  if (options.cwd) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str()); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return core::fail(io_error(options.cwd->native(), rc));
    }
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::fail(io_error(argv[0], rc));
  return ChildProcess(pid);
}

}  // namespace kiv::platform
