/*
 * Writes new bytes under a temporary name in the target's own directory, publishes that name onto
 * the target, and sweeps up what stopped writers left. stage_replacement opens the parent
 * directory once and moves its descriptor into the StagedReplacement, so the install goes through
 * the directory the bytes were staged in. The names it builds and the parse in temporary_tag must
 * stay in step, because remove_stale_temporaries knows its files by that parse alone.
 */
#include "runtime/mutation/staged_replacement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/hash.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/exact_open.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::mutation {
namespace {

constexpr size_t kTagDigits = 16;

// The tag of a target's temporary files: a digest of its file name, so that
// writers of files in one directory tell their temporary files apart.
std::string target_tag(std::string_view target_name) {
  return core::hash::sha256_hex(target_name).substr(0, kTagDigits);
}

// The tag of a temporary file's name, empty in the untagged names of older
// writers; nullopt for a name of any other form.
std::optional<std::string_view> temporary_tag(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  // The prefix ends in a dash, which the suffix does not contain, so the two cannot overlap and
  // this length cannot wrap below zero.
  std::string_view id =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  std::string_view tag;
  // The tag is cut from the end: a 26-character ULID, a dot and 16 digits make 43 characters, with
  // the dot at index 26. An untagged id keeps its full length and an empty tag.
  if (id.size() > kTagDigits + 1 && id[id.size() - kTagDigits - 1] == '.') {
    tag = id.substr(id.size() - kTagDigits);
    id.remove_suffix(kTagDigits + 1);
  }
  if (!core::ulid::is_valid(id)) return std::nullopt;
  return tag;
}

}  // namespace

core::Status StagedReplacement::install_replacing() {
  if (installed_)
    return core::fail(core::Error::invalid_transition("source replacement was already installed"));
  KIV_TRY(staged_.publish(parent_.get(), target_name_, platform::Publish::Replace));
  // Set after a successful publish, so a failed attempt does not count as an install.
  installed_ = true;
  return {};
}

core::Status StagedReplacement::install_new() {
  if (installed_) return core::fail(core::Error::invalid_transition("source was already installed"));
  KIV_TRY(staged_.publish(parent_.get(), target_name_, platform::Publish::NoReplace));
  installed_ = true;
  return {};
}

core::Result<StagedReplacement> stage_replacement(const std::filesystem::path& target, std::string_view bytes,
                                                  std::optional<mode_t> mode) {
  // A bare "a.yaml" has an empty parent and "/" is its own parent; "dir/" passes here and fails
  // the file name check below.
  if (!target.has_parent_path() || target.parent_path() == target)
    return core::fail(core::Error::invalid_input("source has no parent"));
  if (!target.has_filename()) return core::fail(core::Error::invalid_input("source has no name"));
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
  const std::string name = target.filename().string();
  const std::string temporary = std::string(kTemporaryPrefix) + core::ulid::generate_now() + "." +
                                target_tag(name) + std::string(kTemporarySuffix);
  KIV_TRY_ASSIGN(platform::StagedFile staged,
                 platform::stage_file_at(parent.get(), temporary, bytes, {.mode = mode}));
  return StagedReplacement(name, std::move(staged), std::move(parent));
}

core::Result<TargetMode> target_mode(const std::filesystem::path& target) {
  KIV_TRY_ASSIGN(platform::UniqueFd file, source::access::open_exact_file(target));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::fail(platform::io_error(target.native(), errno));
  // 0640 & 0222 leaves 0200, so writable; 0444 leaves nothing, so read-only.
  const mode_t mode = st.st_mode & 07777;
  return TargetMode{.mode = mode, .read_only = (mode & 0222) == 0};
}

core::Status remove_stale_temporaries(const std::filesystem::path& target, std::string_view staged) {
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
  KIV_TRY_ASSIGN(std::vector<std::string> names, platform::entry_names_at(parent.get()));
  const std::string tag = target_tag(target.filename().string());
  bool removed = false;
  for (const std::string& name : names) {
    const std::optional<std::string_view> found = temporary_tag(name);
    if (!found) continue;
    bool ours = *found == tag;
    // An untagged name never equals the 16-digit tag, so its content decides; a file that cannot
    // be opened or read stays.
    if (found->empty()) {
      auto file = platform::open_child_file(parent.get(), name);
      if (!file) continue;
      // One byte past the staged length is enough to rule out a longer file.
      auto bytes = source::access::read_capped(std::move(*file), staged.size() + 1);
      ours = bytes && staged.starts_with(*bytes);
    }
    if (!ours) continue;
    KIV_TRY(platform::remove_file_at(parent.get(), name));
    removed = true;
  }
  // One flush covers all removals.
  if (removed) KIV_TRY(platform::fsync_fd(parent.get()));
  return {};
}

}  // namespace kiv::runtime::mutation
