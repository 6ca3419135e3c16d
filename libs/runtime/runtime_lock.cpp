/*
 * Takes an exclusive lock for a key by opening a file in a folder under the project's runtime root
 * and calling `flock` on it. The returned `RuntimeLock` owns the open descriptor, which is what
 * holds the lock.
 */
#include "runtime/runtime_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/hash.hpp"
#include "platform/system_error.hpp"
#include "runtime/project_root.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime {
namespace {

core::Error storage_error(std::string_view what, int err) {
  return core::Error::storage(std::string(what) + ": " + platform::system_error_text(err));
}

}  // namespace

// Hashing gives any key, even one with slashes, a valid name of fixed length: 64 hex digits plus
// ".lock" make 69 characters.
std::string runtime_lock_file_name(std::string_view key) {
  return core::hash::sha256_hex(key) + ".lock";
}

core::Result<RuntimeLock> acquire_runtime_lock(std::string_view project, std::string_view folder,
                                               std::string_view key) {
  KIV_TRY_ASSIGN(const std::filesystem::path runtime, resolve_project_root(project, RootMode::Read));
  const std::filesystem::path directory = runtime / std::string(folder);
  // One level only: `.kiv` itself is never made here. A regular file in the
  // way passes this step and fails the exact open below.
  if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
    return core::fail(storage_error("creating runtime lock directory", errno));
  KIV_TRY_ASSIGN(const platform::UniqueFd opened, source::access::open_exact_directory(directory));
  const std::string name = runtime_lock_file_name(key);
  // Creates the file or, if it already exists, opens it. Both opens refuse a symbolic link as the
  // last step and resolve the name inside the directory opened above.
  int fd = ::openat(opened.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    fd = ::openat(opened.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return core::fail(storage_error("opening runtime lock", errno));
  platform::UniqueFd file(fd);
  int rc = 0;
  do {
    // Blocks until the current holder lets go; a signal that interrupts the wait just starts it
    // again.
    rc = ::flock(file.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::fail(storage_error("acquiring runtime lock", errno));
  return RuntimeLock(std::move(file));
}

}  // namespace kiv::runtime
