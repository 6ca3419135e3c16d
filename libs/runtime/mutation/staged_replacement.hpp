// Atomic replacement of a source file: the new bytes go to a temporary file
// `.kiv-write-<ULID>.<tag>.tmp` beside the target (the tag names the target),
// are flushed with the target's mode, and then a single rename (or, for a new
// file, a rename that refuses an existing name) puts them in place, and the
// directory is flushed. Before the install the target is untouched; after it
// the target holds the new bytes. A writer stopped in between leaves its
// temporary file, which the next writer of that target removes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/publish.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::runtime::mutation {

inline constexpr std::string_view kTemporaryPrefix = ".kiv-write-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// A written and flushed temporary file waiting to be installed over (or as)
// its target. Dropped uninstalled, it removes the temporary file.
class StagedReplacement {
 public:
  StagedReplacement(std::string target_name, platform::StagedFile staged, platform::UniqueFd parent)
      : target_name_(std::move(target_name)), staged_(std::move(staged)), parent_(std::move(parent)) {}
  StagedReplacement(StagedReplacement&&) noexcept = default;
  StagedReplacement& operator=(StagedReplacement&&) = delete;
  StagedReplacement(const StagedReplacement&) = delete;
  StagedReplacement& operator=(const StagedReplacement&) = delete;

  const std::string& target_name() const { return target_name_; }
  const std::string& temporary_name() const { return staged_.temporary_name(); }

  // Renames the temporary file over the target. InvalidTransition "source
  // replacement was already installed" on a second call; Io leaves the
  // temporary file for the drop to remove.
  core::Status install_replacing();
  // Gives the temporary file the target's name, failing (Io, EEXIST) when the
  // target exists, so an existing file is never overwritten. InvalidTransition
  // "source was already installed" on a second call.
  core::Status install_new();

 private:
  std::string target_name_;
  platform::StagedFile staged_;
  platform::UniqueFd parent_;
  bool installed_ = false;
};

// Writes `bytes` to a temporary file beside `target` (an absolute path whose
// parent is opened exactly), gives it `mode` (none: a new file's 0666 less the
// umask) and flushes it. InvalidInput
// "source has no parent" / "source has no name"; Io for a failed write, after
// which no temporary file remains.
core::Result<StagedReplacement> stage_replacement(const std::filesystem::path& target, std::string_view bytes,
                                                  std::optional<mode_t> mode);

// The permission bits of the file at `target` opened exactly; a file with no
// write bit for anyone counts as read-only (the answer of access(2) would be
// wrong for root).
struct TargetMode {
  mode_t mode = 0;
  bool read_only = false;
};
core::Result<TargetMode> target_mode(const std::filesystem::path& target);

// Removes the temporary files beside `target` that writers of it stopped
// before their install left behind, whatever they hold: the caller holds the
// lock of the target's source, so no writer of it is running. Of the
// temporary files without a tag (older writers) only those holding `staged`,
// or a beginning of it that a stopped write left, are its own; any other may
// be a writer's of another file and stays.
core::Status remove_stale_temporaries(const std::filesystem::path& target, std::string_view staged);

}  // namespace kiv::runtime::mutation
