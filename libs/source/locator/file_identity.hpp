// What tells one version of a file from another without reading it: the
// device and inode it lives at, its size, and its modification and change
// times. Any write to a file moves its change time, which nothing but the
// clock sets, so a file whose identity is the one seen when it was last read
// holds the bytes read then, provided that read was not racing a write in the
// same tick of the file system's clock: an identity only counts once its
// times have settled (lie some seconds in the past) when it is taken.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kiv::source::locator {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Coarser than any file system clock a project lives on, with room for a
// file server's clock to run a little ahead of ours.
inline constexpr int64_t kSettledAfterNs = int64_t{3'000'000'000};

FileIdentity file_identity(const struct stat& st);

// Whether both times lie at least kSettledAfterNs before `now_ns` (the wall
// clock, in nanoseconds since the epoch).
bool identity_settled(const FileIdentity& identity, int64_t now_ns);

// The wall clock in nanoseconds since the epoch.
int64_t wall_clock_ns();

}  // namespace kiv::source::locator
