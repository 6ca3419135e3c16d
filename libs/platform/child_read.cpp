#include "platform/child_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/process.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {
namespace {

// The child says how it ended by its exit status alone, so that it writes nothing but the file's bytes:
// 0 once every byte was sent; the error of the open below kNotRegular; kNotRegular for what is no
// regular file; kNotRegular plus the error of a read that failed. An error past what a status holds
// (none that an open or a read of a file gives) is told as EIO.
constexpr int kNotRegular = 128;

int status_error(int error) {
  return error > 0 && error < kNotRegular ? error : EIO;
}

// The child's side. It was forked from a process that may run other threads, so it makes system calls
// only (no allocation, no lock) and ends with _exit.
[[noreturn]] void read_as_child(int directory, const char* name, int out) {
  const int fd = ::openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ::_exit(status_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) ::_exit(kNotRegular + status_error(errno));
  if (!S_ISREG(st.st_mode)) ::_exit(kNotRegular);
  // Opened non-blocking against a FIFO; a regular file reads the same either way.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool sent_any = false;
  for (;;) {
    const ssize_t n = ::sendfile(out, fd, nullptr, size_t{1} << 20);
    if (n > 0) {
      sent_any = true;
      continue;
    }
    if (n == 0) ::_exit(0);
    if (errno == EINTR) continue;
    if (sent_any || (errno != EINVAL && errno != ENOSYS)) ::_exit(kNotRegular + status_error(errno));
    break;  // a file system that cannot send a file: read and write it instead
  }
  static char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(kNotRegular + status_error(errno));
    if (n == 0) ::_exit(0);
    for (ssize_t done = 0; done < n;) {
      const ssize_t wrote = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) ::_exit(kNotRegular + status_error(errno));
      done += wrote;
    }
  }
}

}  // namespace

core::Result<std::optional<FileReadRefusal>> read_file_in_child(
    int directory, const std::string& name, const std::function<core::Status(std::string_view)>& piece) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return core::fail(io_error("pipe", errno));
  UniqueFd in(ends[0]);
  UniqueFd out(ends[1]);
  const char* file = name.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) return core::fail(io_error("fork", errno));
  if (pid == 0) {
    // Without the read end, the child's sends fail once this process stops reading.
    ::close(ends[0]);
    read_as_child(directory, file, ends[1]);
  }
  ChildProcess child(pid);  // killed and reaped on every early way out
  out.reset();

  std::string buffer(size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(io_error("read from a child process", errno));
    if (n == 0) break;
    KIV_TRY(piece(std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
  KIV_TRY_ASSIGN(const ExitStatus status, child.wait());
  if (!status.exit_code)
    return core::fail(core::Error::io(fmt::format(
        "a file read by a child process: the child was ended by signal {}", status.signal.value_or(0))));
  using Reason = FileReadRefusal::Reason;
  const int code = *status.exit_code;
  if (code == 0) return std::optional<FileReadRefusal>{};
  if (code < kNotRegular)
    return std::optional<FileReadRefusal>(FileReadRefusal{.reason = Reason::Unopened, .error = code});
  if (code == kNotRegular)
    return std::optional<FileReadRefusal>(FileReadRefusal{.reason = Reason::NotRegular});
  return std::optional<FileReadRefusal>(
      FileReadRefusal{.reason = Reason::Unread, .error = code - kNotRegular});
}

core::Result<FileRead<std::string>> read_regular_file_in_child(int directory, const std::string& name,
                                                               uint64_t limit) {
  using Reason = FileReadRefusal::Reason;
  // A file already past the limit is refused by its size, as an open one is, and no child is run.
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > limit)
    return FileRead<std::string>(std::unexpect, FileReadRefusal{.reason = Reason::TooLarge,
                                                                .size = static_cast<uint64_t>(st.st_size)});
  // One byte past the limit shows a file too large; the child is then ended.
  const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  bool over = false;
  auto read = read_file_in_child(directory, name, [&](std::string_view piece) -> core::Status {
    bytes.append(piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), most - bytes.size()))));
    if (bytes.size() <= limit) return {};
    over = true;
    return core::fail(core::Error::invalid_input("past the limit"));
  });
  if (over)
    return FileRead<std::string>(std::unexpect,
                                 FileReadRefusal{.reason = Reason::TooLarge, .size = bytes.size()});
  if (!read) return core::fail(std::move(read.error()));
  if (*read) return FileRead<std::string>(std::unexpect, **read);
  return FileRead<std::string>(std::move(bytes));
}

core::Result<FileRead<std::string>> read_regular_file_in_child(const std::filesystem::path& path,
                                                               uint64_t limit, FinalLink link) {
  const auto unopened = [](int error) {
    return FileRead<std::string>(
        std::unexpect, FileReadRefusal{.reason = FileReadRefusal::Reason::Unopened, .error = error});
  };
  std::filesystem::path file = path;
  if (link == FinalLink::Followed) {
    // The child never follows a final link: it is given the file the path leads to.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return unopened(errno);
    file = resolved.get();
  }
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return unopened(errno);
  const UniqueFd directory(folder);
  return read_regular_file_in_child(directory.get(), file.filename().string(), limit);
}

}  // namespace kiv::platform
