#include "runtime/mutation/file_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/system_error.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/manifest.hpp"
#include "source/reviews/content_reviews.hpp"

namespace kiv::runtime::mutation {
namespace {

core::Error read_only_error(const FileWords& words, bool new_file) {
  const std::string_view text =
      new_file && !words.folder_read_only.empty() ? words.folder_read_only : words.read_only;
  return core::Error::with_text(words.read_only_kind, std::string(text));
}

// The mode the new text takes: the file's own, or for a new file the default; refused where it
// cannot be written.
core::Result<std::optional<mode_t>> staged_mode(const FileWrite& write) {
  if (write.before_fingerprint) {
    KIV_TRY_ASSIGN(TargetMode existing, target_mode(write.target));
    if (existing.read_only) return core::fail(read_only_error(write.words, false));
    return std::optional<mode_t>(existing.mode);
  }
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(write.target.parent_path()));
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0)
    return core::fail(platform::io_error(write.target.parent_path().native(), errno));
  if ((st.st_mode & 0222) == 0) return core::fail(read_only_error(write.words, true));
  return std::optional<mode_t>();
}

}  // namespace

std::string_view file_state_word(const std::optional<std::string>& current,
                                 const std::optional<std::string>& before, const std::string& after) {
  if (current == after) return "after";
  if (current == before) return "before";
  return "externally_changed";
}

core::Result<FileOutcome> write_file(const FileWrite& write) {
  const bool changes = write.before_fingerprint != write.after_fingerprint;
  // First of all: the review the new text reads with, which no kill may leave missing beside it.
  // Only a file of the project has one.
  if (write.before_fingerprint && changes && source::manifest::is_within(write.target, write.root))
    KIV_TRY(source::reviews::archive_carried_review(write.root, write.target, write.before, write.after));
  KIV_TRY_ASSIGN(std::optional<std::string> current, write.observe());
  const bool at_after = current == write.after_fingerprint;
  if (!at_after && current != write.before_fingerprint)
    return core::fail(core::Error::source_conflict(std::string(write.words.external_change)));
  // A writer killed between staging and install leaves its temporary file; only one holding exactly
  // this after text is ours to remove.
  KIV_TRY(remove_stale_temporaries(write.target, write.after));
  if (at_after) return FileOutcome{.state = FileState::After};

  if (write.before_staging) KIV_TRY(write.before_staging());
  KIV_TRY_ASSIGN(std::optional<mode_t> mode, staged_mode(write));
  KIV_TRY_ASSIGN(StagedReplacement staged, stage_replacement(write.target, write.after, mode));
  KIV_TRY_ASSIGN(std::optional<std::string> again, write.observe());
  if (again != current) return core::fail(core::Error::source_conflict(std::string(write.words.changed)));
  if (write.before_install) KIV_TRY(write.before_install());
  if (write.before_fingerprint) {
    KIV_TRY(staged.install_replacing());
  } else {
    KIV_TRY(staged.install_new());
  }
  return FileOutcome{.state = FileState::Before, .wrote = true};
}

}  // namespace kiv::runtime::mutation
