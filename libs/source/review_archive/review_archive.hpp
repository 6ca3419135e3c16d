// The archived form of a content review: the JSON document under
// `.kiv/content-reviews/` that lets a reviewed source version with public
// findings be read. The writer's bytes are fixed (two-space indentation,
// every field written, absent optional ones as null, no final line feed),
// since an identical re-publication must be recognised byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"

namespace kiv::source::review_archive {

using core::content_review::SourceContentReview;

inline constexpr std::string_view kReviewArchiveFolder = ".kiv/content-reviews";

// The archive document of a review.
std::string write_source_content_review(const SourceContentReview& review);

// Reads an archive document: one JSON object (no byte-order mark, no other
// top-level value, no key given twice, nesting below 128 levels, only white
// space after it) holding exactly the review's fields; nested records may be
// objects or positional arrays. The error carries the reader's own message.
core::Result<SourceContentReview> read_source_content_review(std::string_view text);

// "<sha256 hex of the locator>-<sha256 hex of the bytes>-p<policy version>.json":
// the archive name of one source version, 137 characters.
std::string review_file_name(std::string_view locator, std::string_view bytes);
// The locator a review names a file by (see core::content_review's portable
// form): its path below the canonical project root, "/"-separated. None for
// a file outside the root or a path that is not UTF-8. Both paths canonical.
std::optional<std::string> portable_locator(const std::filesystem::path& root,
                                            const std::filesystem::path& file);
// Whether the project-relative `locator` of a review names the file whose URL
// is `file_url`: the URL ends with the encoded relative path.
bool portable_locator_names(std::string_view locator, std::string_view file_url);

// The digest of the reviewed bytes (64 lower-case hex digits) that an archive
// name of the current policy holds; none for any other name.
std::optional<std::string_view> archived_bytes_digest(std::string_view name);

// The same name from the bytes' digest (64 lower-case hex digits), for a
// reader that has already hashed them.
std::string review_file_name_for_digest(std::string_view locator, std::string_view bytes_hex);

}  // namespace kiv::source::review_archive
