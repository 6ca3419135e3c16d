// `intake review`: one project file scanned for sensitive content, or a filled
// review of one archived, bound to the file's exact bytes. No store is opened;
// the review and its receipt live beside the sources.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"

namespace kiv::runtime::intake {

// What is asked of the project's canonical root: the file to scan (as the
// caller named it), or the filled review of one, already read back.
struct IntakeReviewRequest {
  std::variant<std::filesystem::path, core::content_review::SourceContentReview> subject;
};

// Whether an agent may use the scanned file as it is, must have it reviewed,
// or may not use it at all (a finding that cannot be approved).
enum class ReviewOutcome { Clear, ReviewRequired, Blocked };

// The unfilled review of the file's current version.
struct ScannedFile {
  core::content_review::SourceContentReview review;
  ReviewOutcome outcome = ReviewOutcome::Clear;
};

// The archive that now holds the review, for the file version it covers.
struct ArchivedReview {
  std::filesystem::path receipt;
  std::string source_sha256;
};

using IntakeReview = std::variant<ScannedFile, ArchivedReview>;

// The scan, or the archive (SourceConflict when a different review already
// covers the file's version; the review's own failures when it does not fit
// the file's current bytes).
core::Result<IntakeReview> review_intake(const std::filesystem::path& root,
                                         const IntakeReviewRequest& request);

// The intake folder of the canonical `root` (`.kiv/intake`, and `.kiv`),
// made owner-only when missing, where a review draft is to be written into
// it (`draft`: the draft's path, relative to the working directory) before
// the project has one. A folder already there is left as it is; a draft
// anywhere else makes nothing.
core::Status make_review_draft_folder(const std::filesystem::path& root, const std::filesystem::path& draft);

}  // namespace kiv::runtime::intake
