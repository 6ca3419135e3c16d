#include "kiv/onboarding/intake_command.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv/frame/read_frame.hpp"
#include "platform/publish.hpp"
#include "runtime/intake/intake_operations.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/manifest.hpp"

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

std::string_view outcome_text(runtime::intake::ReviewOutcome outcome) {
  switch (outcome) {
    case runtime::intake::ReviewOutcome::Clear:
      return "clear";
    case runtime::intake::ReviewOutcome::ReviewRequired:
      return "review_required";
    case runtime::intake::ReviewOutcome::Blocked:
      break;
  }
  return "blocked";
}

// Published whole under a free name (an existing entry is never replaced) and flushed before the result
// is printed.
core::Status write_draft(const fs::path& path, std::string_view text) {
  return platform::write_new_file(path, text);
}

// Where a draft was written, said after the result: its path, and for one inside the project (outside
// .kiv, where no runtime file lies) that it is no source of it.
void add_draft_location(Json& result, const fs::path& root, const std::string& written) {
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(fs::absolute(fs::path(written), ec), ec);
  result["draft_path"] = source::access::path_label(path);
  if (!source::manifest::is_within(path, root) || source::manifest::is_within(path, root / ".kiv")) return;
  const std::string inside = source::access::path_label(path.lexically_relative(root));
  result["draft_note"] = fmt::format(
      "the draft was written inside the project, at {}; it is no project source: keep it out of commits and "
      "remove it once intake review --from-review {} has archived the review, or write drafts under "
      ".kiv/intake or outside the project",
      inside, core::text::shell_word(written));
}

core::Status print_scan(Frame& frame, const fs::path& root, const IntakeReviewArgs& args,
                        const runtime::intake::ScannedFile& scanned) {
  // The draft keeps the record's own member order, so the fields to fill read in place.
  const std::string draft = core::codec::to_pretty_text(scanned.review);
  // Relative to where the user stands, not to the project root.
  if (args.write_draft) {
    // The draft note names .kiv/intake as a place for drafts: it is made when the project has none yet.
    KIV_TRY(runtime::intake::make_review_draft_folder(root, fs::path(*args.write_draft)));
    KIV_TRY(write_draft(fs::path(*args.write_draft), draft));
  }
  Json result = {{"status", outcome_text(scanned.outcome)},
                 {"review", core::codec::to_json(scanned.review)},
                 {"next_action", kScanNextAction}};
  if (args.write_draft) add_draft_location(result, root, *args.write_draft);
  return frame.out.write(core::json::pretty(result) + "\n");
}

core::Status print_archive(Frame& frame, const runtime::intake::ArchivedReview& archived) {
  const Json result = {{"status", "review_archived"},
                       {"receipt", source::access::path_label(archived.receipt)},
                       {"source_sha256", archived.source_sha256},
                       {"next_action", kArchiveNextAction}};
  return frame.out.write(core::json::pretty(result) + "\n");
}

// The filled review the decision file holds.
core::Result<SourceContentReview> read_decision(const fs::path& root, const std::string& decision_file) {
  KIV_TRY_ASSIGN(const std::string bytes, source::access::read_input_file(decision_file, kReviewDecisionCap,
                                                                          root / ".kiv" / "state.db"));
  auto review = core::codec::read_text<SourceContentReview>(bytes);
  if (!review) return core::fail(core::Error::invalid_input("invalid content review JSON"));
  return std::move(*review);
}

}  // namespace

core::Status run_intake_review(
    Frame& frame, const IntakeReviewArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::IntakeReview> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  runtime::intake::IntakeReviewRequest request;
  if (args.from_review) {
    KIV_TRY_ASSIGN(request.subject, read_decision(root, *args.from_review));
  } else {
    request.subject = fs::path(*args.source);
  }
  KIV_TRY_ASSIGN(const runtime::intake::IntakeReview reviewed, handler(root, request));
  if (const auto* archived = std::get_if<runtime::intake::ArchivedReview>(&reviewed)) {
    return print_archive(frame, *archived);
  }
  return print_scan(frame, root, args, std::get<runtime::intake::ScannedFile>(reviewed));
}

}  // namespace kiv::cli::onboarding
