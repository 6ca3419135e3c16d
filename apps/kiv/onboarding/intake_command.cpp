#include "kiv/onboarding/intake_command.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/read_frame.hpp"
#include "platform/publish.hpp"
#include "source/access/exact_read.hpp"
#include "source/reviews/content_reviews.hpp"

namespace kiv::cli::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::content_review::SourceContentReview;

constexpr std::string_view kScanNextAction =
    "Read the exact source locally. Remove or redact real sensitive data and rescan. For unchanged public "
    "findings, fill reviewer, reviewed_at (Unix milliseconds) and one decision {finding_id,reason} per "
    "finding; submit with intake review --from-review. Nonreviewable findings cannot be approved.";
constexpr std::string_view kArchiveNextAction =
    "Retry init or source reindex. Editing the source or changing detector policy requires a new review.";

std::string_view review_outcome(const SourceContentReview& review) {
  const auto& findings = review.assessment.findings;
  if (findings.empty()) return "clear";
  for (const auto& finding : findings) {
    if (!finding.reviewable) return "blocked";
  }
  return "review_required";
}

// Published whole under a free name (an existing entry is never replaced) and flushed before the result
// is printed.
core::Status write_draft(const fs::path& path, std::string_view text) {
  return platform::write_new_file(path, text);
}

core::Status scan(Frame& frame, const fs::path& root, const IntakeReviewArgs& args) {
  KIV_TRY_ASSIGN(const SourceContentReview review, source::reviews::review_file(root, *args.source));
  // The draft keeps the record's own member order, so the fields to fill read in place.
  const std::string draft = core::codec::to_pretty_text(review);
  // Relative to where the user stands, not to the project root.
  if (args.write_draft) KIV_TRY(write_draft(fs::path(*args.write_draft), draft));
  const Json result = {{"status", review_outcome(review)},
                       {"review", core::codec::to_json(review)},
                       {"next_action", kScanNextAction}};
  return frame.out.write(core::json::pretty(result) + "\n");
}

core::Status archive(Frame& frame, const fs::path& root, const std::string& decision_file) {
  KIV_TRY_ASSIGN(const std::string bytes, source::access::read_input_file(decision_file, kReviewDecisionCap));
  auto review = core::codec::read_text<SourceContentReview>(bytes);
  if (!review) return core::fail(core::Error::invalid_input("invalid content review JSON"));
  KIV_TRY_ASSIGN(const fs::path receipt, source::reviews::record_review(root, *review));
  const Json result = {{"status", "review_archived"},
                       {"receipt", source::access::path_label(receipt)},
                       {"source_sha256", review->assessment.source_sha256},
                       {"next_action", kArchiveNextAction}};
  return frame.out.write(core::json::pretty(result) + "\n");
}

}  // namespace

core::Status run_intake_review(Frame& frame, const IntakeReviewArgs& args) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  if (args.from_review) return archive(frame, root, *args.from_review);
  return scan(frame, root, args);
}

}  // namespace kiv::cli::onboarding
