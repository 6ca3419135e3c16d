/*
 * Opens a path, checks by fstat that it is a regular file within the limit, and reads it whole
 * into a string. read_regular_file only opens and closes; read_regular_descriptor does the checks
 * and the reading, so both entrances refuse alike. A refusal carries a reason that file_read_error
 * turns into an error with a message.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {
namespace {

std::unexpected<FileReadRefusal> refused(FileReadRefusal::Reason reason, int error = 0, uint64_t size = 0) {
  return std::unexpected(FileReadRefusal{.reason = reason, .error = error, .size = size});
}

}  // namespace

// Reads from the descriptor's current offset and moves it, so a descriptor already read from gives
// only the rest.
FileRead<std::string> read_regular_descriptor(int fd, uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(FileReadRefusal::Reason::Unread, errno);
  if (!S_ISREG(st.st_mode)) return refused(FileReadRefusal::Reason::NotRegular);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return refused(FileReadRefusal::Reason::TooLarge, 0, size);
  // One byte past the limit shows a file that grew after fstat. The buffer is filled by the reads alone,
  // never zeroed first: files read so may be large.
  const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  // One byte more than the size lets an unchanged file reach its end in the first round: for 10
  // bytes, 11 are asked for, 10 arrive and the next read returns 0.
  uint64_t want = std::min<uint64_t>(size + 1, most);
  size_t got = 0;
  int failure = 0;
  for (;;) {
    bool at_end = false;
    // Growing keeps the bytes already read, and returning got cuts the string to what has arrived.
    bytes.resize_and_overwrite(static_cast<size_t>(want), [&](char* data, size_t room) {
      while (got < room) {
        const ssize_t n = ::read(fd, data + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = errno;
        if (n <= 0) {
          at_end = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return got;
    });
    if (failure != 0) return refused(FileReadRefusal::Reason::Unread, failure);
    if (at_end || got >= most) break;
    // Only a file with more bytes than fstat told gets here. With limit 64 and a size of 10, the
    // rounds go up to 11, 22, 44 and 65.
    want = std::min<uint64_t>(most, want * 2);
  }
  if (got > limit) return refused(FileReadRefusal::Reason::TooLarge, 0, got);
  return bytes;
}

FileRead<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, FinalLink link) {
  // O_NOCTTY keeps a terminal named by the path from becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (link == FinalLink::Refused) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refused(FileReadRefusal::Reason::Unopened, errno);
  const UniqueFd held(fd);
  return read_regular_descriptor(held.get(), limit);
}

core::Error file_read_error(std::string_view shown, const FileReadRefusal& refusal, uint64_t limit) {
  switch (refusal.reason) {
    case FileReadRefusal::Reason::NotRegular:
      return core::Error::invalid_input(fmt::format("{} is not a regular file", shown));
    case FileReadRefusal::Reason::TooLarge:
      return core::Error::invalid_input(
          fmt::format("{} exceeds {} bytes ({} bytes)", shown, limit, refusal.size));
    case FileReadRefusal::Reason::Unopened:
    case FileReadRefusal::Reason::Unread:
      break;
  }
  return io_error(shown, refusal.error);
}

}  // namespace kiv::platform
