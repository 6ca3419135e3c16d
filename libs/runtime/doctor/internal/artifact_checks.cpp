/*
 * Verifies registered artifacts against the disk and turns what it meets into findings on the
 * shared report. check_artifacts lists the records, resolves the allowed roots once, runs
 * check_one_artifact on each record, then compares the managed folder with the paths gathered on
 * the way. That set must be complete before the folder is scanned, or registered files would show
 * up as orphans. Both hash functions outside the anonymous namespace go through hash_checked and
 * differ in their source of metadata and blocks: an open descriptor, or the path and a child
 * process.
 */
#include "runtime/doctor/internal/artifact_checks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "platform/child_read.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "store/artifacts/artifact_registry.hpp"
#include "store/opening/store_files.hpp"

namespace kiv::runtime::doctor::internal {
namespace fs = std::filesystem;
namespace {

// Reported with two severities: a warning for a locator that is not local, an error when a local
// file was found but its hash could not be completed.
constexpr std::string_view kArtifactUnverified = "artifact_unverified";
constexpr std::string_view kDirectoryUnavailable = "artifact_directory_unavailable";

bool same_last_write(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Resolves links and `..` so that the root check sees the file's real place. The path must exist,
// so a missing file already fails here.
core::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(path), ec.value()));
  return canonical;
}

bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots,
                             [&path](const fs::path& r) { return source::manifest::is_within(path, r); });
}

// The roots an artifact may lie under: the manifest's authorized roots, or
// the project root alone when there is no manifest or its roots fail.
std::vector<fs::path> artifact_roots(const fs::path& root, const source::manifest::Manifest* manifest,
                                     DoctorReport& report) {
  if (manifest == nullptr) return {root};
  auto roots = source::manifest::resolve_authorized_roots(manifest->project, root);
  if (roots) return std::move(*roots);
  // The failure is reported once per run and the check goes on with the project root alone, so
  // artifacts under other roots then come out as outside the authorized roots.
  add_finding(report, "authorized_roots_unavailable", kError, "manifest",
              std::string(source::manifest::kManifestRelativePath), error_message(roots.error()));
  return {root};
}

void check_one_artifact(const store::artifacts::ArtifactRecord& artifact, const fs::path& root,
                        const fs::path& database, const std::vector<fs::path>& roots, uint64_t cap,
                        std::set<fs::path>& registered, DoctorReport& report) {
  if (artifact.locator.find("://") != std::string::npos) {
    add_finding(report, kArtifactUnverified, kWarning, "artifact", artifact.id,
                std::string(kNonLocalArtifactMessage));
    return;
  }
  const fs::path given(artifact.locator);
  const fs::path path = given.is_absolute() ? given : root / given;
  // Recorded before the file is resolved, so a missing or out-of-bounds artifact still claims its
  // entry in the managed folder. It also covers an entry that is a link: the folder listing gives
  // the link's own path, while the canonical path added below is that of its target.
  registered.insert(path);
  auto canonical = canonical_path(path);
  if (!canonical) {
    add_finding(report, "artifact_missing", kError, "artifact", artifact.id,
                error_message(canonical.error()));
    return;
  }
  // With the single root `/p`, the locator `../q/f` joins to `/p/../q/f`, resolves to `/q/f` and
  // is refused before the file is opened.
  if (!within_any(*canonical, roots)) {
    add_finding(report, "artifact_path_unavailable", kError, "artifact", artifact.id,
                std::string(kOutsideRootsMessage));
    return;
  }
  registered.insert(*canonical);
  // Wrapped in a lambda so that a failed open or hash ends here and becomes a finding; the
  // remaining artifacts are still checked.
  const auto digest = [&]() -> core::Result<std::string> {
    // The store's own files are read by a child: this process's close would release SQLite's locks on them.
    if (store::opening::is_store_file(database, *canonical))
      return hash_store_file_in_child(*canonical, artifact.size, cap);
    KIV_TRY_ASSIGN(platform::UniqueFd opened, source::access::open_exact_file(*canonical));
    return hash_registered_file(std::move(opened), *canonical, artifact.size, cap);
  }();
  if (!digest) {
    add_finding(report, kArtifactUnverified, kError, "artifact", artifact.id, error_message(digest.error()));
    return;
  }
  ++report.artifacts_checked;
  // The computed digest reads `sha256:<hex>` while the registered one is compared without that
  // prefix, so the first 7 characters are cut off.
  constexpr size_t kPrefix = std::string_view("sha256:").size();
  if (!core::hash::digest_equal(std::string_view(*digest).substr(kPrefix), artifact.sha256))
    add_finding(report, "artifact_digest_mismatch", kError, "artifact", artifact.id,
                std::string(kDigestMismatchMessage));
}

// The entries of `.kiv/artifacts` that no artifact names.
void check_managed_storage(const fs::path& root, const std::set<fs::path>& registered, DoctorReport& report) {
  const fs::path managed = root / ".kiv" / "artifacts";
  const std::string label = source::access::path_label(managed);
  auto unavailable = [&](const core::Error& error) {
    add_finding(report, kDirectoryUnavailable, kError, "artifact_directory", label, error_message(error));
  };
  auto kind = platform::file_kind_no_follow(managed);
  if (!kind) return unavailable(kind.error());
  if (!*kind) return;
  auto canonical = canonical_path(managed);
  if (!canonical) return unavailable(canonical.error());
  auto canonical_kind = platform::file_kind(*canonical);
  if (!canonical_kind) return unavailable(canonical_kind.error());
  // The first look did not follow links, so the folder may itself be a link. Its target has to be
  // a directory inside the project, or the scan would report files that belong elsewhere.
  if (!source::manifest::is_within(*canonical, root) || *canonical_kind != platform::FileKind::Directory)
    return unavailable(
        core::Error::rule_violation("managed artifact directory escapes project or is not a directory"));

  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(*canonical, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  // A failed step also ends the loop, so the error is looked at after it. Returning now drops the
  // entries read so far, and no orphans are reported from a partial listing.
  if (ec) return unavailable(platform::io_error(source::access::path_label(*canonical), ec.value()));
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries)
    if (!registered.contains(entry))
      add_finding(report, "orphan_artifact", kWarning, "artifact_file", source::access::path_label(entry),
                  std::string(kOrphanArtifactMessage));
}

}  // namespace

namespace {

using Blocks = std::function<core::Status(const std::function<core::Status(std::string_view)>&)>;

// The steps of both hashes: the metadata before, every block that `blocks` gives, the metadata after.
core::Result<std::string> hash_checked(const std::string& label, uint64_t registered_size, uint64_t cap,
                                       const std::function<int(struct stat&)>& metadata,
                                       const Blocks& blocks) {
  struct stat before {};
  if (metadata(before) != 0) return core::fail(platform::io_error(label, errno));
  // Only a regular file can be read to its end: a FIFO or device could stall or never end.
  if (!S_ISREG(before.st_mode) || static_cast<uint64_t>(before.st_size) != registered_size)
    return core::fail(
        core::Error::source_conflict("artifact file type/size differs from registered metadata"));
  // Tested after the size, so a file that no longer has its registered size is a conflict even
  // when it is also over the cap. A registered size equal to the cap passes.
  if (registered_size > cap)
    return core::fail(core::Error::invalid_input(
        fmt::format("artifact exceeds {} byte inspection cap; increase --max-bytes", cap)));

  core::hash::Sha256Stream digest;
  uint64_t total = 0;
  KIV_TRY(blocks([&](std::string_view block) -> core::Status {
    total += block.size();
    // Bounds the reading of a file that grows meanwhile. With 10 bytes registered and a cap of
    // 100, growth to 60 is read through and refused by the final size check; growth to 150 stops
    // at the block that takes the total past 100, and that block is not hashed.
    if (total > cap)
      return core::fail(core::Error::source_conflict("artifact grew beyond the inspection cap"));
    digest.update(block);
    return {};
  }));
  struct stat after {};
  if (metadata(after) != 0) return core::fail(platform::io_error(label, errno));
  // The count of bytes read catches a size that changed and changed back; the write time catches a
  // rewrite of equal length.
  if (total != registered_size || static_cast<uint64_t>(after.st_size) != registered_size ||
      !same_last_write(before, after))
    return core::fail(core::Error::source_conflict("artifact changed during inspection"));
  return digest.finish_fingerprint();
}

}  // namespace

core::Result<std::string> hash_registered_file(platform::UniqueFd file, const fs::path& path,
                                               uint64_t registered_size, uint64_t cap) {
  const std::string label = source::access::path_label(path);
  // fstat on the open descriptor describes the very file being read, even if its path is given to
  // another file meanwhile.
  const auto metadata = [&file](struct stat& st) { return ::fstat(file.get(), &st); };
  return hash_checked(label, registered_size, cap, metadata, [&](const auto& piece) -> core::Status {
    const auto block = std::make_unique<char[]>(kArtifactReadBlock);
    for (;;) {
      const ssize_t got = ::read(file.get(), block.get(), kArtifactReadBlock);
      if (got < 0) {
        if (errno == EINTR) continue;
        return core::fail(platform::io_error(label, errno));
      }
      if (got == 0) return {};
      KIV_TRY(piece(std::string_view(block.get(), static_cast<size_t>(got))));
    }
  });
}

core::Result<std::string> hash_store_file_in_child(const fs::path& path, uint64_t registered_size,
                                                   uint64_t cap) {
  const std::string label = source::access::path_label(path);
  const auto metadata = [&path](struct stat& st) { return ::stat(path.c_str(), &st); };
  return hash_checked(label, registered_size, cap, metadata, [&](const auto& piece) -> core::Status {
    KIV_TRY_ASSIGN(const source::access::ExactParent parent, source::access::open_exact_parent(path, label));
    KIV_TRY_ASSIGN(const std::optional<platform::FileReadRefusal> refused,
                   platform::read_file_in_child(parent.directory.get(), parent.name, piece));
    if (!refused) return {};
    // As the exact open and the reads above refuse the file.
    using Reason = platform::FileReadRefusal::Reason;
    if (refused->reason == Reason::Unopened)
      return core::fail(source::access::exact_open_error(path, refused->error));
    // hash_checked has already seen a regular file at this path, so another kind here means it was
    // replaced in between.
    if (refused->reason == Reason::NotRegular)
      return core::fail(core::Error::source_conflict("artifact changed during inspection"));
    return core::fail(platform::io_error(label, refused->error));
  });
}

core::Status check_artifacts(store::opening::StoreHandle& store, const std::string& project_id,
                             const fs::path& root, const fs::path& database,
                             const source::manifest::Manifest* manifest, uint64_t cap, DoctorReport& report) {
  KIV_TRY_ASSIGN(const std::vector<store::artifacts::ArtifactRecord> artifacts,
                 store::artifacts::list_artifacts(store.connection, project_id));
  const std::vector<fs::path> roots = artifact_roots(root, manifest, report);
  std::set<fs::path> registered;
  for (const store::artifacts::ArtifactRecord& artifact : artifacts)
    check_one_artifact(artifact, root, database, roots, cap, registered, report);
  check_managed_storage(root, registered, report);
  return {};
}

}  // namespace kiv::runtime::doctor::internal
