/*
 * Starts child processes and makes sure they are killed and reaped when their owner is dropped.
 * Both run_captured and PipedChild start through spawn_with, put the child in a process group of
 * its own and signal that group when time runs out. run_captured collects both output streams to
 * their end in one call, while PipedChild keeps the child open for a dialogue, with fill as the
 * one place that reads its output. A ChildProcess holds a positive pid only while the child is
 * unreaped, and the group kills depend on that, since an unreaped leader keeps its number from
 * being reused.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

// SIGKILL cannot be caught, so the wait that follows does not depend on the child's cooperation. A
// reaped, detached or moved-from object holds -1 and does nothing here.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`, the outer one stores its pid here and hands the old pid
    // to `dropped`, whose destructor kills and reaps the old child at the end of this block.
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
  // The check also protects waitpid, for which -1 means any child of this process and 0 any child
  // in its group.
  if (pid_ <= 0) return core::fail(core::Error::io("no child process to wait for"));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return core::fail(io_error("waitpid", errno));
  // Once reaped, the number may go to an unrelated process, so it must be forgotten before the
  // destructor could signal it. A failed waitpid leaves it in place.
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
  // Zero means that the child still runs; pid_ stays, so the caller can ask again.
  if (rc == 0) return std::optional<ExitStatus>{};
  pid_ = -1;
  return std::optional<ExitStatus>(exit_status_of(status));
}

// The destructor no longer kills or reaps the child after this; reaping it falls to whoever takes
// the returned pid.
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
    // A name that is about to be set is dropped from the inherited entries too; otherwise the
    // child would get two entries for it, and which one wins would depend on the program.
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
  // These pointers borrow the strings of `argv`, which outlive the spawn call; the cast is there
  // because the interface takes char* and not const char*.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const bool custom_env = !options.env_remove.empty() || !options.env_set.empty();
  std::vector<std::string> env_strings;
  std::vector<char*> env;
  if (custom_env) {
    env_strings = child_environment(options);
    // The pointers go into `env_strings`, so that vector must not change from here until the spawn
    // is done. Short strings keep their bytes inside the string object, and moving one would leave
    // its pointer dangling.
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The returns below release both objects through this; a new early return has to call it as
  // well.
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
    // The copy made by dup2 does not carry close-on-exec, so the child keeps 0, 1 and 2 while the
    // original descriptors close at exec.
    if (const int rc = posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]); rc != 0) {
      cleanup();
      return core::fail(io_error("posix_spawn_file_actions_adddup2", rc));
    }
  }
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own pid, which is why kill with the
    // negated pid reaches the child and its descendants that stay in the group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, and looks the program up in
  // PATH when its name has no slash.
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), custom_env ? env.data() : environ);
  cleanup();
  if (rc != 0) return core::fail(io_error(argv[0], rc));
  return ChildProcess(pid);
}

// The first descriptor is the reading end, the second the writing end. Both are close-on-exec, so
// a child gets an end only through the dup2 actions.
core::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(io_error("pipe", errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace

core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return spawn_with(argv, options, {});
}

// Works in two phases under one deadline: read both streams until they close or a limit is hit,
// then wait for the child to end. Running out of time and too much standard output are reported as
// flags in the result, not as errors.
core::Result<CapturedRun> run_captured(const std::vector<std::string>& argv, SpawnOptions options,
                                       const CaptureLimits& limits) {
  // Set whatever the caller asked for: without a group of its own, the kill of -group below would
  // not reach what the child started.
  options.own_process_group = true;
  KIV_TRY_ASSIGN(UniqueFd null_in, open_file("/dev/null", O_RDONLY));
  KIV_TRY_ASSIGN(auto out_pipe, make_pipe());
  KIV_TRY_ASSIGN(auto err_pipe, make_pipe());
  KIV_TRY_ASSIGN(ChildProcess child,
                 spawn_with(argv, options, {null_in.get(), out_pipe.second.get(), err_pipe.second.get()}));
  const pid_t group = child.pid();
  // The parent must drop its copies of the writing ends, or the pipes would never report end of
  // file and the loop would run until the deadline.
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
    // The milliseconds were rounded down, so one is added: with 0.4 ms left poll waits 1 ms
    // instead of spinning at 0. The limit of 1000 keeps the value within an int, and the loop
    // checks the deadline again after each wait.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left + 1, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error("poll", errno));
    }
    for (nfds_t k = 0; k < n && !stop; ++k) {
      // Any event leads to a read, a hang-up too, since that read returns the remaining bytes or
      // the end of file.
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
      // One byte more than the cap is kept, to tell a full stream from an overflow. With a cap of
      // 10, 8 bytes held and 5 arriving, room is 3, the sink grows to 11 and the overflow shows.
      // Output of exactly 10 bytes passes.
      const size_t room = cap + 1 > sink.size() ? cap + 1 - sink.size() : 0;
      sink.append(buffer, std::min(room, static_cast<size_t>(got)));
      // Only standard output stops the run. Standard error beyond its limit is still read but
      // thrown away, so that the child does not block on a full pipe.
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
    // The pause doubles from 50 microseconds through 100 and 200 up to 5000, so a quick end is
    // seen at once and a slow one costs few wake-ups.
    pause = std::min<useconds_t>(pause * 2, 5000);
  }
  // Reached only after the group was sent SIGKILL, so this blocking wait is for a child that is
  // already being ended.
  KIV_TRY_ASSIGN(run.status, child.wait());
  return run;
}

// The group is signalled before the members are destroyed, because child_ then reaps the leader
// and the group number can no longer be relied on.
PipedChild::~PipedChild() {
  input_.reset();
  kill_group();
}

// The old child's group has to be killed before child_ is replaced, since kill_group reads the pid
// from it. consumed_ is an offset into buffered_, so the two move together and the source goes
// back to 0.
PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    input_.reset();
    kill_group();
    child_ = std::move(other.child_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
    buffered_ = std::move(other.buffered_);
    consumed_ = std::exchange(other.consumed_, 0);
    stderr_ = std::move(other.stderr_);
    stderr_cap_ = other.stderr_cap_;
    timed_out_ = other.timed_out_;
  }
  return *this;
}

// The check on the pid is needed: negating -1 would signal process 1, and 0 would signal the
// caller's own group.
void PipedChild::kill_group() {
  // The group exists while its leader is unreaped; the child's own drop reaps it.
  if (child_.pid() > 0) ::kill(-child_.pid(), SIGKILL);
}

core::Result<PipedChild> PipedChild::start(const std::vector<std::string>& argv, SpawnOptions options,
                                           size_t stderr_cap) {
  options.own_process_group = true;
  // Input goes through a socket so that writing to a child that has gone away
  // is an error (MSG_NOSIGNAL) and never a SIGPIPE for the whole program.
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    return core::fail(io_error("socketpair", errno));
  UniqueFd ours(sockets[0]);
  UniqueFd theirs(sockets[1]);
  ::shutdown(ours.get(), SHUT_RD);
  ::shutdown(theirs.get(), SHUT_WR);
  KIV_TRY_ASSIGN(auto out_pipe, make_pipe());
  KIV_TRY_ASSIGN(auto err_pipe, make_pipe());
  KIV_TRY_ASSIGN(ChildProcess child,
                 spawn_with(argv, options, {theirs.get(), out_pipe.second.get(), err_pipe.second.get()}));
  // When this function returns, the local `theirs` and the two writing ends close. After that only
  // the child's side holds them, so its exit shows up as end of file on the output and as an error
  // on the input.
  PipedChild piped;
  piped.child_ = std::move(child);
  piped.input_ = std::move(ours);
  piped.output_ = std::move(out_pipe.first);
  piped.errors_ = std::move(err_pipe.first);
  piped.stderr_cap_ = stderr_cap;
  return piped;
}

// Always returns a failure, so a KIV_TRY around it always leaves the caller. The flag stays set,
// and later calls of fill, or of write_all with bytes to send, fail without touching the killed
// child.
core::Status PipedChild::timeout_failure() {
  timed_out_ = true;
  kill_group();
  return core::fail(core::Error::io("child process timed out"));
}

namespace {

// Gives poll a wait between 0 and 1000 ms, rounded up: 0.3 ms left becomes 1, 5 s becomes 1000,
// and a deadline 10 ms past becomes 0. Callers loop and check the deadline themselves, so a
// shorter wait does no harm.
int poll_wait_ms(PipedChild::Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
}

}  // namespace

// Appends the next piece of the child's output to buffered_: true when at least one byte arrived,
// false once the output has ended. Standard error is drained along the way, because a child
// blocked on a full error pipe would stop producing output. The readers call this only when the
// buffer cannot answer them.
core::Result<bool> PipedChild::fill(Deadline deadline) {
  char chunk[65536];
  for (;;) {
    if (!output_.valid()) return false;
    if (timed_out_) return core::fail(core::Error::io("child process timed out"));
    if (std::chrono::steady_clock::now() >= deadline) {
      KIV_TRY(timeout_failure());
    }
    // poll skips a negative descriptor and reports no events for it, so a closed error stream
    // needs no separate case.
    pollfd fds[2] = {{output_.get(), POLLIN, 0}, {errors_.valid() ? errors_.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_wait_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error("poll", errno));
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(errors_.get(), chunk, sizeof chunk);
      // End of file or a real error closes only the error stream; reading the output goes on.
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        errors_.reset();
      } else if (got > 0 && stderr_.size() < stderr_cap_) {
        stderr_.append(chunk, std::min(static_cast<size_t>(got), stderr_cap_ - stderr_.size()));
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return core::fail(io_error("read", errno));
      }
      if (got == 0) {
        output_.reset();
        return false;
      }
      // Used bytes are cut off only once they make up half of the buffer, so the bytes moved never
      // outnumber those dropped: with 600 of 1000 used, 400 move and consumed_ becomes 0. Callers
      // must not keep an absolute position across a call of fill.
      if (consumed_ > 0 && consumed_ * 2 >= buffered_.size()) {
        buffered_.erase(0, consumed_);
        consumed_ = 0;
      }
      buffered_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }
}

core::Status PipedChild::write_all(std::string_view bytes, Deadline deadline) {
  if (!input_.valid()) return core::fail(core::Error::io("child process input is closed"));
  while (!bytes.empty()) {
    if (timed_out_) return core::fail(core::Error::io("child process timed out"));
    // The socket itself is blocking; MSG_DONTWAIT makes this one send return EAGAIN when the
    // buffer is full, so that the wait happens in poll, where the deadline counts.
    const ssize_t sent = ::send(input_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::fail(io_error("child process input", errno));
    if (std::chrono::steady_clock::now() >= deadline) return timeout_failure();
    pollfd fd{input_.get(), POLLOUT, 0};
    if (::poll(&fd, 1, poll_wait_ms(deadline)) < 0 && errno != EINTR)
      return core::fail(io_error("poll", errno));
  }
  return {};
}

// Returns the next line without its newline, which does not count towards `max`. With max 4,
// "abcd" and a newline pass, while "abcde" fails at once without waiting for the newline. On
// failure the bytes stay in the buffer.
core::Result<std::string> PipedChild::read_line(Deadline deadline, size_t max) {
  size_t searched = consumed_;
  for (;;) {
    const size_t nl = buffered_.find('\n', searched);
    if (nl != std::string::npos && nl - consumed_ <= max) {
      std::string line = buffered_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return line;
    }
    if (buffered_.size() - consumed_ > max)
      return core::fail(core::Error::io("child process line exceeds its limit"));
    // Kept relative to consumed_, because fill may move the data. With consumed_ 600 of 1000 the
    // offset is 400; after the cut consumed_ is 0 and the search resumes at 400, so old bytes are
    // not scanned twice.
    const size_t offset = buffered_.size() - consumed_;
    KIV_TRY_ASSIGN(bool more, fill(deadline));
    if (!more) return core::fail(core::Error::io("child process output ended"));
    searched = consumed_ + offset;
  }
}

core::Result<std::string> PipedChild::read_exact(size_t n, Deadline deadline) {
  // Space for the whole block is taken up front, so a large one does not make the buffer grow step
  // by step.
  if (buffered_.size() - consumed_ < n) buffered_.reserve(consumed_ + n);
  while (buffered_.size() - consumed_ < n) {
    KIV_TRY_ASSIGN(bool more, fill(deadline));
    if (!more) return core::fail(core::Error::io("child process output ended"));
  }
  std::string out = buffered_.substr(consumed_, n);
  consumed_ += n;
  return out;
}

// Closing the input tells the child that no more is coming. Its output is closed too, so whatever
// must still be read has to be read before this call; a child that goes on writing gets SIGPIPE or
// an error.
core::Result<ExitStatus> PipedChild::finish(Deadline deadline) {
  input_.reset();
  output_.reset();
  errors_.reset();
  useconds_t pause = 50;
  for (;;) {
    KIV_TRY_ASSIGN(std::optional<ExitStatus> ended, child_.try_wait());
    if (ended) return *ended;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The group is killed here but the leader is not reaped; child_ does that when this object
      // is dropped.
      KIV_TRY(timeout_failure());
    }
    ::usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 5000);
  }
}

}  // namespace kiv::platform
