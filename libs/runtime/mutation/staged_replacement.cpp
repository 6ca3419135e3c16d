#include "runtime/mutation/staged_replacement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/exact_open.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::mutation {
namespace {

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view id =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  return core::ulid::is_valid(id);
}

// The entry names of an open directory (the descriptor itself stays open).
core::Result<std::vector<std::string>> entry_names(int directory) {
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return core::fail(platform::io_error("opendir", errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return core::fail(platform::io_error("opendir", errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

}  // namespace

StagedReplacement::~StagedReplacement() {
  if (temporary_name_ && parent_.valid()) (void)platform::remove_file_at(parent_.get(), *temporary_name_);
}

core::Status StagedReplacement::install_replacing() {
  if (!temporary_name_)
    return core::fail(core::Error::invalid_transition("source replacement was already installed"));
  KIV_TRY(platform::rename_replacing_at(parent_.get(), *temporary_name_, target_name_));
  temporary_name_.reset();
  return platform::fsync_fd(parent_.get());
}

core::Status StagedReplacement::install_new() {
  if (!temporary_name_) return core::fail(core::Error::invalid_transition("source was already installed"));
  KIV_TRY(platform::rename_no_replace_at(parent_.get(), *temporary_name_, target_name_));
  temporary_name_.reset();
  return platform::fsync_fd(parent_.get());
}

core::Result<StagedReplacement> stage_replacement(const std::filesystem::path& target, std::string_view bytes,
                                                  std::optional<mode_t> mode) {
  if (!target.has_parent_path() || target.parent_path() == target)
    return core::fail(core::Error::invalid_input("source has no parent"));
  if (!target.has_filename()) return core::fail(core::Error::invalid_input("source has no name"));
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
  const std::string temporary =
      std::string(kTemporaryPrefix) + core::ulid::generate_now() + std::string(kTemporarySuffix);
  KIV_TRY_ASSIGN(platform::UniqueFd file, platform::create_file_at(parent.get(), temporary));
  // From here the staging owns the temporary name, so a failure below removes it.
  StagedReplacement staged(target.filename().string(), temporary, std::move(parent));
  if (mode) KIV_TRY(platform::set_file_mode(file.get(), *mode));
  KIV_TRY(platform::write_and_flush(std::move(file), bytes));
  return staged;
}

core::Result<TargetMode> target_mode(const std::filesystem::path& target) {
  KIV_TRY_ASSIGN(platform::UniqueFd file, source::access::open_exact_file(target));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::fail(platform::io_error(target.native(), errno));
  const mode_t mode = st.st_mode & 07777;
  return TargetMode{.mode = mode, .read_only = (mode & 0222) == 0};
}

core::Status remove_stale_temporaries(const std::filesystem::path& target, std::string_view staged) {
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
  KIV_TRY_ASSIGN(std::vector<std::string> names, entry_names(parent.get()));
  for (const std::string& name : names) {
    if (!is_temporary_name(name)) continue;
    auto file = platform::open_child_file(parent.get(), name);
    if (!file) continue;
    auto bytes = source::access::read_capped(std::move(*file), staged.size() + 1);
    if (bytes && *bytes == staged) KIV_TRY(platform::remove_file_at(parent.get(), name));
  }
  return {};
}

}  // namespace kiv::runtime::mutation
