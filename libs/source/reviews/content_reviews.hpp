// Recording content reviews: a person vouches that the findings of the secret
// scan in one exact version of one project file are public, and the filled
// review is archived once, immutably, under `.kiv/content-reviews/` by a name
// derived from the file's locator, bytes and the scan policy. Loading that
// same version later finds the archive and lets the cleared findings pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"
#include "core/secrets/sensitive_category.hpp"
#include "source/locator/snapshot.hpp"

namespace kiv::source::reviews {

// Files of at most this size are reviewed.
inline constexpr uint64_t kReviewSourceReadCap = 4194304;

struct ReviewTarget {
  std::filesystem::path root;  // canonical
  std::filesystem::path file;  // canonical
  std::string locator;         // the file URL of `file`
  std::string relative;        // `file` below `root`, "/"-separated: the locator a review names it by
};

// A file inside the project, outside `.kiv` unless under `.kiv/intake`. Errors:
// Io (cannot canonicalise), RuleViolation "content review requires a file
// inside the project, outside runtime state (authored .kiv/intake files are
// supported)", InvalidInput "invalid review source path".
core::Result<ReviewTarget> resolve_review_target(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

// The unfilled review of the file's current version in the portable form
// (project ".", the file by its project-relative path): its findings, no reviewer.
core::Result<core::content_review::SourceContentReview> review_file(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path);

// Validates a filled review against the file's current bytes and archives it
// in the portable form under the name its relative path and bytes give; the
// path of the archive. A review of the earlier form (the canonical root and
// the file's URL, as an older draft holds them) is accepted for this root and
// archived as its portable form. Recording the same review again succeeds and
// changes nothing; a different one fails with SourceConflict "a different
// immutable receipt already covers this source version".
core::Result<std::filesystem::path> record_review(const std::filesystem::path& root,
                                                  const core::content_review::SourceContentReview& review);

// The refusal of a change that would write flagged text no content review
// covers into the file at `relative` (below the project root): the rejection
// of its category (RuleViolation), then the line that holds it, where known,
// and the road that works: edit the file itself, then review it.
core::Error unreviewed_content_error(core::secrets::SensitiveCategory category, std::string_view relative,
                                     std::optional<uint64_t> line);

// What a registered source that a request quotes is: a document (a goal, plan, rules or decision document,
// which an edit may give its whole new text) or a ledger.
enum class QuotedSourceKind : uint8_t { Document, Ledger };

// The refusal of a request file that the secret screen refused for a line of a registered source it quotes
// (a fragment's before or after): the first line of `document` (the bytes of the file at `relative`, below
// the project root) that holds a finding and that one of `quoted` holds whole, named with the roads that
// change the text around it (for a document, also the one that deletes the line: its whole new text
// without it); none when `quoted` holds no such line.
std::optional<core::Error> quoted_source_line_error(core::secrets::SensitiveCategory category,
                                                    std::string_view relative, std::string_view document,
                                                    const std::vector<std::string>& quoted,
                                                    QuotedSourceKind kind);

// The content review that `after`, a new text of the file `file` (canonical,
// below the canonical `root`), takes from the review of `before`, the version
// it replaces (core::content_review::carry_review): the verdicts on findings
// left as they were. None when `after` holds no finding. A finding nothing
// carries to (every one where `before` is absent or unreviewed, as for a new
// file) is refused with unreviewed_content_error.
core::Result<std::optional<core::content_review::SourceContentReview>> carried_review(
    const std::filesystem::path& root, const std::filesystem::path& file,
    const locator::SourceSnapshot* before, std::string_view after);

// Before a writer replaces the bytes `before` of `file` by `after`: archives
// the review `after` takes from the archived review of `before`
// (carried_review), so that the new text is never in place without it and
// the next read of the file applies it. The file is not read: the review is
// the one of `after`, whatever the file holds now. Nothing when the new text
// needs none; recording it again is no change.
core::Status archive_carried_review(const std::filesystem::path& root, const std::filesystem::path& file,
                                    std::string_view before, std::string_view after);

// The file's bytes, loaded as a source would be (archived review applied, screened).
core::Result<std::string> review_source(const std::filesystem::path& root, const std::filesystem::path& path,
                                        uint64_t cap);
// The same through a pass's reader of the project at `root`, which looks the
// review archive folder up once for all the files it loads.
core::Result<std::string> review_source(locator::SnapshotReader& reader, const std::filesystem::path& root,
                                        const std::filesystem::path& path, uint64_t cap);

// Creates `final_name` in the open folder holding exactly `text`, never
// replacing an existing file. The file is written unnamed and linked in one
// step where the file system allows it, so a crash leaves nothing behind;
// elsewhere through the named temporary `temp_name`, removed afterwards. An
// existing file with the same bytes counts as published.
core::Status publish_review_file(int folder, std::string_view temp_name, std::string_view final_name,
                                 std::string_view text, const std::filesystem::path& root);
// The fallback of publish_review_file where unnamed files are not supported:
// written under `temp_name`, linked to the final name (which never replaces a
// file), the temporary removed.
core::Status publish_review_file_named(int folder, std::string_view temp_name, std::string_view final_name,
                                       std::string_view text, const std::filesystem::path& root);

}  // namespace kiv::source::reviews
