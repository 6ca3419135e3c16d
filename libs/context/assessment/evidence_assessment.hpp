// What a context shows of the evidence behind one work item: each item with
// its currency and missing bindings, and one gap per shortcoming, in a fixed
// order the agent and the completeness verdict can act on. The store decides
// which evidence belongs to the work and how current it is; this decides what
// is shown, and refuses a summary that would leak sensitive content.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/values/record_views.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/query/evidence_currency.hpp"

namespace kiv::context::assessment {

inline constexpr size_t kEvidenceSummaryLimit = 240;
inline constexpr std::string_view kSensitiveEvidenceSummary =
    "selected evidence summary contains sensitive content";

// One evidence item as the store judged it for the work item.
struct EvidenceEntry {
  core::Evidence evidence;
  std::optional<values::SourceRecord> source;  // none for evidence recorded at runtime
  std::vector<std::string> missing_bindings;
  std::vector<std::string> reasons;
  core::query::EvidenceCurrency currency = core::query::EvidenceCurrency::Unknown;
};

// What a context shows of one evidence item (never its command).
struct EvidenceView {
  std::string id;
  std::string external_key;
  std::string evidence_type;
  core::EvidenceLevel level = core::EvidenceLevel::Unknown;
  std::string summary;  // the redacted excerpt
  std::string locator;
  std::optional<std::string> sha256;
  std::optional<std::string> source_sha;
  std::vector<std::string> scope;
  std::optional<std::string> branch_id;
  std::optional<core::SourceRef> source_ref;
  uint64_t revision = 0;
  std::optional<int64_t> verified_at;
  core::query::EvidenceCurrency currency = core::query::EvidenceCurrency::Unknown;
  std::vector<std::string> missing_bindings;
  std::vector<std::string> reasons;
  bool operator==(const EvidenceView&) const = default;
};

struct EvidenceGap {
  std::string code;
  std::string reference;
  std::string reason;
  bool operator==(const EvidenceGap&) const = default;
};

struct EvidenceAssessment {
  std::vector<EvidenceView> evidence;
  std::vector<EvidenceGap> gaps;
  std::map<std::string, values::SourceRecord> sources;  // of the shown evidence, by id
};

// Runtime evidence (no source) of another branch is dropped; the rest is shown
// in the given order. ContextIncomplete kSensitiveEvidenceSummary when a summary
// holds something the secret classifier flags.
core::Result<EvidenceAssessment> assess_evidence_entries(const std::string& work_item_key,
                                                         const std::optional<std::string>& branch_id,
                                                         const std::vector<EvidenceEntry>& entries);

}  // namespace kiv::context::assessment

namespace kiv::core::codec {
KIV_RECORD(context::assessment::EvidenceView);
KIV_RECORD(context::assessment::EvidenceGap);
}  // namespace kiv::core::codec
