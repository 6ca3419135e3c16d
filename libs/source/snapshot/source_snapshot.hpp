// One loaded version of a registered source, and the screening that every
// reader runs before it looks at the bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"

namespace kiv::source::snapshot {

struct SourceSnapshot {
  std::string locator;
  std::string fingerprint;  // "sha256:" + 64 hex
  std::string bytes;
  std::optional<core::content_review::SourceContentReview> review;
};

// The secret screen: the plain scan without a review, the review's check with one.
core::Status screen_snapshot(const SourceSnapshot& snapshot);

// The bytes as text, which must be UTF-8: InvalidInput "source must be UTF-8: "
// and the place of the first bad sequence. Does not screen.
core::Result<std::string_view> utf8_text(const SourceSnapshot& snapshot);

// screen_snapshot, then utf8_text.
core::Result<std::string_view> screened_text(const SourceSnapshot& snapshot);

}  // namespace kiv::source::snapshot
