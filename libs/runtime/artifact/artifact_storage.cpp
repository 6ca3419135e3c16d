/*
 * Opens the storage directory one level at a time and creates self-removing files in it. Each
 * level is opened relative to the descriptor of the one above, starting from the project root. A
 * file created here is unlinked by its destructor unless keep() was called, so the directory
 * descriptor must stay open longer than the file object.
 */
#include "runtime/artifact/artifact_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::artifact {
namespace {

core::Error not_real_directory() {
  return core::Error::rule_violation("artifact storage must use real directories");
}

// The child directory `name`, made first when nothing is there. A directory
// made here is flushed into its parent, so a stored file and the row naming
// it cannot outlive a crash that loses the directory itself.
core::Result<platform::UniqueFd> child_directory(const platform::UniqueFd& parent, const std::string& name,
                                                 const std::filesystem::path& label) {
  // Creating first needs no separate existence check; EEXIST goes on to the open below, which
  // judges what is there.
  const bool made = ::mkdirat(parent.get(), name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST)
    return core::fail(platform::io_error(source::access::path_label(label), errno));
  auto opened = source::access::open_child_directory(parent.get(), name);
  if (!opened) {
    // ELOOP stands for a symbolic link at that name, ENOTDIR for something such as a plain file.
    if (opened.error() == ELOOP || opened.error() == ENOTDIR) return core::fail(not_real_directory());
    return core::fail(platform::io_error(source::access::path_label(label), opened.error()));
  }
  if (made) KIV_TRY(platform::fsync_fd(parent.get()));
  return std::move(*opened);
}

}  // namespace

core::Result<platform::UniqueFd> open_artifact_directory(const std::filesystem::path& project_root) {
  KIV_TRY_ASSIGN(const platform::UniqueFd root, source::access::open_exact_directory(project_root));
  KIV_TRY_ASSIGN(const platform::UniqueFd kiv, child_directory(root, ".kiv", project_root / ".kiv"));
  return child_directory(kiv, "artifacts", project_root / ".kiv" / "artifacts");
}

// Only the directory's descriptor number is copied; the caller's UniqueFd still owns it.
ArtifactFile::ArtifactFile(const platform::UniqueFd& directory, std::string name, platform::UniqueFd file)
    : directory_(directory.get()), name_(std::move(name)), file_(std::move(file)) {}

// The moved-from object counts as kept; otherwise its destructor would unlink the file the new one
// holds.
ArtifactFile::ArtifactFile(ArtifactFile&& other) noexcept
    : directory_(other.directory_),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      kept_(std::exchange(other.kept_, true)) {}

ArtifactFile::~ArtifactFile() {
  if (kept_) return;
  file_ = platform::UniqueFd();
  (void)::unlinkat(directory_, name_.c_str(), 0);
}

core::Result<ArtifactFile> create_artifact_file(const platform::UniqueFd& directory, std::string_view name) {
  const std::string file_name(name);
  // O_EXCL fails with EEXIST on a taken name, so a stored file is never overwritten.
  const int fd = ::openat(directory.get(), file_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(platform::io_error(".kiv/artifacts/" + file_name, errno));
  return ArtifactFile(directory, file_name, platform::UniqueFd(fd));
}

}  // namespace kiv::runtime::artifact
