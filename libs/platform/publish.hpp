// Publishing a finished file under its name: whole or not at all, and, where
// asked, without ever replacing another; and finding the running program's
// own file.
//
// Every small file a writer must never leave half-made under its name (a
// marker, an intent, a receipt, a plan, a manifest) is written first under a
// temporary name in a directory of the same file system, flushed, and only
// then linked or renamed into place. A crash leaves the name as it was, or
// holding every byte; at worst a temporary file stays, which no reader of the
// name ever takes for it, and which the writer's own recovery may remove.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {

// How a finished file takes its name.
enum class Publish {
  NoReplace,  // only while the name is free: Io with EEXIST when it is taken
  Replace,    // over whatever the name holds, in one rename
};

// When a published file reaches stable storage: before the call returns, or
// with the flush of its whole file system that the caller makes later (many
// files, one flush before the file that seals them).
enum class Flush { Now, Later };

// The temporary name a file to be published as `name` is written under by
// default: ".<name>.<ULID>.tmp", hidden, and never taken for `name` itself.
std::string staged_name(std::string_view name);
// Whether `candidate` is a name staged_name gives for `name`.
bool is_staged_name(std::string_view candidate, std::string_view name);

// A file written whole under a temporary name and flushed, waiting to take its
// real name; dropped unpublished, it removes its temporary name.
class StagedFile {
 public:
  StagedFile(UniqueFd staging, std::string temporary, Flush flush)
      : staging_(std::move(staging)), temporary_(std::move(temporary)), flush_(flush) {}
  StagedFile(StagedFile&&) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& temporary_name() const { return temporary_; }

  // Moves the file to `name` below the open `directory` (on the staging
  // directory's file system) as `how` says, then, with Flush::Now, flushes
  // `directory` and the staging directory. Io naming `name` on failure (errno
  // as the call left it, EEXIST for a taken name), the temporary file then
  // removed with the drop; InvalidTransition "staged file was already
  // published" on a second call.
  core::Status publish(int directory, const std::string& name, Publish how);

 private:
  UniqueFd staging_;  // a descriptor of its own for the directory the file was written in
  std::string temporary_;
  Flush flush_;
  bool published_ = false;
};

struct StageOptions {
  std::optional<mode_t> mode;  // the exact permission bits; none: 0666 less the umask
  Flush flush = Flush::Now;
};

// `bytes` in the new file `temporary` below the open `directory` (never over
// an existing entry, never through a link), given `mode` and, with
// Flush::Now, flushed. A failure leaves no temporary file.
core::Result<StagedFile> stage_file_at(int directory, std::string temporary, std::string_view bytes,
                                       const StageOptions& options = {});

// stage_file_at with the content written by `write` on the new file's
// descriptor (a content too large to hold, copied in pieces).
core::Result<StagedFile> stage_file_written_at(int directory, std::string temporary,
                                               const std::function<core::Status(int fd)>& write,
                                               const StageOptions& options = {});

// `bytes` staged under staged_name(name) in `directory` and published there
// as `name`: a crash leaves `name` as it was or holding all of `bytes`.
core::Status publish_file_at(int directory, const std::string& name, std::string_view bytes, Publish how,
                             const StageOptions& options = {});

// Removes every staged_name of each of `names` below `directory`, the files
// of writers stopped before they published, with one look at the directory.
// Only for a caller holding what keeps every other writer of those names out;
// a file of any other name stays.
core::Status remove_staged_files_at(int directory, const std::vector<std::string>& names);

// publish_file_at of the last component of `path` in its directory (opened
// as the path says), Publish::Replace: readers see the old or the new
// content, never a mixture. A failure removes the temporary file.
core::Status atomic_replace(const std::filesystem::path& path, std::string_view bytes);

// publish_file_at, Publish::NoReplace, of the last component of `path` in its
// directory: a new file that never takes the place of an existing entry and
// is never seen in part. Io naming `path`, with errno as the failing call left it.
core::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes everything written to the file system that holds `directory`
// (syncfs): one flush for many new files instead of one each. Io on failure.
core::Status flush_file_system(const std::filesystem::path& directory);

// The canonical path of the running executable (the kernel's own link to it). Io on failure.
core::Result<std::filesystem::path> running_executable_path();

}  // namespace kiv::platform
