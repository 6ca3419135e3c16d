/*
 * Answers a request either by archiving a filled review or by scanning a file and grading its
 * findings, and separately prepares the folder a draft goes into. The alternative held by the
 * request's variant picks the road, and failures return early through KIV_TRY_ASSIGN. The folder
 * step shares no state with the review and reports only success or failure.
 */
#include "runtime/intake/intake_operations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "source/reviews/content_reviews.hpp"

namespace kiv::runtime::intake {
namespace {

using core::content_review::SourceContentReview;

ReviewOutcome review_outcome(const SourceContentReview& review) {
  const auto& findings = review.assessment.findings;
  if (findings.empty()) return ReviewOutcome::Clear;
  // One finding that is not reviewable decides the outcome, wherever it stands: two reviewable
  // ones and one not give Blocked.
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
  // Graded before the return, which moves the review and its findings away.
  const ReviewOutcome outcome = review_outcome(review);
  return ScannedFile{std::move(review), outcome};
}

core::Status make_review_draft_folder(const std::filesystem::path& root, const std::filesystem::path& draft) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The parent is taken before resolving, so only a draft directly in the folder matches:
  // `.kiv/intake/a.json` does, `.kiv/intake/sub/a.json` does not.
  const fs::path folder = fs::weakly_canonical(fs::absolute(draft, ec).parent_path(), ec);
  if (ec || folder != root / ".kiv" / "intake") return {};
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(root));
  fs::path made = root;
  for (const std::string name : {".kiv", "intake"}) {
    made /= name;
    // EEXIST counts as success, so a repeated call passes through.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return core::fail(platform::io_error(source::access::path_label(made), errno));
    // Never through a link: a `.kiv` or `.kiv/intake` that leads elsewhere is refused.
    auto child = source::access::open_child_directory(parent.get(), name);
    if (!child) return core::fail(platform::io_error(source::access::path_label(made), child.error()));
    parent = std::move(*child);
  }
  return {};
}

}  // namespace kiv::runtime::intake
