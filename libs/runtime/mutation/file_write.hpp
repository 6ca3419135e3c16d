// One file of a reviewed write, carried from its before text to its after
// text and decided by its bytes, never by what a receipt says was done:
//
// - everything the new text must find in place is staged first: the content
//   review it takes from the reviewed version (so no kill leaves the new bytes
//   without the review that lets them be read), then the new text beside the
//   file, flushed;
// - the file is read: its after text means a run before already installed it;
//   its before text (or, for a new file, no file) means it is still to be
//   written; anything else is another writer's change, which is kept;
// - the file is read again and the writer's last checks run, then one rename
//   (or, for a new file, a link that never replaces one) publishes the text.
//
// A stopped writer's temporary file of the same text is removed on the way.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::runtime::mutation {

// Where the file stands against its plan.
enum class FileState : uint8_t { Before, After };

// "after", "before" or "externally_changed": how a file whose fingerprint is
// `current` (none: no file) stands against a plan of `before` (none: a new
// file) and `after`. An unchanged plan (before equal to after) counts as after.
std::string_view file_state_word(const std::optional<std::string>& current,
                                 const std::optional<std::string>& before, const std::string& after);

// A writer's words for the refusals of its file step.
struct FileWords {
  std::string_view external_change;  // SourceConflict: the file holds neither planned text
  std::string_view changed;          // SourceConflict: it changed between staging and install
  std::string_view read_only;        // the file (for a new one, its folder) cannot be written
  core::ErrorKind read_only_kind = core::ErrorKind::RuleViolation;
  std::string_view folder_read_only;  // a new file's folder; empty: `read_only`
};

struct FileWrite {
  std::filesystem::path root;                     // canonical
  std::filesystem::path target;                   // absolute, below `root` or elsewhere
  std::optional<std::string> before_fingerprint;  // none: a new file
  std::string after_fingerprint;
  std::string_view before;  // the text replaced, whose review the new one carries
  std::string_view after;
  FileWords words;
  // The file's fingerprint as its writer reads it now (none: no file); its
  // refusals (a changed registration, say) pass through.
  std::function<core::Result<std::optional<std::string>>()> observe;
  // Checks that only a file still at its before text needs (a fresh plan, say).
  std::function<core::Status()> before_staging;
  // The last checks before the install (the project revision, say).
  std::function<core::Status()> before_install;
};

struct FileOutcome {
  FileState state = FileState::Before;
  bool wrote = false;  // this call installed the after text
};

core::Result<FileOutcome> write_file(const FileWrite& write);

}  // namespace kiv::runtime::mutation
