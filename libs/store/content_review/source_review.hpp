// The accepted content review of each source, as the store keeps it: one row
// of `source_content_reviews` per source, bound to the fingerprint,
// configuration and adapter the source was projected with and to the content
// policy version. A stored review lets a source's flagged text be read only
// while it is current (the source is fresh and unchanged since) and intact
// (its receipt digest still matches its text).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::content_review {

using core::content_review::SourceContentReview;

// Lower-case SHA-256 hex of the value's canonical text (compact, members in byte order).
core::Result<std::string> review_receipt_id(const core::Json& receipt);

// The source's stored review, once proved current and intact; none when the
// source has no stored review. SourceConflict when it is stale or its
// receipt text no longer matches its digest.
core::Result<std::optional<SourceContentReview>> load_source_review(sqlite::Connection& connection,
                                                                    const sources::Source& source);

// Inside a projection's write transaction: with a review, checks that it
// covers every flagged string of `projected` and stores it (replacing any
// earlier one); without, removes the source's stored review.
core::Status replace_source_review(sqlite::Connection& connection, const sources::Source& source,
                                   const std::string& fingerprint, const core::Json& projected,
                                   const std::optional<SourceContentReview>& review);

// Succeeds when `value` holds no flagged text, or the source's current
// review covers it.
core::Status require_reviewed_source(sqlite::Connection& connection, const sources::Source& source,
                                     const core::Json& value);

// The review check that decode_projected_payload runs on a row of `source`:
// require_reviewed_source on `connection`, which must outlive the check.
// Spelled as the projection layer's check type, which stands above this one.
std::function<core::Status(const core::Json& payload)> reviewed_source_check(sqlite::Connection& connection,
                                                                             sources::Source source);

// Whether the source's stored (current, intact) review is exactly `review`;
// a stale or inconsistent stored review answers false.
core::Result<bool> check_source_review(opening::StoreHandle& store, const sources::Source& source,
                                       const std::optional<SourceContentReview>& review);

// The ids of the project's sources that have a stored review, in one read: a
// pass over many sources asks check_source_review only of these (for any
// other, the stored review is none).
core::Result<std::set<std::string>> sources_with_stored_review(opening::StoreHandle& store,
                                                               const std::string& project_id);

}  // namespace kiv::store::content_review
