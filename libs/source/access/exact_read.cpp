/*
 * Opens and reads source files under a byte cap and puts platform failures into the source
 * reader's words. The exact functions split the last component off as text, open the parent
 * directory, and reach the file relative to that descriptor; a link is refused, not followed.
 * Files of the store are read in a child process where the caller gives the database path, others
 * through a descriptor of this process. The input and project readers also scan the bytes for
 * secrets before they return them.
 */
#include "source/access/exact_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/child_read.hpp"
#include "platform/exact_open.hpp"
#include "platform/files.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "store/opening/store_files.hpp"

namespace kiv::source::access {
namespace {

// The last component and everything before it, split as text so that a
// trailing "." or ".." is seen as written. Views of the text split: files are
// opened by the thousand, and most never need the parts as strings.
struct PathParts {
  // Both views point into the caller's path and must not outlive it.
  std::string_view parent;
  std::string_view name;
  // False for an empty path and for one made of slashes alone.
  bool has_parent = false;
};

// For "/a/b//" the trailing slashes bring `end` down to 4, the last slash before it is at 2, and
// the parts are "/a" and "b".
PathParts split_last(std::string_view text) {
  PathParts out;
  size_t end = text.size();
  while (end > 1 && text[end - 1] == '/') --end;
  // Searching from end - 1 skips the trailing slashes; the test for 0 keeps the unsigned
  // subtraction from wrapping.
  const size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
  if (end == 0 || (end == 1 && text[0] == '/')) return out;  // empty or the bare root
  if (slash == std::string::npos) {
    out.name = text.substr(0, end);
    out.has_parent = true;  // relative: refused as not absolute by the directory open
    return out;
  }
  out.name = text.substr(slash + 1, end - slash - 1);
  // For "/a" the text before the slash is empty, so the root has to be named explicitly.
  out.parent = slash == 0 ? "/" : text.substr(0, slash);
  out.has_parent = true;
  return out;
}

}  // namespace

// For messages only: the lossy form replaces invalid bytes and may no longer name the file.
std::string path_label(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (core::text::is_valid_utf8(raw)) return raw;
  return core::text::lossy_utf8(raw);
}

namespace {

core::Error open_error_naming(std::string_view shown, int err) {
  return core::Error::source_unavailable(
      fmt::format("{}: exact source path could not be opened: {}", shown, platform::system_error_text(err)));
}

}  // namespace

core::Error exact_open_error(const std::filesystem::path& path, int err) {
  return open_error_naming(path_label(path), err);
}

core::Result<platform::UniqueFd> open_exact_directory(const std::filesystem::path& path) {
  auto dir = platform::open_exact_directory(path);
  if (dir) return std::move(*dir);
  // A path of the wrong form is a broken rule and carries no errno; other failures are an
  // unavailable source with the system's reason.
  if (dir.error().kind == platform::ExactOpenFailure::Kind::NotAbsoluteOrParent)
    return core::fail(core::Error::rule_violation(fmt::format(
        "{}: exact directory needs an absolute path without parent traversal", path_label(path))));
  return core::fail(exact_open_error(path, dir.error().err));
}

core::Result<platform::UniqueFd> open_exact_file(const std::filesystem::path& path) {
  return open_exact_file(path, path_label(path));
}

core::Result<ExactParent> open_exact_parent(const std::filesystem::path& path, std::string_view shown) {
  const PathParts parts = split_last(path.native());
  if (!parts.has_parent) return core::fail(core::Error::invalid_input("source file has no parent"));
  // ".." would name the directory above the parent, not an entry in it.
  if (parts.name.empty() || parts.name == "..")
    return core::fail(core::Error::invalid_input("source file has no name"));
  // Messages name the whole path given, not only its directory.
  auto dir = platform::open_exact_directory(std::string(parts.parent));
  if (!dir) {
    if (dir.error().kind == platform::ExactOpenFailure::Kind::NotAbsoluteOrParent)
      return core::fail(core::Error::rule_violation(
          fmt::format("{}: exact directory needs an absolute path without parent traversal", shown)));
    return core::fail(open_error_naming(shown, dir.error().err));
  }
  // The name is copied because `parts` only views the path, which the result may outlive.
  return ExactParent{.directory = std::move(*dir), .name = std::string(parts.name)};
}

core::Result<platform::UniqueFd> open_exact_file(const std::filesystem::path& path, std::string_view shown) {
  // Checked here as well as in open_exact_parent, since a successful open in one call never gets
  // that far.
  const PathParts parts = split_last(path.native());
  if (!parts.has_parent) return core::fail(core::Error::invalid_input("source file has no parent"));
  if (parts.name.empty() || parts.name == "..")
    return core::fail(core::Error::invalid_input("source file has no name"));
  // Files are opened by the thousand in a pass: the parent's open, the
  // file's and a close in one call where the kernel can refuse links itself.
  if (auto whole = platform::open_file_refusing_links(path.native())) return std::move(*whole);
  // A failed open in one call is not reported. These steps try again and either succeed or tell
  // which part failed.
  KIV_TRY_ASSIGN(const ExactParent parent, open_exact_parent(path, shown));
  // "a/." names the directory a itself, which the reader then refuses as not a regular file.
  auto file = platform::open_child_file(parent.directory.get(), parent.name);
  if (!file) return core::fail(open_error_naming(shown, file.error()));
  return std::move(*file);
}

core::Result<platform::FileRead<std::string>> read_exact_file_in_child(const std::filesystem::path& path,
                                                                       std::string_view shown,
                                                                       uint64_t limit) {
  // Failures come in two layers: the outer result for the parent directory, the inner one for the
  // file. Callers have to look at both.
  KIV_TRY_ASSIGN(const ExactParent parent, open_exact_parent(path, shown));
  return platform::read_regular_file_in_child(parent.directory.get(), parent.name, limit);
}

core::Status require_exact_file(const std::filesystem::path& path) {
  KIV_TRY_ASSIGN(const ExactParent parent, open_exact_parent(path, path_label(path)));
  struct stat st {};
  // Looks at the entry without opening it. Not following links makes a link show up as itself, so
  // it can be refused below.
  if (::fstatat(parent.directory.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return core::fail(exact_open_error(path, errno));
  // What the exact open refuses a link with.
  if (S_ISLNK(st.st_mode)) return core::fail(exact_open_error(path, ELOOP));
  return {};
}

std::expected<platform::UniqueFd, int> open_child_directory(int directory, const std::string& name) {
  return platform::open_child_directory(directory, name);
}

namespace {

// A refusal of the platform's reader in the source reader's words.
core::Error capped_read_error(const platform::FileReadRefusal& refusal, uint64_t cap) {
  using Reason = platform::FileReadRefusal::Reason;
  // Callers that can meet Unopened handle it first, with the path in the message; what is left
  // here becomes a plain read error.
  switch (refusal.reason) {
    case Reason::NotRegular:
      return core::Error::invalid_input("source reader needs a regular file");
    case Reason::TooLarge:
      return core::Error::invalid_input(fmt::format("source exceeds {} byte read cap", cap));
    case Reason::Unopened:
    case Reason::Unread:
      break;
  }
  return platform::io_error("read", refusal.error);
}

core::Status check_cap(uint64_t cap) {
  if (cap == 0) return core::fail(core::Error::invalid_input("read cap must be positive"));
  // For the largest value, cap + 1 would wrap to 0.
  if (cap == std::numeric_limits<uint64_t>::max())
    return core::fail(core::Error::invalid_input("read cap is too large"));
  return {};
}

}  // namespace

// Takes over the descriptor, which is closed on return, also when the cap is refused.
core::Result<std::string> read_capped(platform::UniqueFd file, uint64_t cap) {
  KIV_TRY(check_cap(cap));
  auto bytes = platform::read_regular_descriptor(file.get(), cap);
  if (!bytes) return core::fail(capped_read_error(bytes.error(), cap));
  return std::move(*bytes);
}

core::Result<std::string> read_exact_capped(const std::filesystem::path& path, uint64_t cap,
                                            const std::filesystem::path& database) {
  // A store file goes to the child, so this process neither opens nor closes a descriptor of it.
  if (!store::opening::is_store_file(database, path)) {
    KIV_TRY_ASSIGN(platform::UniqueFd file, open_exact_file(path));
    return read_capped(std::move(file), cap);
  }
  // This road refuses a bad cap before opening anything; the one above opens the file first and
  // checks the cap in read_capped.
  KIV_TRY(check_cap(cap));
  KIV_TRY_ASSIGN(platform::FileRead<std::string> read, read_exact_file_in_child(path, path_label(path), cap));
  // Uses the words of the exact open, so both roads report an unopened file alike.
  if (!read && read.error().reason == platform::FileReadRefusal::Reason::Unopened)
    return core::fail(exact_open_error(path, read.error().error));
  if (!read) return core::fail(capped_read_error(read.error(), cap));
  return std::move(*read);
}

// Reads from the descriptor's current position and leaves it open. Content past `most` is left
// unread without an error, unlike the capped readers, which refuse it.
core::Result<std::string> read_at_most(int fd, uint64_t most, uint64_t expected) {
  // A regular file opened non-blocking reads as usual; the flag only kept a FIFO from holding the open.
  std::string out;
  // `expected` is only a size hint, and bounding it by `most` keeps a large hint from reserving
  // more than can be read.
  out.reserve(static_cast<size_t>(std::min(expected, most)));
  char buffer[65536];
  while (out.size() < most) {
    // With `most` at 100000 the first read asks for 65536 bytes and, if that is filled, the next
    // for 34464.
    const uint64_t want = std::min<uint64_t>(sizeof buffer, most - out.size());
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(want));
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return core::fail(platform::io_error("read", errno));
    }
    // End of file: content shorter than `expected` is returned as it is.
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

core::Result<platform::FileRead<std::string>> read_named_file(const std::filesystem::path& path,
                                                              uint64_t limit,
                                                              const std::filesystem::path& database,
                                                              platform::FinalLink link) {
  if (store::opening::is_store_file(database, path))
    return platform::read_regular_file_in_child(path, limit, link);
  return platform::read_regular_file(path, limit, link);
}

core::Result<std::string> read_input_file(const std::filesystem::path& path, uint64_t cap,
                                          const std::filesystem::path& database) {
  KIV_TRY(check_cap(cap));
  KIV_TRY_ASSIGN(platform::FileRead<std::string> read, read_named_file(path, cap, database));
  // Names the path with the system's reason only, since the file was not reached through the exact
  // open.
  if (!read && read.error().reason == platform::FileReadRefusal::Reason::Unopened)
    return core::fail(core::Error::source_unavailable(
        fmt::format("{}: {}", path_label(path), platform::system_error_text(read.error().error))));
  if (!read) return core::fail(capped_read_error(read.error(), cap));
  std::string bytes = std::move(*read);
  // Scanned before the return, so a rejected text yields the error and none of its bytes.
  KIV_TRY(core::secrets::scan_source_text(bytes, path_label(path)));
  return bytes;
}

// Takes no database path and makes no exception for store files: the read happens in this process.
core::Result<std::string> read_project_file(const std::filesystem::path& path, uint64_t cap) {
  KIV_TRY_ASSIGN(platform::UniqueFd file, open_exact_file(path));
  KIV_TRY_ASSIGN(std::string bytes, read_capped(std::move(file), cap));
  KIV_TRY(core::secrets::scan_source_text(bytes, path_label(path)));
  return bytes;
}

}  // namespace kiv::source::access
