#include "runtime/artifact/registered_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/error_details.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/link_resolution.hpp"
#include "platform/read_witness.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "runtime/artifact/internal/file_reads.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_files.hpp"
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

namespace {

// An authorized root of the manifest as it is written (joined to the project root and made normal) and,
// when it resolves, as it resolves.
struct AuthorizedRoot {
  fs::path written;
  std::optional<fs::path> resolved;
};

core::Result<std::vector<AuthorizedRoot>> authorized_roots(const fs::path& root) {
  platform::ReadWitness* witness = platform::current_read_witness();
  // The manifest is seen before it is read: a change while it is read is seen later.
  if (witness) witness->saw_file(root / source::manifest::kManifestRelativePath, root);
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  std::vector<AuthorizedRoot> roots;
  for (const std::string& entry : manifest.project.authorized_roots) {
    const fs::path joined = resolve_against(root, entry);
    if (witness) witness->saw_directory(joined);
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    roots.push_back({.written = joined.lexically_normal(),
                     .resolved = ec ? std::nullopt : std::optional<fs::path>(std::move(canonical))});
  }
  return roots;
}

// Where a named file may lie: the project root and, read from the manifest only when a path leaves
// the root, the authorized roots.
class PermittedRoots {
 public:
  explicit PermittedRoots(const fs::path& root) : root_(root) {}

  // A path as written is judged against each authorized root as written and as it resolves; a path
  // whose links were followed, only against where the roots resolve.
  enum class Form : uint8_t { Written, Resolved };

  core::Result<bool> hold(const fs::path& path, Form form) {
    if (source::manifest::is_within(path, root_)) return true;
    if (!authorized_) {
      KIV_TRY_ASSIGN(authorized_, authorized_roots(root_));
    }
    return std::ranges::any_of(*authorized_, [&](const AuthorizedRoot& allowed) {
      return (form == Form::Written && source::manifest::is_within(path, allowed.written)) ||
             (allowed.resolved && source::manifest::is_within(path, *allowed.resolved));
    });
  }

 private:
  const fs::path& root_;
  std::optional<std::vector<AuthorizedRoot>> authorized_;
};

core::Error outside_roots(std::string_view refusal, std::string_view given) {
  return core::Error::with_details(core::ErrorKind::RuleViolation, std::string(refusal),
                                   core::RefusedPathDetails{.path = core::text::bounded_echo(given)});
}

}  // namespace

core::Result<fs::path> contained_file(const fs::path& root, std::string_view given,
                                      std::string_view refusal) {
  using Form = PermittedRoots::Form;
  // The system reads a path only up to a NUL byte, so such a path's form says nothing of where it leads.
  if (given.find('\0') != std::string_view::npos) return core::fail(outside_roots(refusal, given));
  PermittedRoots permitted(root);
  const fs::path named = resolve_against(root, given);
  KIV_TRY_ASSIGN(const bool written_inside, permitted.hold(named.lexically_normal(), Form::Written));
  if (!written_inside) return core::fail(outside_roots(refusal, given));
  const std::string label = source::access::path_label(fs::path(given));
  std::error_code ec;
  const fs::path canonical = fs::canonical(named, ec);
  if (ec) {
    // A link may lead out to nothing: where it leads is judged as for a file that is there.
    if (auto reached = platform::follow_links(named)) {
      KIV_TRY_ASSIGN(const bool reached_inside, permitted.hold(*reached, Form::Resolved));
      if (!reached_inside) return core::fail(outside_roots(refusal, given));
    }
    return core::fail(platform::io_error(label, ec.value()));
  }
  KIV_TRY_ASSIGN(const bool inside, permitted.hold(canonical, Form::Resolved));
  if (!inside) return core::fail(outside_roots(refusal, given));
  return canonical;
}

core::Result<NamedFile> NamedFile::open(const fs::path& root, const fs::path& file, std::string_view label) {
  if (store::opening::is_store_file(root / ".kiv" / "state.db", file))
    return NamedFile(file, std::string(label), platform::UniqueFd());
  KIV_TRY_ASSIGN(platform::UniqueFd fd, source::access::open_exact_file(file, label));
  return NamedFile(file, std::string(label), std::move(fd));
}

core::Status NamedFile::metadata(struct stat& st) const {
  const int got = fd_.valid() ? ::fstat(fd_.get(), &st) : ::stat(path_.c_str(), &st);
  if (got != 0) return core::fail(platform::io_error(label_, errno));
  return {};
}

core::Result<platform::FileRead<std::string>> NamedFile::read(uint64_t limit) const {
  if (fd_.valid()) return platform::read_regular_descriptor(fd_.get(), limit);
  return source::access::read_exact_file_in_child(path_, label_, limit);
}

core::Result<std::string> read_unchanged(const NamedFile& file, const std::string& label,
                                         const struct stat& before, uint64_t limit, std::string_view grew,
                                         std::string_view changed) {
  const auto size = static_cast<uint64_t>(before.st_size);
  KIV_TRY_ASSIGN(auto read, file.read(limit));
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
  KIV_TRY(file.metadata(after));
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
  // What is judged of the file below comes from the disk: a computation kept for later calls holds
  // only while the file, and the way to it, are as seen here, before any of it is read.
  if (platform::ReadWitness* witness = platform::current_read_witness()) {
    witness->saw_directory(root);
    witness->saw_file(internal::resolve_against(root, locator), root);
  }
  KIV_TRY_ASSIGN(const fs::path file, internal::contained_file(root, locator, kOutsideRoots));

  // Messages name the file as registered, never where it lies on disk.
  const std::string label = source::access::path_label(fs::path(locator));
  const fs::path path = internal::resolve_against(root, locator);
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return core::fail(platform::io_error(label, errno));
  if (!S_ISREG(named.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotRegular)));
  KIV_TRY_ASSIGN(const internal::NamedFile opened, internal::NamedFile::open(root, file, label));
  struct stat before {};
  KIV_TRY(opened.metadata(before));
  if (!S_ISREG(before.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotRegular)));
  const auto size = static_cast<uint64_t>(before.st_size);
  if (size > read_limit)
    return core::fail(
        core::Error::invalid_input(fmt::format("content has {} bytes; limit is {}", size, read_limit)));
  if (registered_size && *registered_size != size)
    return core::fail(core::Error::source_conflict("artifact size differs from its registered metadata"));
  KIV_TRY_ASSIGN(std::string bytes,
                 internal::read_unchanged(opened, label, before, read_limit, "content grew beyond read limit",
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
