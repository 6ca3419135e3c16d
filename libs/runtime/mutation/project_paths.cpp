/*
 * Translates file names both ways: absolute paths and file URLs become names relative to the root,
 * and recorded names become absolute again. Both ways rest on `below`, except that an older plan's
 * file URL is moved by swapping one URL prefix for another. The constructor computes those
 * prefixes and the methods change nothing after it. An absolute name that fits no case comes back
 * unchanged, not as an error.
 */
#include "runtime/mutation/project_paths.hpp"

#include <optional>
#include <utility>

#include "source/locator/file_url.hpp"
#include "source/review_archive/review_archive.hpp"

namespace kiv::runtime::mutation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileScheme = "file://";

std::string url_prefix(const fs::path& root) {
  std::string url = source::locator::file_url_for_path(root).value_or(std::string());
  if (!url.empty() && !url.ends_with('/')) url += '/';
  return url;
}

// `path` below `root` by its relative path; none for anything else.
std::optional<std::string> below(const fs::path& root, const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // Compared as text: "." and ".." are folded, but no symlink is followed.
  if (path.lexically_normal() == root.lexically_normal()) return std::string(kPortableRoot);
  return source::review_archive::portable_locator(root, path);
}

bool is_relative_locator(std::string_view locator) {
  return !locator.empty() && locator.find("://") == std::string_view::npos;
}

}  // namespace

ProjectPaths::ProjectPaths(fs::path root, std::string recorded)
    : root_(std::move(root)), recorded_(std::move(recorded)), root_url_(url_prefix(root_)) {
  if (recorded_absolute()) recorded_url_ = url_prefix(recorded_);
}

std::string ProjectPaths::portable_path(std::string_view absolute) const {
  return below(root_, fs::path(absolute)).value_or(std::string(absolute));
}

std::string ProjectPaths::portable_locator(std::string_view locator) const {
  if (!locator.starts_with(kFileScheme)) return std::string(locator);
  auto path = source::locator::path_for_file_url(locator);
  if (!path) return std::string(locator);
  std::optional<std::string> relative = below(root_, *path);
  // The root itself is no file a locator names.
  if (!relative || *relative == kPortableRoot) return std::string(locator);
  return *relative;
}

store::records::Source ProjectPaths::portable(store::records::Source source) const {
  source.locator = portable_locator(source.locator);
  return source;
}

std::string ProjectPaths::path(std::string_view recorded) const {
  const fs::path named(recorded);
  if (recorded == kPortableRoot) return root_.string();
  if (!named.is_absolute()) return (root_ / named).string();
  if (!recorded_absolute()) return std::string(recorded);
  // With "/work/old" recorded and "/work/moved" as root, "/work/old/adr/0001.md" gives
  // "adr/0001.md" and then "/work/moved/adr/0001.md".
  std::optional<std::string> relative = below(fs::path(recorded_), named);
  if (!relative) return std::string(recorded);
  return *relative == kPortableRoot ? root_.string() : (root_ / *relative).string();
}

std::string ProjectPaths::locator(std::string_view recorded) const {
  if (is_relative_locator(recorded))
    return source::locator::file_url_for_path(root_ / fs::path(recorded)).value_or(std::string(recorded));
  // Every string starts with an empty prefix, so without the emptiness check a recorded root that
  // has no URL would match every locator.
  if (recorded_absolute() && !recorded_url_.empty() && recorded.starts_with(recorded_url_))
    return root_url_ + std::string(recorded.substr(recorded_url_.size()));
  return std::string(recorded);
}

store::records::Source ProjectPaths::resolved(store::records::Source source) const {
  source.locator = locator(source.locator);
  return source;
}

}  // namespace kiv::runtime::mutation
