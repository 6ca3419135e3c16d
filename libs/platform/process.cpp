#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"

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

namespace {

ExitStatus exit_status_of(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

core::Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return core::fail(core::Error::io("no child process to wait for"));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return core::fail(io_error("waitpid", errno));
  pid_ = -1;
  return exit_status_of(status);
}

core::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (pid_ <= 0) return core::fail(core::Error::io("no child process to wait for"));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return core::fail(io_error("waitpid", errno));
  if (rc == 0) return std::optional<ExitStatus>{};
  pid_ = -1;
  return std::optional<ExitStatus>(exit_status_of(status));
}

pid_t ChildProcess::detach() {
  return std::exchange(pid_, -1);
}

namespace {

// The environment of the child: the inherited one less the removed names, then the set ones.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto listed = [&](std::string_view name) {
    if (std::find(options.env_remove.begin(), options.env_remove.end(), name) != options.env_remove.end())
      return true;
    for (const auto& [k, v] : options.env_set)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!listed(name_of(entry))) out.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env_set) out.push_back(k + "=" + v);
  return out;
}

// Descriptors the child gets as 0, 1 and 2; -1 keeps the parent's.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

core::Result<ChildProcess> spawn_with(const std::vector<std::string>& argv, const SpawnOptions& options,
                                      const ChildStdio& stdio) {
  if (argv.empty()) return core::fail(core::Error::invalid_input("process requires a program"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const bool custom_env = !options.env_remove.empty() || !options.env_set.empty();
  std::vector<std::string> env_strings;
  std::vector<char*> env;
  if (custom_env) {
    env_strings = child_environment(options);
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  };
  // A chdir that could not be queued must not start the child in the wrong directory.
  if (options.cwd) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str()); rc != 0) {
      cleanup();
      return core::fail(io_error(options.cwd->native(), rc));
    }
  }
  const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[3] = {stdio.in, stdio.out, stdio.err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] < 0) continue;
    if (const int rc = posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]); rc != 0) {
      cleanup();
      return core::fail(io_error("posix_spawn_file_actions_adddup2", rc));
    }
  }
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), custom_env ? env.data() : environ);
  cleanup();
  if (rc != 0) return core::fail(io_error(argv[0], rc));
  return ChildProcess(pid);
}

core::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(io_error("pipe", errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace

core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return spawn_with(argv, options, {});
}

core::Result<CapturedRun> run_captured(const std::vector<std::string>& argv, SpawnOptions options,
                                       const CaptureLimits& limits) {
  options.own_process_group = true;
  KIV_TRY_ASSIGN(UniqueFd null_in, open_file("/dev/null", O_RDONLY));
  KIV_TRY_ASSIGN(auto out_pipe, make_pipe());
  KIV_TRY_ASSIGN(auto err_pipe, make_pipe());
  KIV_TRY_ASSIGN(ChildProcess child,
                 spawn_with(argv, options, {null_in.get(), out_pipe.second.get(), err_pipe.second.get()}));
  const pid_t group = child.pid();
  out_pipe.second.reset();
  err_pipe.second.reset();
  null_in.reset();

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  UniqueFd* streams[2] = {&out_pipe.first, &err_pipe.first};
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  char buffer[65536];
  bool stop = false;
  while (!stop && (streams[0]->valid() || streams[1]->valid())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]->valid()) continue;
      fds[n] = {streams[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left + 1, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error("poll", errno));
    }
    for (nfds_t k = 0; k < n && !stop; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::read(streams[i]->get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return core::fail(io_error("read", errno));
      }
      if (got == 0) {
        streams[i]->reset();
        continue;
      }
      std::string& sink = *sinks[i];
      const size_t cap = i == 0 ? limits.stdout_cap : limits.stderr_cap;
      const size_t room = cap + 1 > sink.size() ? cap + 1 - sink.size() : 0;
      sink.append(buffer, std::min(room, static_cast<size_t>(got)));
      if (i == 0 && sink.size() > cap) {
        run.stdout_overflow = true;
        stop = true;
      }
    }
  }
  // A child that ran too long or wrote too much ends with everything it started;
  // its group still exists, since the leader has not been reaped yet.
  if (run.timed_out || run.stdout_overflow) ::kill(-group, SIGKILL);
  // Output closed early does not mean the child ended: it still gets only the time left.
  // A child that closed its output is usually ending, so the first looks come quickly.
  useconds_t pause = 50;
  while (!run.timed_out && !run.stdout_overflow) {
    KIV_TRY_ASSIGN(std::optional<ExitStatus> ended, child.try_wait());
    if (ended) {
      run.status = *ended;
      return run;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      ::kill(-group, SIGKILL);
      break;
    }
    ::usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 5000);
  }
  KIV_TRY_ASSIGN(run.status, child.wait());
  return run;
}

}  // namespace kiv::platform
