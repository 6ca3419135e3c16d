// The classifier at the system's borders: refusing texts, byte strings, JSON
// values and records that carry a secret; redacting texts and values for
// output; cutting a display excerpt that is guaranteed clean; and locating a
// refused secret inside a source document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/sensitive_category.hpp"

namespace kiv::core::secrets {

inline constexpr std::string_view kRejectionMessagePrefix =
    "sensitive content is not accepted; remove secret values or use explicit redacted placeholders";
// What a cut excerpt ends with: U+2026.
inline constexpr std::string_view kEllipsis = "\u2026";

// "<prefix>; category=<name>".
std::string rejection_message(SensitiveCategory category);
// RuleViolation with the rejection message, carrying the category as a
// SecretRejectionDetails.
Error rejection_error(SensitiveCategory category);
// The advice shown with a rejection of this category.
std::string_view next_action(SensitiveCategory category);

// Rejections: success, or RuleViolation with the rejection message.
Status reject_secret_str(std::string_view text);
// Bytes read as UTF-8 (invalid sequences as U+FFFD) and classified as text; a
// text that starts (after ASCII white space) with '[' or '{' and reads as JSON is
// a document, and its value is classified instead (classify_value).
Status reject_secret_text(std::string_view bytes);
Status reject_secret_value(const Json& value);
// For records: pass the record's JSON form (its x_to_json); a failure to build
// it is reported as a Json error.
Status reject_secret_record(const Result<Json>& record_json);
// Refuses only recognizable credentials.
Status reject_credentials_in_text(std::string_view text);
Status reject_credentials_in_value(const Json& value);

// Redactions; never fail. Values nested deeper than the JSON bound are
// withheld whole below that depth.
std::string redact_text(std::string_view text);
// The text with each stretch of sensitive evidence (find_findings) replaced by kWithheldText, so that the
// rest of its words still read; kWithheldText alone when what is left still holds a secret.
std::string withhold_findings(std::string_view text);
Json redact_value(const Json& value);
// At most `limit` characters, white space collapsed, cut with an ellipsis and
// shortened word by word until clean; a text that holds a secret gives the
// rejection error (callers that show texts put kWithheldText in its place).
Result<std::string> redact_excerpt(std::string_view text, size_t limit);

// The category of an error raised by the classifier (RuleViolation or
// SensitiveSource), read from its details; none for any other error.
std::optional<SensitiveCategory> rejection_category(const Error& error);
// {"category", "next_action", "policy_version": 6}.
Json rejection_details(SensitiveCategory category);
Json category_value(SensitiveCategory category);

// reject_secret_text for a source document: a rejection becomes SensitiveSource
// located at the locator and, for valid UTF-8 whose text scan finds the
// secret, at its 1-based line and column (column in characters).
Status scan_source_text(std::string_view bytes, std::string_view locator);

}  // namespace kiv::core::secrets
