// The secret classifier: decides whether a text or JSON value carries
// something the system must never store, echo or log (a recognizable
// credential, a value assigned to a secret-named key, an environment dump or
// a private prompt). Pure and thread-safe; the compiled patterns are built once.
//
// Hostile input cannot stall it. Every pattern search is bounded (see
// patterns.hpp); a search that hits its bound counts as a finding of that
// pattern's category at the place where the search began, so text that could
// not be checked is never let through as clean (for the value-free
// declaration pattern, which only grants exemptions, a hit grants none). The
// schema exemptions share a per-scan work budget (256 KiB plus 8 bytes per
// byte of text) and may nest at most 16 scans deep; past either, a value is
// not taken for a schema, so the assignment in front of it stands. JSON
// values nested deeper than 128 containers are not walked but classified as
// `credential`, which content review can never clear.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/secrets/normalize.hpp"
#include "core/secrets/sensitive_category.hpp"

namespace kiv::core::secrets {

// What redaction puts in place of a withheld value. It reads as a placeholder,
// so redacted output passes a later screen.
inline constexpr std::string_view kWithheldText = "[sensitive content withheld]";

// One accepted match: its category and the byte offset in the normalised text
// where the evidence starts (a consumed boundary character included).
struct ScanResult {
  SensitiveCategory category;
  size_t offset;
  bool operator==(const ScanResult&) const = default;
};

// Runs the passes in their fixed order over normalised text, stopping once
// `limit` results are collected.
std::vector<ScanResult> scan_patterns(std::string_view normalized, size_t limit);

std::optional<SensitiveCategory> classify_text(std::string_view text);
bool contains_secret(std::string_view text);
std::optional<SensitiveCategory> classify_value(const Json& value);
std::optional<SensitiveCategory> classify_entry(std::string_view key, const Json& value);

bool is_labelled_entry(std::string_view key, const Json& value);
bool is_environment_key(std::string_view key);
// Whether some value under this key would be a labelled entry: the key names a secret or an environment dump,
// or is key-like (it labels key material). A key for which this is false labels no value, whatever the value.
bool is_labelling_key(std::string_view key);
bool is_placeholder(std::string_view text);
bool is_schema_description(const Json& value);
bool is_schema_text(std::string_view text);
bool has_concrete_value(std::string_view text);
bool value_is_schema(std::string_view text);

}  // namespace kiv::core::secrets
