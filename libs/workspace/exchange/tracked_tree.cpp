/*
 * Turns the track entries into a sorted list of files without duplicates, refusing what must not
 * be published instead of quietly leaving it out. expand_track checks and resolves each entry and
 * hands folders to walk_tree, which descends recursively. Both append to one shared vector, so the
 * file limit applies to the whole track and not to each entry.
 */
#include "workspace/exchange/tracked_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/path_rules/path_rules.hpp"

namespace kiv::workspace::exchange {
namespace {

core::Error too_many_files() {
  return core::Error::invalid_input("workspace track expands to more than 10000 files; narrow project.track");
}

using platform::FileKind;

}  // namespace

// Appends paths relative to `root`, which must therefore contain `directory`. On an error `files`
// keeps what was added so far, so callers must drop it. The open folder stays open during the
// descent, one descriptor for each level.
core::Status walk_tree(const std::filesystem::path& root, const std::filesystem::path& directory,
                       std::vector<std::string>& files) {
  KIV_TRY_ASSIGN(platform::UniqueFd dir, platform::open_no_follow(directory, O_RDONLY | O_DIRECTORY));
  KIV_TRY_ASSIGN(std::vector<backend::FolderEntry> entries,
                 backend::list_folder_entries(dir.get(), directory));
  for (const backend::FolderEntry& entry : entries) {
    if (entry.name == ".DS_Store") continue;
    // A write of the exchange still in flight, or one a kill left behind: never a tracked file.
    if (entry.kind == FileKind::Regular && backend::is_staged_name(entry.name)) continue;
    std::filesystem::path path = directory / entry.name;
    // A link fails the whole walk. Staged names are skipped above only for regular files, so a
    // link with such a name still ends here.
    if (entry.kind == FileKind::Symlink)
      return core::fail(core::Error::rule_violation(fmt::format(
          "the tracked tree contains symbolic link {}; tracked trees never follow links", path.string())));
    if (entry.kind == FileKind::Directory) {
      if (entry.name == ".git" || entry.name == ".kiv")
        return core::fail(core::Error::rule_violation(fmt::format(
            "the tracked tree contains {}; narrow project.track so that neither a Git history nor "
            "KIV's local runtime is published",
            path.string())));
      KIV_TRY(walk_tree(root, path, files));
      continue;
    }
    std::string relative = path.lexically_relative(root).generic_string();
    if (relative.empty() || relative.starts_with(".."))
      return core::fail(
          core::Error::invalid_input(fmt::format("{} is outside the project root", path.string())));
    // Catches what the folder test above does not, such as a plain file named .git.
    KIV_TRY(path_rules::check_workspace_path(relative));
    files.push_back(std::move(relative));
    // Checked after each addition: 10000 files pass and the next one stops the walk at once,
    // before the rest of a huge tree is read.
    if (files.size() > kMaxTrackedFiles) return core::fail(too_many_files());
  }
  return {};
}

core::Result<std::vector<std::string>> expand_track(const std::filesystem::path& root,
                                                    const std::vector<std::string>& track) {
  std::vector<std::string> files;
  std::vector<std::string> expanded;
  for (const std::string& entry : track) {
    KIV_TRY(path_rules::check_workspace_path(entry));
    // An entry inside one already expanded adds nothing, and walking it again
    // would count its files twice against the limit.
    if (path_rules::track_covers(expanded, entry)) continue;
    expanded.push_back(entry);
    KIV_TRY_ASSIGN(std::filesystem::path resolved, backend::resolve_tracked_path(root, entry));
    KIV_TRY_ASSIGN(auto kind, platform::file_kind_no_follow(resolved));
    // An entry with nothing at its path is allowed and adds no files.
    if (!kind) continue;
    if (*kind == FileKind::Symlink)
      return core::fail(core::Error::rule_violation(
          fmt::format("tracked path {} is a symbolic link; tracked trees never follow links", entry)));
    if (*kind == FileKind::Directory) {
      KIV_TRY(walk_tree(root, resolved, files));
    } else {
      files.push_back(entry);
    }
    // With "notes/a.md" listed before "notes", the file is added twice. std::unique removes only
    // neighbouring duplicates, so the sort has to come first.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (files.size() > kMaxTrackedFiles) return core::fail(too_many_files());
  }
  return files;
}

}  // namespace kiv::workspace::exchange
