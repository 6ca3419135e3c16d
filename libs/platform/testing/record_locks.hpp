// The POSIX record locks this process holds on a file, as /proc/locks lists
// them: for tests that check that a call left the process's locks in place
// (closing any descriptor of a file releases them all).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::platform::testing {

struct RecordLock {
  bool write = false;
  uint64_t start = 0;
  std::optional<uint64_t> end;  // none: to the end of the file
  bool operator==(const RecordLock&) const = default;
};

// The POSIX locks of this process on the file `path` names (its inode), in the order listed; none when
// the file is missing.
inline std::vector<RecordLock> record_locks_held_on(const std::filesystem::path& path) {
  std::vector<RecordLock> held;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return held;
  const std::string pid = std::to_string(::getpid());
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: POSIX  ADVISORY  READ 123 fe:00:4567 1073741826 1073742335"; a waiter's line has "->" after the
    // number.
    std::istringstream fields(line);
    std::string number, kind, advisory, type, owner, file, start, end;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;
    fields >> advisory >> type >> owner >> file >> start >> end;
    if (kind != "POSIX" || owner != pid) continue;
    const size_t inode_at = file.rfind(':');
    if (inode_at == std::string::npos || file.substr(inode_at + 1) != std::to_string(st.st_ino)) continue;
    held.push_back({.write = type == "WRITE",
                    .start = std::stoull(start),
                    .end = end == "EOF" ? std::nullopt : std::optional<uint64_t>(std::stoull(end))});
  }
  return held;
}

}  // namespace kiv::platform::testing
