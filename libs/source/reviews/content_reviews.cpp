#include "source/reviews/content_reviews.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/error_details.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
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
  auto relative = review_archive::portable_locator(canonical_root, file);
  if (!url || !relative) return core::fail(Error::invalid_input("invalid review source path"));
  return ReviewTarget{std::move(canonical_root), std::move(file), std::move(*url), std::move(*relative)};
}

core::Result<SourceContentReview> review_file(const fs::path& root, const fs::path& path) {
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(root, path));
  KIV_TRY_ASSIGN(std::string bytes, access::read_exact_capped(target.file, kReviewSourceReadCap,
                                                              target.root / ".kiv" / "state.db"));
  KIV_TRY_ASSIGN(core::content_review::ContentAssessment assessment,
                 core::content_review::scan_source_content(bytes, target.relative));
  return SourceContentReview{.project_root = std::string(core::content_review::kPortableProjectRoot),
                             .version = 1,
                             .assessment = std::move(assessment)};
}

namespace {

// Archives `given`, a review of `bytes` (the file's version it covers), under the name its relative
// path and those bytes give.
core::Result<fs::path> publish_review(const ReviewTarget& target, const SourceContentReview& given,
                                      std::string_view bytes) {
  const bool portable = core::content_review::is_portable_review(given);
  SourceContentReview review;
  if (portable) {
    KIV_TRY_ASSIGN(review, core::content_review::validate_review(given, bytes, target.relative));
  } else {
    // The same verdicts on the same findings, named as the portable form names them.
    KIV_TRY_ASSIGN(core::content_review::CarriedReview carried,
                   core::content_review::carry_review(given, bytes, target.locator, bytes, target.relative,
                                                      core::content_review::kPortableProjectRoot));
    if (carried.review) {
      review = std::move(*carried.review);
    } else {  // nothing to decide on: the same empty review, portable
      review = given;
      review.project_root = core::content_review::kPortableProjectRoot;
      KIV_TRY_ASSIGN(review.assessment, core::content_review::scan_source_content(bytes, target.relative));
    }
  }
  std::string name = review_archive::review_file_name(target.relative, bytes);

  KIV_TRY_ASSIGN(platform::UniqueFd root_fd, access::open_exact_directory(target.root));
  KIV_TRY_ASSIGN(platform::UniqueFd state, child_folder(root_fd.get(), ".kiv"));
  KIV_TRY_ASSIGN(platform::UniqueFd folder, child_folder(state.get(), "content-reviews"));
  std::string text = review_archive::write_source_content_review(review);
  KIV_TRY(
      publish_review_file(folder.get(), "." + core::ulid::generate_now() + ".tmp", name, text, target.root));
  return target.root / review_archive::kReviewArchiveFolder / name;
}

}  // namespace

core::Result<fs::path> record_review(const fs::path& root, const SourceContentReview& given) {
  KIV_TRY_ASSIGN(fs::path canonical_root, canonical_path(root));
  const bool portable = core::content_review::is_portable_review(given);
  if (!portable && access::path_label(canonical_root) != given.project_root)
    return core::fail(Error::source_conflict("review belongs to another project root"));
  fs::path file;
  if (portable) {
    file = fs::path(given.assessment.locator);
    if (file.empty() || file.is_absolute())
      return core::fail(Error::invalid_input("content review requires a project-relative file locator"));
  } else {
    auto url_path = locator::path_for_file_url(given.assessment.locator);
    if (!url_path) return core::fail(Error::invalid_input("content review requires a local file locator"));
    file = std::move(*url_path);
  }
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(canonical_root, file));
  KIV_TRY_ASSIGN(std::string bytes, access::read_exact_capped(target.file, kReviewSourceReadCap,
                                                              target.root / ".kiv" / "state.db"));
  return publish_review(target, given, bytes);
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

namespace {

// The road that changes flagged text of the file at `relative`: the file edited itself, then reviewed.
std::string review_road(std::string_view relative) {
  return fmt::format(
      "edit the file itself, then run kiv intake review --source {0} --write-draft review.json, fill in the "
      "draft and record it with kiv intake review --from-review review.json",
      relative);
}

}  // namespace

core::Error unreviewed_content_error(core::secrets::SensitiveCategory category, std::string_view relative,
                                     std::optional<uint64_t> line) {
  const std::string where =
      line ? fmt::format("line {} of {}", *line, relative) : fmt::format("the new text of {}", relative);
  return Error::with_details(
      core::ErrorKind::RuleViolation,
      fmt::format("{}; {} holds it and no content review covers it there (a change keeps the review of the "
                  "lines it leaves as they were): to keep it, {}",
                  core::secrets::rejection_message(category), where, review_road(relative)),
      core::SecretRejectionDetails{category});
}

std::optional<core::Error> quoted_source_line_error(core::secrets::SensitiveCategory category,
                                                    std::string_view relative, std::string_view document,
                                                    const std::vector<std::string>& quoted,
                                                    QuotedSourceKind kind) {
  auto scanned = core::content_review::scan_source_content(document, relative);
  if (!scanned) return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= document.size();) {
    const size_t end = std::min(document.find('\n', start), document.size());
    std::string_view line = document.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // The flagged lines the request quotes, the first of them named.
  std::optional<uint64_t> first;
  std::vector<std::string_view> flagged;
  for (const core::content_review::ContentFinding& f : scanned->findings) {
    if (!f.line || f.decoded_format || *f.line == 0 || *f.line > lines.size()) continue;
    const std::string_view line = lines[*f.line - 1];
    if (core::text::is_blank(line) || std::ranges::none_of(quoted, [&](const std::string& text) {
          return text.find(line) != std::string::npos;
        }))
      continue;
    flagged.push_back(line);
    if (!first || *f.line < *first) first = f.line;
  }
  if (!first) return std::nullopt;
  // Only when those lines are all the request holds of the kind: a secret of its own is its own refusal.
  for (std::string text : quoted) {
    for (std::string_view line : flagged)
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at))
        text.erase(at, line.size());
    if (!core::secrets::reject_secret_str(text)) return std::nullopt;
  }
  // A fragment that deletes the line must quote it; the document's whole new text quotes nothing of it.
  const std::string_view deletion =
      kind == QuotedSourceKind::Document
          ? "; to delete that line, give the document's whole new text without it in an edit of kind "
            "replace ({\"kind\": \"replace\", \"text\": ...}, shown in docs/INPUTS.md),"
          : ",";
  return Error::with_details(
      core::ErrorKind::RuleViolation,
      fmt::format(
          "{}; the request quotes line {} of {}, which holds it: a request file is screened whole, and "
          "the content review of {} covers that line only in the file itself. Write the change "
          "without that line in its before and after (a change keeps the review of the lines it "
          "leaves as they were){} or {}",
          core::secrets::rejection_message(category), *first, relative, relative, deletion,
          review_road(relative)),
      core::SecretRejectionDetails{category});
}

namespace {

// The refusal of the first finding of `text` (a plain text finding's line where there is one).
core::Error first_finding_error(const core::content_review::ContentAssessment& assessment,
                                std::string_view relative) {
  const auto& findings = assessment.findings;
  auto first = std::ranges::find_if(findings, [](const auto& f) { return !f.decoded_format && f.line; });
  if (first == findings.end()) first = findings.begin();
  return unreviewed_content_error(first->category, relative,
                                  first->decoded_format ? std::nullopt : first->line);
}

}  // namespace

core::Result<std::optional<SourceContentReview>> carried_review(const fs::path& root, const fs::path& file,
                                                                const locator::SourceSnapshot* before,
                                                                std::string_view after) {
  const auto relative = review_archive::portable_locator(root, file);
  if (!relative) return core::fail(Error::invalid_input("invalid review source path"));
  if (!before || !before->review) {
    KIV_TRY_ASSIGN(core::content_review::ContentAssessment scanned,
                   core::content_review::scan_source_content(after, *relative));
    if (scanned.findings.empty()) return std::optional<SourceContentReview>{};
    return core::fail(first_finding_error(scanned, *relative));
  }
  const SourceContentReview& reviewed = *before->review;
  const std::string_view reviewed_locator = core::content_review::is_portable_review(reviewed)
                                                ? std::string_view(reviewed.assessment.locator)
                                                : std::string_view(before->locator);
  KIV_TRY_ASSIGN(core::content_review::CarriedReview carried,
                 core::content_review::carry_review(reviewed, before->bytes, reviewed_locator, after,
                                                    *relative, core::content_review::kPortableProjectRoot));
  if (carried.uncovered) {
    const core::content_review::ContentFinding& f = *carried.uncovered;
    return core::fail(
        unreviewed_content_error(f.category, *relative, f.decoded_format ? std::nullopt : f.line));
  }
  return std::move(carried.review);
}

core::Status archive_carried_review(const fs::path& root, const fs::path& file, std::string_view before,
                                    std::string_view after) {
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(root, file));
  KIV_TRY_ASSIGN(std::optional<SourceContentReview> reviewed,
                 locator::find_archived_review(target.root, target.file, before));
  if (!reviewed) return {};
  KIV_TRY_ASSIGN(
      core::content_review::CarriedReview carried,
      core::content_review::carry_review(*reviewed, before, target.relative, after, target.relative,
                                         core::content_review::kPortableProjectRoot));
  if (carried.uncovered) {
    const core::content_review::ContentFinding& f = *carried.uncovered;
    return core::fail(
        unreviewed_content_error(f.category, target.relative, f.decoded_format ? std::nullopt : f.line));
  }
  if (!carried.review) return {};
  KIV_TRY(publish_review(target, *carried.review, after));
  return {};
}

core::Result<std::string> review_source(const fs::path& root, const fs::path& path, uint64_t cap) {
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(root, path));
  KIV_TRY_ASSIGN(locator::SourceSnapshot snapshot,
                 locator::load_source_snapshot(locator::FileLocator{target.file}, target.root, cap));
  return std::move(snapshot.bytes);
}

core::Result<std::string> review_source(locator::SnapshotReader& reader, const fs::path& root,
                                        const fs::path& path, uint64_t cap) {
  KIV_TRY_ASSIGN(ReviewTarget target, resolve_review_target(root, path));
  KIV_TRY_ASSIGN(locator::SourceSnapshot snapshot, reader.load(locator::FileLocator{target.file}, cap));
  return std::move(snapshot.bytes);
}

}  // namespace kiv::source::reviews
