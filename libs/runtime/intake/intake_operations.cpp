#include "runtime/intake/intake_operations.hpp"

#include <utility>

#include "source/reviews/content_reviews.hpp"

namespace kiv::runtime::intake {
namespace {

using core::content_review::SourceContentReview;

ReviewOutcome review_outcome(const SourceContentReview& review) {
  const auto& findings = review.assessment.findings;
  if (findings.empty()) return ReviewOutcome::Clear;
  for (const auto& finding : findings) {
    if (!finding.reviewable) return ReviewOutcome::Blocked;
  }
  return ReviewOutcome::ReviewRequired;
}

}  // namespace

core::Result<IntakeReview> review_intake(const std::filesystem::path& root,
                                         const IntakeReviewRequest& request) {
  if (const auto* filled = std::get_if<SourceContentReview>(&request.subject)) {
    KIV_TRY_ASSIGN(std::filesystem::path receipt, source::reviews::record_review(root, *filled));
    return ArchivedReview{std::move(receipt), filled->assessment.source_sha256};
  }
  KIV_TRY_ASSIGN(SourceContentReview review,
                 source::reviews::review_file(root, std::get<std::filesystem::path>(request.subject)));
  const ReviewOutcome outcome = review_outcome(review);
  return ScannedFile{std::move(review), outcome};
}

}  // namespace kiv::runtime::intake
