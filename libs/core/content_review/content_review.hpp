// Content review: a person clears, finding by finding and with a reason for
// each, the suspected secrets in a registered source that are really public
// (API schema examples, documented environment variables, public prompts).
//
// This is the pure half: the assessment of a content (every finding with a
// stable identity), the validation of a recorded review against the current
// content, the assessment of a derived JSON value, and the checks that a
// derived text or value holds nothing the review did not clear. Credentials
// and private keys can never be cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/secrets/findings.hpp"
#include "core/secrets/sensitive_category.hpp"

namespace kiv::core::content_review {

using secrets::SensitiveCategory;

inline constexpr size_t kMaxFindings = 512;
inline constexpr std::string_view kFormatJsonOrYaml = "json_or_yaml";
inline constexpr std::string_view kFormatMarkdownText = "markdown_text";
inline constexpr std::string_view kFormatDerived = "derived";

struct ContentFinding {
  std::string id;  // 64 lower-case hex: digest of the finding's identity
  SensitiveCategory category = SensitiveCategory::Credential;
  std::string signature;           // 64 lower-case hex: the evidence, independent of its position
  bool reviewable = false;         // false exactly for credentials
  std::optional<uint64_t> line;    // 1-based
  std::optional<uint64_t> column;  // 1-based, in characters
  std::optional<std::vector<uint64_t>> structured_path;
  std::optional<std::string> decoded_format;
  bool operator==(const ContentFinding&) const = default;
};

struct ContentAssessment {
  uint32_t version = 1;
  uint32_t policy_version = static_cast<uint32_t>(secrets::kSecretPolicyVersion);
  std::string locator;        // "derived" for a derived assessment
  std::string source_sha256;  // 64 lower-case hex of the content's bytes
  std::vector<ContentFinding> findings;
  bool operator==(const ContentAssessment&) const = default;
};

struct PublicContentDecision {
  std::string finding_id;
  std::string reason;
  bool operator==(const PublicContentDecision&) const = default;
};

struct SourceContentReview {
  std::string project_root;
  uint32_t version = 1;
  ContentAssessment assessment;
  std::string reviewer;
  int64_t reviewed_at = 0;
  std::vector<PublicContentDecision> decisions;
  bool operator==(const SourceContentReview&) const = default;
};

// A review names its project and its file portably, so that it keeps applying
// when the project folder is moved, renamed or cloned: the project as "." (the
// project whose `.kiv/content-reviews` holds it) and the file, as the
// assessment's locator, by its project-relative path ("/"-separated). A review
// written before names the canonical root and the file's URL; it stays readable.
inline constexpr std::string_view kPortableProjectRoot = ".";
bool is_portable_review(const SourceContentReview& review);

// The assessment of a source's current content.
Result<ContentAssessment> scan_source_content(std::string_view bytes, std::string_view locator);
// The assessment of a derived value (locator "derived").
Result<ContentAssessment> build_derived_review(const Json& value);

// Metadata, secrets in the metadata, the current content against the reviewed
// assessment, unreviewable findings, then one decision per finding.
Result<SourceContentReview> validate_review(const SourceContentReview& review, std::string_view bytes,
                                            std::string_view locator);
Status validate_review_for_source(const SourceContentReview& review, std::string_view bytes,
                                  std::string_view locator);

// What a review of one version of a file says of a later version of it: the
// person's verdict on each finding carries to the same evidence left as it was.
// A finding of the plain text scan carries when the reviewed version held a
// finding of the same category and evidence at the same column on a line with
// exactly the same text (the line may have moved); a finding of a structured
// reading (JSON or YAML, Markdown text blocks) when the reviewed version held
// one of the same category, evidence and reading. Each reviewed finding
// carries to at most one finding, so a reviewed value copied elsewhere is new.
struct CarriedReview {
  // The review of the new version: its fresh assessment at `new_locator`,
  // each decision the reason given for the finding it carries from, the
  // reviewer and time of the review carried. None when the new version holds
  // no finding, or when one is not carried.
  std::optional<SourceContentReview> review;
  // The first finding of the new version (in scan order, a plain text finding
  // before a structured one) that no reviewed finding carries to.
  std::optional<ContentFinding> uncovered;
};
// `reviewed` must be a valid review of `old_bytes` at `old_locator` (its
// validation error is returned); the new version's scan errors are returned.
Result<CarriedReview> carry_review(const SourceContentReview& reviewed, std::string_view old_bytes,
                                   std::string_view old_locator, std::string_view new_bytes,
                                   std::string_view new_locator, std::string_view project_root);

// A derived text may carry only findings the review cleared, and never a credential.
Status check_derived_text(const SourceContentReview& review, std::string_view text);
// The same for every text and labelled entry of a derived value.
Status check_findings_covered(const SourceContentReview& review, const Json& value);
Status check_review_value(const SourceContentReview& review, const Json& value);

// ---- building blocks ----

struct FindingPosition {
  uint64_t line = 1;
  uint64_t column = 1;
};

// Adds a finding unless one with the same identity is there; refuses a 513th.
Status add_finding(ContentAssessment& assessment, SensitiveCategory category, std::optional<uint64_t> line,
                   std::optional<uint64_t> column, std::optional<std::vector<uint64_t>> structured_path,
                   std::optional<std::string_view> decoded_format, std::string signature);
Status walk_structured(ContentAssessment& assessment, const Json& value, const std::vector<uint64_t>& path,
                       std::string_view decoded_format);
std::string entry_signature(std::string_view key, const Json& value);
std::string content_digest(std::string_view bytes);
std::vector<FindingPosition> finding_positions(const std::vector<secrets::SecretFinding>& findings,
                                               std::string_view text);
bool assessments_equal(const ContentAssessment& a, const ContentAssessment& b);

// The text blocks of a CommonMark document (with tables and task lists) that
// a review reads: every paragraph and table cell in document order, trimmed.
std::vector<std::string> markdown_text_blocks(std::string_view text);

}  // namespace kiv::core::content_review

namespace kiv::core::codec {

KIV_RECORD(content_review::ContentFinding);
KIV_RECORD(content_review::ContentAssessment);
KIV_RECORD(content_review::PublicContentDecision);
KIV_RECORD(content_review::SourceContentReview);

}  // namespace kiv::core::codec
