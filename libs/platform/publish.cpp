/*
 * Writes a file under a temporary name, then renames it to its real one, so that readers of that
 * name never meet half-written content. The stage functions produce a StagedFile that owns the
 * temporary name; publish gives it away, and the destructor removes it if that never happened. The
 * path-based calls open the parent directory and go through publish_file_at. Flush::Later skips
 * the syncs here and leaves them to a later flush_file_system call.
 */
#include "platform/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace kiv::platform {
namespace {

constexpr std::string_view kStagedSuffix = ".tmp";

}  // namespace

std::string staged_name(std::string_view name) {
  return "." + std::string(name) + "." + core::ulid::generate_now() + std::string(kStagedSuffix);
}

// For the name "plan" the head is 6, so a 36-character candidate leaves 36 - 6 - 4 = 26 characters
// to be checked as a ULID. That check also keeps a file staged for "plan.old" from matching
// "plan", since "old." would precede the ULID.
bool is_staged_name(std::string_view candidate, std::string_view name) {
  const size_t head = name.size() + 2;  // the leading dot and the one after the name
  // The length test comes first: it keeps the indexing in range and the subtraction below from
  // wrapping around.
  if (candidate.size() <= head + kStagedSuffix.size() || candidate[0] != '.' ||
      candidate.substr(1, name.size()) != name || candidate[head - 1] != '.' ||
      !candidate.ends_with(kStagedSuffix))
    return false;
  return core::ulid::is_valid(candidate.substr(head, candidate.size() - head - kStagedSuffix.size()));
}

// The defaulted move copies published_ as false, so the descriptor test is what stops a moved-from
// object from removing a file that now belongs to another.
StagedFile::~StagedFile() {
  if (published_ || !staging_.valid()) return;
  // Callers tell failures apart by errno after the drop; the removal must not change it.
  const int err = errno;
  (void)remove_file_at(staging_.get(), temporary_);
  errno = err;
}

core::Status StagedFile::publish(int directory, const std::string& name, Publish how) {
  if (published_) return core::fail(core::Error::invalid_transition("staged file was already published"));
  if (how == Publish::Replace) {
    // A rename within one file system is atomic; between two file systems it fails with EXDEV.
    if (::renameat(staging_.get(), temporary_.c_str(), directory, name.c_str()) != 0)
      return core::fail(io_error_keeping_errno(name, errno));
  } else {
    KIV_TRY(rename_no_replace_at(staging_.get(), temporary_, directory, name));
  }
  // Set before the flushes: the temporary name is already gone, so the destructor has nothing to
  // remove even when a flush below fails.
  published_ = true;
  if (flush_ == Flush::Later) return {};
  KIV_TRY(fsync_fd(directory));
  // Device and inode together identify a directory whichever descriptor refers to it. For
  // publish_file_at both are the same directory, and one flush is enough.
  struct stat staged {
  }, target{};
  // A file staged in another directory leaves that directory changed too.
  if (::fstat(staging_.get(), &staged) == 0 && ::fstat(directory, &target) == 0 &&
      (staged.st_dev != target.st_dev || staged.st_ino != target.st_ino))
    KIV_TRY(fsync_fd(staging_.get()));
  return {};
}

core::Result<StagedFile> stage_file_at(int directory, std::string temporary, std::string_view bytes,
                                       const StageOptions& options) {
  return stage_file_written_at(
      directory, std::move(temporary), [&](int fd) { return write_all(fd, bytes); }, options);
}

core::Result<StagedFile> stage_file_written_at(int directory, std::string temporary,
                                               const std::function<core::Status(int fd)>& write,
                                               const StageOptions& options) {
  // The duplicate lets the staged file outlive the caller's descriptor, which may be closed before
  // publishing.
  const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return core::fail(io_error(temporary, errno));
  UniqueFd staging(copy);
  // Creation must succeed before a StagedFile exists; otherwise a name clash would make its
  // destructor delete somebody else's file.
  KIV_TRY_ASSIGN(UniqueFd file, create_file_at(staging.get(), temporary));
  // From here the staging owns the temporary name, so a failure below removes it.
  StagedFile staged(std::move(staging), std::move(temporary), options.flush);
  // Permissions are set before any content is written, and early enough for the flush below to
  // cover them too.
  if (options.mode) KIV_TRY(set_file_mode(file.get(), *options.mode));
  KIV_TRY(write(file.get()));
  // The content must be on disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  if (options.flush == Flush::Now) KIV_TRY(fsync_fd(file.get()));
  return staged;
}

core::Status publish_file_at(int directory, const std::string& name, std::string_view bytes, Publish how,
                             const StageOptions& options) {
  KIV_TRY_ASSIGN(StagedFile staged, stage_file_at(directory, staged_name(name), bytes, options));
  return staged.publish(directory, name, how);
}

core::Status remove_staged_files_at(int directory, const std::vector<std::string>& names) {
  // The names are collected up front, so removing entries does not disturb the listing. With an
  // empty `names` nothing matches and nothing is flushed.
  KIV_TRY_ASSIGN(std::vector<std::string> entries, entry_names_at(directory));
  bool removed = false;
  for (const std::string& entry : entries) {
    const bool staged = std::any_of(names.begin(), names.end(),
                                    [&](const std::string& name) { return is_staged_name(entry, name); });
    if (!staged) continue;
    KIV_TRY(remove_file_at(directory, entry));
    removed = true;
  }
  if (removed) KIV_TRY(fsync_fd(directory));
  return {};
}

core::Status atomic_replace(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  KIV_TRY_ASSIGN(UniqueFd directory, open_file(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY));
  return publish_file_at(directory.get(), path.filename().string(), bytes, Publish::Replace);
}

core::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  KIV_TRY_ASSIGN(UniqueFd directory, open_file(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY));
  // The inner error names only the last component, so it is rebuilt with the full path. This
  // relies on errno surviving the drop of the staged file inside publish_file_at.
  if (auto published = publish_file_at(directory.get(), path.filename().string(), bytes, Publish::NoReplace);
      !published)
    return core::fail(io_error_keeping_errno(path.native(), errno));
  return {};
}

core::Status flush_file_system(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(io_error(directory.native(), errno));
  const int flushed = ::syncfs(fd);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (flushed != 0) return core::fail(io_error(directory.native(), err));
  return {};
}

core::Result<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return core::fail(io_error("/proc/self/exe", ec.value()));
  return path;
}

}  // namespace kiv::platform
