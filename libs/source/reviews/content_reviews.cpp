#include "source/reviews/content_reviews.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/ulid.hpp"
#include "source/access/exact_read.hpp"
#include "source/locator/file_url.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/review_archive/review_archive.hpp"

namespace kiv::source::reviews {
namespace {

using core::Error;
using core::content_review::SourceContentReview;
namespace fs = std::filesystem;

Error io_error(int err) {
  return Error::io(std::generic_category().message(err));
}

core::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return core::fail(Error::io(ec.message()));
  return out;
}

core::Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return core::fail(io_error(errno));
  return {};
}

// The folder below `parent`, created when missing.
core::Result<platform::UniqueFd> child_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return core::fail(io_error(errno));
  auto child = access::open_child_directory(parent, name);
  if (!child) return core::fail(io_error(child.error()));
  return std::move(*child);
}

// The link step found the name taken: the same bytes are the same review.
core::Status compare_existing(std::string_view final_name, std::string_view text, const fs::path& root) {
  KIV_TRY_ASSIGN(std::string existing, access::read_project_file(root / review_archive::kReviewArchiveFolder /
                                                                     std::string(final_name),
                                                                 locator::kReviewArchiveReadCap));
  if (existing == text) return {};
  return core::fail(
      Error::source_conflict("a different immutable receipt already covers this source version"));
}

}  // namespace

core::Result<ReviewTarget> resolve_review_target(const fs::path& root, const fs::path& path) {
  KIV_TRY_ASSIGN(fs::path canonical_root, canonical_path(root));
  KIV_TRY_ASSIGN(fs::path file, canonical_path(path.is_absolute() ? path : canonical_root / path));
  bool inside = manifest::is_within(file, canonical_root);
  if (inside && manifest::is_within(file, canonical_root / ".kiv"))
    inside = manifest::is_within(file, canonical_root / ".kiv" / "intake");
  if (!inside)
    return core::fail(
        Error::rule_violation("content review requires a file inside the project, outside runtime state "
                              "(authored .kiv/intake files "
                              "are supported)"));
  auto url = locator::file_url_for_path(file);
  if (!url) return core::fail(Error::invalid_input("invalid review source path"));
  return ReviewTarget{std::move(canonical_root), std::move(file), std::move(*url)};
}

core::Result<SourceContentReview> review_file(const fs::path& root, const fs::path& path) {
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(root, path));
  KIV_TRY_ASSIGN(platform::UniqueFd fd, access::open_exact_file(target.file));
  KIV_TRY_ASSIGN(std::string bytes, access::read_capped(std::move(fd), kReviewSourceReadCap));
  KIV_TRY_ASSIGN(core::content_review::ContentAssessment assessment,
                 core::content_review::scan_source_content(bytes, target.locator));
  return SourceContentReview{
      .project_root = access::path_label(target.root), .version = 1, .assessment = std::move(assessment)};
}

core::Result<fs::path> record_review(const fs::path& root, const SourceContentReview& review) {
  KIV_TRY_ASSIGN(fs::path canonical_root, canonical_path(root));
  if (access::path_label(canonical_root) != review.project_root)
    return core::fail(Error::source_conflict("review belongs to another project root"));
  auto file = locator::path_for_file_url(review.assessment.locator);
  if (!file) return core::fail(Error::invalid_input("content review requires a local file locator"));
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(canonical_root, *file));
  KIV_TRY_ASSIGN(platform::UniqueFd fd, access::open_exact_file(target.file));
  KIV_TRY_ASSIGN(std::string bytes, access::read_capped(std::move(fd), kReviewSourceReadCap));
  KIV_TRY(core::content_review::validate_review(review, bytes, target.locator));
  std::string name = review_archive::review_file_name(target.locator, bytes);

  KIV_TRY_ASSIGN(platform::UniqueFd root_fd, access::open_exact_directory(target.root));
  KIV_TRY_ASSIGN(platform::UniqueFd state, child_folder(root_fd.get(), ".kiv"));
  KIV_TRY_ASSIGN(platform::UniqueFd folder, child_folder(state.get(), "content-reviews"));
  std::string text = review_archive::write_source_content_review(review);
  KIV_TRY(
      publish_review_file(folder.get(), "." + core::ulid::generate_now() + ".tmp", name, text, target.root));
  return target.root / review_archive::kReviewArchiveFolder / name;
}

namespace {

// The outcome of a link to the final name: done, the same bytes already
// there, or a conflict or failure.
core::Status finish_publish(int folder, int linked, std::string_view final_name, std::string_view text,
                            const fs::path& root) {
  if (linked != 0) {
    if (errno == EEXIST) return compare_existing(final_name, text, root);
    return core::fail(io_error(errno));
  }
  if (::fsync(folder) != 0) return core::fail(io_error(errno));
  return {};
}

}  // namespace

core::Status publish_review_file_named(int folder, std::string_view temp_name, std::string_view final_name,
                                       std::string_view text, const fs::path& root) {
  const std::string final_str(final_name);
  const std::string temp(temp_name);
  platform::UniqueFd named(
      ::openat(folder, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (named.get() < 0) return core::fail(io_error(errno));
  auto written = write_all(named.get(), text);
  int linked = -1;
  if (written) linked = ::linkat(folder, temp.c_str(), folder, final_str.c_str(), 0);
  int link_errno = errno;
  ::unlinkat(folder, temp.c_str(), 0);  // a leftover temporary is harmless; its removal may fail
  if (!written) return written;
  errno = link_errno;
  return finish_publish(folder, linked, final_name, text, root);
}

core::Status publish_review_file(int folder, std::string_view temp_name, std::string_view final_name,
                                 std::string_view text, const fs::path& root) {
  const std::string final_str(final_name);
  // An unnamed file appears under its final name in one step or not at all.
  platform::UniqueFd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (unnamed.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
      return publish_review_file_named(folder, temp_name, final_name, text, root);
    return core::fail(io_error(errno));
  }
  KIV_TRY(write_all(unnamed.get(), text));
  std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
  int linked = ::linkat(AT_FDCWD, proc.c_str(), folder, final_str.c_str(), AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno == ENOENT)  // no /proc: the descriptor itself, where permitted
    linked = ::linkat(unnamed.get(), "", folder, final_str.c_str(), AT_EMPTY_PATH);
  return finish_publish(folder, linked, final_name, text, root);
}

core::Result<std::string> review_source(const fs::path& root, const fs::path& path, uint64_t cap) {
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(root, path));
  KIV_TRY_ASSIGN(locator::SourceSnapshot snapshot,
                 locator::load_source_snapshot(locator::FileLocator{target.file}, target.root, cap));
  return std::move(snapshot.bytes);
}

}  // namespace kiv::source::reviews
