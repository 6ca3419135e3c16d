#include "platform/exact_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv::platform {
namespace {

std::expected<UniqueFd, int> open_at(int directory, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(directory, name, flags | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// The whole absolute path in one call, the kernel refusing a link in any
// component. Only a success is taken: on any failure (a link, something
// missing, a kernel without the call) the caller walks the path, so what is
// refused, and the error it is refused with, stays the walk's own.
std::optional<UniqueFd> open_refusing_links(const std::string& path, uint64_t flags) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)path;
  (void)flags;
#endif
  return std::nullopt;
}

constexpr int kExactFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Absolute and without a ".." component: the kernel's resolution of such a
// path walks exactly the components the walk would.
bool plain_absolute_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  for (size_t pos = 1; pos <= text.size();) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

std::expected<UniqueFd, ExactOpenFailure> open_exact_directory(const std::filesystem::path& path) {
  using Kind = ExactOpenFailure::Kind;
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/')
    return std::unexpected(ExactOpenFailure{Kind::NotAbsoluteOrParent});
  std::vector<std::string> components;
  for (size_t pos = 1; pos <= text.size();) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    if (part == "..") return std::unexpected(ExactOpenFailure{Kind::NotAbsoluteOrParent});
    if (!part.empty() && part != ".") components.emplace_back(part);
    pos = end + 1;
  }
  // Files of a project are opened by the thousand: one call instead of one per component.
  if (auto whole = open_refusing_links(text, O_DIRECTORY | O_RDONLY)) return std::move(*whole);
  // Every component but the last is only passed through, which needs no read access.
  auto root = open_at(AT_FDCWD, "/", O_DIRECTORY | (components.empty() ? O_RDONLY : O_PATH));
  if (!root) return std::unexpected(ExactOpenFailure{Kind::System, root.error()});
  UniqueFd current = std::move(*root);
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    auto next = open_at(current.get(), components[i].c_str(), O_DIRECTORY | (last ? O_RDONLY : O_PATH));
    if (!next) return std::unexpected(ExactOpenFailure{Kind::System, next.error()});
    current = std::move(*next);
  }
  return current;
}

std::expected<UniqueFd, int> open_child_directory(int directory, const std::string& name) {
  return open_at(directory, name.c_str(), O_DIRECTORY | O_RDONLY);
}

std::expected<UniqueFd, int> open_child_file(int directory, const std::string& name) {
  return open_at(directory, name.c_str(), kExactFileFlags);
}

std::optional<UniqueFd> open_file_refusing_links(const std::string& path) {
  if (!plain_absolute_path(path)) return std::nullopt;
  return open_refusing_links(path, kExactFileFlags);
}

}  // namespace kiv::platform
