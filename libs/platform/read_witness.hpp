// What a computation judged by beyond the store it read: the files it looked at on disk, as it found
// them, and the time until which its judgements by the clock hold. A computation whose result is kept
// for later calls runs with a witness on its thread, and the reads that go to the disk or the clock
// record into it; with none (a command run once, say) they record nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform {

// A path as lstat found it: missing (the errno) or what it is. A file is told again by its identity,
// size and times (a write changes its ctime, which no caller can set back); a directory on the way to
// one by its identity alone, so that files coming and going beside it do not count.
struct FileSight {
  std::string path;
  bool whole = true;  // false: a directory on the way, told by identity and type alone
  int error = 0;      // lstat's errno, 0 when the path was there
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileSight&) const = default;
};

// `path` as lstat finds it now.
FileSight sight_of(const std::filesystem::path& path, bool whole = true);

class ReadWitness {
 public:
  // A witness of a computation that began at `since` (milliseconds since the epoch): a judgement by the
  // clock that turns at that time or before it holds for as long as the computation's result may.
  explicit ReadWitness(int64_t since = 0) : since_(since) {}

  // `file` as it is now, and each directory on the way to it below `base` (none when `file` is not
  // under `base`).
  void saw_file(const std::filesystem::path& file, const std::filesystem::path& base = {});
  // A directory the computation resolved, told by identity alone.
  void saw_directory(const std::filesystem::path& directory);
  // A judgement by the clock that turns at `time` (milliseconds since the epoch): it holds only before
  // then, when that is after the computation began.
  void holds_until(int64_t time);

  const std::vector<FileSight>& files() const { return files_; }
  std::optional<int64_t> until() const { return until_; }

 private:
  void add(FileSight sight);
  int64_t since_ = 0;
  std::vector<FileSight> files_;
  std::optional<int64_t> until_;
};

// Whether every path of `seen` is still as it was seen.
bool still_as_seen(const std::vector<FileSight>& seen);

// The witness of the computation running on this thread; none outside one.
ReadWitness* current_read_witness();

// Makes a witness the thread's while it lives, the one before it again after.
class WitnessScope {
 public:
  explicit WitnessScope(ReadWitness& witness);
  ~WitnessScope();
  WitnessScope(const WitnessScope&) = delete;
  WitnessScope& operator=(const WitnessScope&) = delete;

 private:
  ReadWitness* previous_;
};

}  // namespace kiv::platform
