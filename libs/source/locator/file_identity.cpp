/*
 * Builds a file's identity from a stat result and tells whether its times are old enough for it to
 * count.
 */
#include "source/locator/file_identity.hpp"

#include <chrono>

namespace kiv::source::locator {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  // The cast comes first so that the product is 64-bit.
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
  return {.device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<uint64_t>(st.st_size),
          .modified_ns = nanoseconds(st.st_mtim),
          .changed_ns = nanoseconds(st.st_ctim)};
}

bool identity_settled(const FileIdentity& identity, int64_t now_ns) {
  // The bound is inclusive: at 10 s, times up to 7 s pass, and a time in the future fails.
  return identity.modified_ns <= now_ns - kSettledAfterNs && identity.changed_ns <= now_ns - kSettledAfterNs;
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kiv::source::locator
