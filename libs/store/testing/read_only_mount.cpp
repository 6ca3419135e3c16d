/*
 * Forks a child that makes the folder read-only in its own mount namespace, runs the body there
 * and sends the returned text back through a pipe. The parent reads to end of file, then reaps the
 * child and turns its exit status into the result. One reserved status means that no mount could
 * be made.
 */
#include "store/testing/read_only_mount.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace kiv::store::testing {
namespace {

bool write_proc(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// Makes `folder` read-only for this process alone; false when the system refuses.
bool mount_read_only(const std::filesystem::path& folder) {
  // Both ids are read before unshare, because in a new user namespace without a map they read as
  // the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel refuses an unprivileged gid_map write until setgroups is denied.
    if (!write_proc("/proc/self/setgroups", "deny")) return false;
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
    if (!write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
  }
  // Private first, so that nothing done here reaches the test's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  // The plain bind call does not apply MS_RDONLY, so the folder is first bound onto itself and
  // that bind is then remounted read-only.
  return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

constexpr int kUnavailable = 3;

}  // namespace

std::optional<std::string> on_read_only_mount(const std::filesystem::path& folder,
                                              const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    if (!mount_read_only(folder)) ::_exit(kUnavailable);
    const std::string text = body();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Drained before waitpid: a text larger than the pipe's buffer would otherwise leave child and
  // parent waiting on each other.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return std::nullopt;
  // A body that crashed or failed fails the comparison its caller makes, never skips it.
  if (WIFSIGNALED(status))
    text += "\n(killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  else if (WEXITSTATUS(status) != 0)
    text += "\n(exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
  return text;
}

}  // namespace kiv::store::testing
