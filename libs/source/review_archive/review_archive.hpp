// The archived form of a content review: the JSON document under
// `.kiv/content-reviews/` that lets a reviewed source version with public
// findings be read. The writer's bytes are fixed (two-space indentation,
// every field written, absent optional ones as null, no final line feed),
// since an identical re-publication must be recognised byte for byte.
#pragma once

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
// The same name from the bytes' digest (64 lower-case hex digits), for a
// reader that has already hashed them.
std::string review_file_name_for_digest(std::string_view locator, std::string_view bytes_hex);

}  // namespace kiv::source::review_archive
