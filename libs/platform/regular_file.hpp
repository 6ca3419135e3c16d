// The one way a file that a user, a command line or a configuration names is
// read: a regular file, judged on what was opened (so nothing can be swapped in
// between a check and the read), opened non-blocking (so a FIFO cannot hold the
// open), and never more than a limit, checked on the open file's size and
// again on what arrives (so a device without end such as /dev/zero, or a file
// that grows while it is read, is refused rather than filling memory). A
// directory, a device, a FIFO or a socket is no regular file; a link loop fails
// the open (ELOOP). Each caller words its own refusals from the reason.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::platform {

// Whether a link in the path's last component is followed or refused (the open fails with ELOOP).
enum class FinalLink : uint8_t { Followed, Refused };

// Why a file was not read.
struct FileReadRefusal {
  enum class Reason : uint8_t {
    Unopened,    // open(2) failed: `error` says why (ENOENT, EACCES, ELOOP for a link or a link loop, ...)
    NotRegular,  // a directory, a device, a FIFO, a socket
    TooLarge,    // `size` bytes, past the limit: the open file's size, or what a read counted
    Unread,      // fstat(2) or read(2) failed: `error` says why
  };
  Reason reason;
  int error = 0;
  uint64_t size = 0;
};

template <class T>
using FileRead = std::expected<T, FileReadRefusal>;

// The file's bytes, at most `limit` of them.
FileRead<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit,
                                        FinalLink link = FinalLink::Followed);
// The same on a descriptor the caller opened (exactly, or below a directory); the descriptor stays open.
FileRead<std::string> read_regular_descriptor(int fd, uint64_t limit);

// A refusal in plain words, for callers without words of their own: Io "<shown>: <system error>" for a
// failed open or read; InvalidInput "<shown> is not a regular file" and "<shown> exceeds <limit> bytes
// (<size> bytes)".
core::Error file_read_error(std::string_view shown, const FileReadRefusal& refusal, uint64_t limit);

}  // namespace kiv::platform
