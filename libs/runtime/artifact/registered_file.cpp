#include "runtime/artifact/registered_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "runtime/artifact/internal/file_reads.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::artifact {
namespace fs = std::filesystem;

namespace internal {

core::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(path), ec.value()));
  return canonical;
}

core::Result<fs::path> registered_project_root(store::opening::StoreHandle& store,
                                               const std::string& project_id) {
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  const fs::path stored_root(project.root);
  KIV_TRY_ASSIGN(fs::path root, canonical_path(stored_root));
  if (root != stored_root)
    return core::fail(core::Error::source_conflict("project root moved since registration"));
  return root;
}

fs::path resolve_against(const fs::path& root, std::string_view given) {
  const fs::path path(given);
  return path.is_absolute() ? path : root / path;
}

core::Status check_within_roots(const fs::path& file, const fs::path& root, std::string_view refusal) {
  if (source::manifest::is_within(file, root)) return {};
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  for (const std::string& entry : manifest.project.authorized_roots) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(resolve_against(root, entry), ec);
    if (!ec && source::manifest::is_within(file, canonical)) return {};
  }
  return core::fail(core::Error::rule_violation(std::string(refusal)));
}

core::Result<std::string> read_unchanged(int fd, const std::string& label, const struct stat& before,
                                         uint64_t limit, std::string_view grew, std::string_view changed) {
  const auto size = static_cast<uint64_t>(before.st_size);
  auto read = platform::read_regular_descriptor(fd, limit);
  if (!read) {
    switch (read.error().reason) {
      case platform::FileReadRefusal::Reason::TooLarge:
        return core::fail(core::Error::invalid_input(std::string(grew)));
      case platform::FileReadRefusal::Reason::NotRegular:
        return core::fail(core::Error::source_conflict(std::string(changed)));
      case platform::FileReadRefusal::Reason::Unopened:
      case platform::FileReadRefusal::Reason::Unread:
        break;
    }
    return core::fail(platform::io_error(label, read.error().error));
  }
  std::string bytes = std::move(*read);
  struct stat after {};
  if (::fstat(fd, &after) != 0) return core::fail(platform::io_error(label, errno));
  const bool same_time =
      before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
  if (bytes.size() != size || static_cast<uint64_t>(after.st_size) != size || !same_time)
    return core::fail(core::Error::source_conflict(std::string(changed)));
  return bytes;
}

}  // namespace internal

namespace {
constexpr std::string_view kNotRegular = "registered content is not a regular file";
}  // namespace

core::Result<std::string> verify_registered_file(store::opening::StoreHandle& store,
                                                 const std::string& project_id, std::string_view locator,
                                                 std::optional<uint64_t> registered_size,
                                                 const std::optional<std::string>& registered_sha256,
                                                 uint64_t read_limit) {
  if (read_limit < 1 || read_limit > kRegisteredReadLimitMax)
    return core::fail(core::Error::invalid_input("read limit must be 1..16777216 bytes"));
  if (registered_size && *registered_size > read_limit)
    return core::fail(
        core::Error::invalid_input(fmt::format("artifact exceeds {} byte read limit", read_limit)));
  if (locator.find("://") != std::string_view::npos)
    return core::fail(core::Error::unsupported_op(
        "body reads currently support registered local paths; use the report locator for remote content"));

  KIV_TRY_ASSIGN(const fs::path root, internal::registered_project_root(store, project_id));
  const fs::path path = internal::resolve_against(root, locator);
  KIV_TRY_ASSIGN(const fs::path file, internal::canonical_path(path));
  KIV_TRY(
      internal::check_within_roots(file, root, "registered file is outside project and authorized roots"));

  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0)
    return core::fail(platform::io_error(source::access::path_label(path), errno));
  if (!S_ISREG(named.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotRegular)));
  KIV_TRY_ASSIGN(const platform::UniqueFd fd, source::access::open_exact_file(file));
  const std::string label = source::access::path_label(file);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return core::fail(platform::io_error(label, errno));
  if (!S_ISREG(before.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotRegular)));
  const auto size = static_cast<uint64_t>(before.st_size);
  if (size > read_limit)
    return core::fail(
        core::Error::invalid_input(fmt::format("content has {} bytes; limit is {}", size, read_limit)));
  if (registered_size && *registered_size != size)
    return core::fail(core::Error::source_conflict("artifact size differs from its registered metadata"));
  KIV_TRY_ASSIGN(std::string bytes, internal::read_unchanged(fd.get(), label, before, read_limit,
                                                             "content grew beyond read limit",
                                                             "registered content changed during reading"));

  if (registered_sha256) {
    const std::string digest = core::hash::sha256_hex(bytes);
    if (!core::hash::digest_equal(digest, *registered_sha256))
      return core::fail(core::Error::source_conflict("registered content SHA256 does not match"));
  }
  KIV_TRY(core::secrets::reject_secret_text(bytes));
  return bytes;
}

}  // namespace kiv::runtime::artifact
