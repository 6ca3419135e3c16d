/*
 * Takes snapshots of paths with lstat and later takes them again to tell whether anything changed.
 * Code that reads a file can ask current_read_witness for the thread's witness, which a
 * WitnessScope has set, and record into it; still_as_seen then compares the kept sights with fresh
 * ones.
 */
#include "platform/read_witness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace kiv::platform {
namespace {

thread_local ReadWitness* current = nullptr;

int64_t nanoseconds(const struct timespec& at) {
  return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

}  // namespace

FileSight sight_of(const std::filesystem::path& path, bool whole) {
  FileSight sight{.path = path.native(), .whole = whole};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // The other fields stay zero, so two sights of a path missing for the same reason compare
    // equal.
    sight.error = errno;
    return sight;
  }
  sight.device = st.st_dev;
  sight.inode = st.st_ino;
  sight.mode = st.st_mode;
  if (whole) {
    sight.size = static_cast<uint64_t>(st.st_size);
    sight.mtime_ns = nanoseconds(st.st_mtim);
    sight.ctime_ns = nanoseconds(st.st_ctim);
  }
  return sight;
}

void ReadWitness::add(FileSight sight) {
  // A path seen twice in one computation counts once, as first seen: a change between is seen later.
  const bool known = std::ranges::any_of(
      files_, [&](const FileSight& f) { return f.path == sight.path && f.whole == sight.whole; });
  if (!known) files_.push_back(std::move(sight));
}

void ReadWitness::saw_file(const std::filesystem::path& file, const std::filesystem::path& base) {
  add(sight_of(file));
  if (base.empty()) return;
  const std::filesystem::path under = file.lexically_relative(base);
  if (under.empty() || *under.begin() == "..") return;
  std::filesystem::path directory = file.parent_path();
  // Runs once per directory below base: for /b/x/y/f under /b, `under` is x/y/f, and /b/x/y and
  // then /b/x are recorded, /b itself not.
  for (auto part = std::next(under.begin()); part != under.end(); ++part) {
    add(sight_of(directory, false));
    directory = directory.parent_path();
  }
}

void ReadWitness::saw_directory(const std::filesystem::path& directory) {
  add(sight_of(directory, false));
}

void ReadWitness::holds_until(int64_t time) {
  if (time <= since_) return;
  if (!until_ || time < *until_) until_ = time;
}

bool still_as_seen(const std::vector<FileSight>& seen) {
  return std::ranges::all_of(seen, [](const FileSight& f) { return sight_of(f.path, f.whole) == f; });
}

ReadWitness* current_read_witness() {
  return current;
}

// Scopes on a thread must end in the reverse order of their making, or a destructor puts back the
// wrong witness; the witness must outlive its scope.
WitnessScope::WitnessScope(ReadWitness& witness) : previous_(current) {
  current = &witness;
}

WitnessScope::~WitnessScope() {
  current = previous_;
}

}  // namespace kiv::platform
