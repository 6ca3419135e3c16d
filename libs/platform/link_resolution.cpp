/*
 * Resolves a path one component at a time, keeping a link-free prefix in `done` and the components
 * still to walk in `rest`. A link is replaced by putting its target's components at the front of
 * `rest`, so links inside targets are resolved by the same loop.
 */
#include "platform/link_resolution.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>

namespace kiv::platform {
namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The components of `path` after its root, put before what is still to walk.
void walk_first(std::deque<fs::path>& rest, const fs::path& path) {
  std::deque<fs::path> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part);
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

std::expected<fs::path, int> follow_links(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(EINVAL);
  std::deque<fs::path> rest;
  walk_first(rest, path);
  fs::path done = path.root_path();
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `done` holds no links, so its textual parent is the real one; the parent of the root is
      // the root itself.
      done = done.parent_path();
      continue;
    }
    fs::path next = done / part;
    struct stat seen {};
    if (::lstat(next.c_str(), &seen) != 0) {
      if (errno != ENOENT) return std::unexpected(errno);
      // Nothing below a missing component can be inspected, so the rest is joined and ".." is
      // removed by text alone: "nothing/../../x" under "inside" ends as "x" beside "inside".
      for (const fs::path& after : rest) next /= after;
      return next.lexically_normal();
    }
    if (S_ISLNK(seen.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::unexpected(ec.value());
      // A relative target continues from `done`, the directory that holds the link; an absolute
      // one starts again at the root.
      if (target.is_absolute()) done = target.root_path();
      walk_first(rest, target);
      continue;
    }
    if (!S_ISDIR(seen.st_mode) && !rest.empty()) return std::unexpected(ENOTDIR);
    done = std::move(next);
  }
  return done;
}

}  // namespace kiv::platform
