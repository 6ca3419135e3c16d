// Whether a recorded piece of evidence still speaks about the current state
// of the project (current, historical or unknown) for a requested branch and
// source commit, which bindings it lacks, and the listing of such reports
// grouped by report locator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/ledger.hpp"

namespace kiv::core::query {

enum class EvidenceCurrency : uint8_t { Current, Historical, Unknown };

struct EvidenceCurrencyReport {
  Evidence evidence;
  // Freshness of the registered source the evidence comes from, when the caller supplied it.
  std::optional<SourceFreshness> source_freshness;
  std::vector<std::string>
      missing_bindings;  // in the order scope, report, sha256, source_sha, command, verified_at
  std::vector<std::string> reasons;
  EvidenceCurrency currency = EvidenceCurrency::Unknown;
};

}  // namespace kiv::core::query

namespace kiv::core::query {

// 40 or 64 hexadecimal digits, either case.
bool is_git_object_id(std::string_view text);

// The bindings the evidence lacks, in their fixed order.
std::vector<std::string> missing_evidence_bindings(const Evidence& evidence);

EvidenceCurrencyReport assess_evidence_currency(const Evidence& evidence,
                                                std::optional<SourceFreshness> source_freshness,
                                                const std::optional<std::string>& requested_source_sha,
                                                const std::optional<std::string>& requested_branch);

// One object per locator (in byte order) with `locator` and `records`.
Json evidence_currency_by_locator(const std::vector<EvidenceCurrencyReport>& reports);

}  // namespace kiv::core::query

namespace kiv::core::codec {

KIV_ENUM(query::EvidenceCurrency, "current", "historical", "unknown");

// "current", "historical" or "unknown"; any other code is "unknown".
Json evidence_currency_to_value(query::EvidenceCurrency currency);

}  // namespace kiv::core::codec
