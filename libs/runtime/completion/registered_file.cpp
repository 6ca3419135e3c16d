/*
 * Reads a registered local file in full and returns its bytes only if they still agree with what
 * was registered. Cheap checks on the arguments come first, then the project root and the
 * containment of the resolved path, then the opened file. The file's status is taken before and
 * after the read and compared, so bytes from a file seen to change are not returned. The digest
 * and the secret check work on the bytes already in memory, so they judge exactly what the caller
 * receives.
 */
#include "runtime/completion/registered_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::completion {
namespace fs = std::filesystem;
namespace {

// Used twice: for the entry the locator names and for the file actually opened.
constexpr std::string_view kNotRegular = "registered content is not a regular file";

// Resolves symbolic links and dot segments, which requires that the path exists. The containment
// check depends on this, since a path such as root/../x begins with the root in its unresolved
// form.
core::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(path), ec.value()));
  return canonical;
}

// Inside the root, or else under one of the manifest's authorized roots that
// still resolves; a manifest that cannot be loaded refuses with its own error.
core::Status check_containment(const fs::path& file, const fs::path& root) {
  // A file inside the root is accepted before the manifest is loaded, so a manifest that does not
  // load matters only to files outside the root.
  if (source::manifest::is_within(file, root)) return {};
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  for (const std::string& entry : manifest.project.authorized_roots) {
    const fs::path given(entry);
    std::error_code ec;
    // A relative entry counts from the project root: with root /p, the entry ../shared resolves to
    // /shared and admits /shared/a.txt. An entry that fails to resolve is passed over, and the
    // next one is tried.
    const fs::path canonical = fs::canonical(given.is_absolute() ? given : root / given, ec);
    if (!ec && source::manifest::is_within(file, canonical)) return {};
  }
  return core::fail(core::Error::rule_violation("registered file is outside project and authorized roots"));
}

// Both parts are needed: two writes within the same second differ only in the nanoseconds.
bool same_last_write(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

core::Result<std::string> verify_registered_file(store::opening::StoreHandle& store,
                                                 const std::string& project_id, std::string_view locator,
                                                 std::optional<uint64_t> registered_size,
                                                 const std::optional<std::string>& registered_sha256,
                                                 uint64_t read_limit) {
  // Zero is refused, and the upper bound keeps the read_limit + 1 of the read loop from wrapping.
  if (read_limit < 1 || read_limit > kRegisteredReadLimitMax)
    return core::fail(core::Error::invalid_input("read limit must be 1..16777216 bytes"));
  // A registered size over the limit is refused here, before the store or the disk is consulted.
  if (registered_size && *registered_size > read_limit)
    return core::fail(
        core::Error::invalid_input(fmt::format("artifact exceeds {} byte read limit", read_limit)));
  if (locator.find("://") != std::string_view::npos)
    return core::fail(core::Error::unsupported_op(
        "body reads currently support registered local paths; use the report locator for remote content"));

  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  const fs::path stored_root(project.root);
  KIV_TRY_ASSIGN(const fs::path root, canonical_path(stored_root));
  // The stored root must equal its own resolved form. If the directory has since been replaced by
  // a symbolic link, the two differ and the read stops.
  if (root != stored_root)
    return core::fail(core::Error::source_conflict("project root moved since registration"));

  const fs::path given(locator);
  const fs::path path = given.is_absolute() ? given : root / given;
  KIV_TRY_ASSIGN(const fs::path file, canonical_path(path));
  KIV_TRY(check_containment(file, root));

  struct stat named {};
  // lstat looks at the path before resolution and does not follow a final link, so a locator that
  // is itself a symbolic link is refused even when its target lies inside the root. Links in
  // parent directories are still followed.
  if (::lstat(path.c_str(), &named) != 0)
    return core::fail(platform::io_error(source::access::path_label(path), errno));
  if (!S_ISREG(named.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotRegular)));
  KIV_TRY_ASSIGN(const platform::UniqueFd fd, source::access::open_exact_file(file));
  const std::string label = source::access::path_label(file);
  struct stat before {};
  // Type and size are taken again from the descriptor, because the name may have come to mean
  // another file since lstat; these values belong to the file that is read.
  if (::fstat(fd.get(), &before) != 0) return core::fail(platform::io_error(label, errno));
  if (!S_ISREG(before.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotRegular)));
  const auto size = static_cast<uint64_t>(before.st_size);
  if (size > read_limit)
    return core::fail(
        core::Error::invalid_input(fmt::format("content has {} bytes; limit is {}", size, read_limit)));
  // Compared only when a size was registered. A mismatch is a source conflict, while a size over
  // the limit is invalid input.
  if (registered_size && *registered_size != size)
    return core::fail(core::Error::source_conflict("artifact size differs from its registered metadata"));

  // Up to one byte beyond the limit, which tells a file that grew after its size was taken.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size) + 1);
  char block[65536];
  while (bytes.size() <= read_limit) {
    // With a limit of 100 and a file of 100 bytes, the first request is for 101 bytes and gets
    // 100, the next is for 1 and meets the end. Had the file grown, that last byte would arrive
    // and bring the total to 101, which ends the loop.
    const size_t want = std::min(sizeof block, static_cast<size_t>(read_limit + 1 - bytes.size()));
    const ssize_t n = ::read(fd.get(), block, want);
    if (n < 0) {
      // An interrupted read has delivered nothing, so it is repeated with the bytes gathered so
      // far kept.
      if (errno == EINTR) continue;
      return core::fail(platform::io_error(label, errno));
    }
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  if (bytes.size() > read_limit)
    return core::fail(core::Error::invalid_input("content grew beyond read limit"));
  const size_t got = bytes.size();
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return core::fail(platform::io_error(label, errno));
  // Catches changes that stay within the limit. A file of 10 bytes cut to 6 during the read gives
  // got = 6, and one rewritten at the same length is told by its modification time.
  if (got != size || static_cast<uint64_t>(after.st_size) != size || !same_last_write(before, after))
    return core::fail(core::Error::source_conflict("registered content changed during reading"));

  // Without a registered digest, the size and change checks above are the only comparison with the
  // file's earlier state.
  if (registered_sha256) {
    const std::string digest = core::hash::sha256_hex(bytes);
    if (!core::hash::digest_equal(digest, *registered_sha256))
      return core::fail(core::Error::source_conflict("registered content SHA256 does not match"));
  }
  // Comes last, so it sees the complete content, and a refusal here withholds the bytes although
  // the digest matched.
  KIV_TRY(core::secrets::reject_secret_text(bytes));
  return bytes;
}

}  // namespace kiv::runtime::completion
