// What a caller asks to record as evidence, and evidence as the store's reads
// hand it out (with its source, if any, and the project revision read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/ledger.hpp"
#include "core/query/evidence_currency.hpp"
#include "store/records/source_record.hpp"

namespace kiv::store::evidence {

struct EvidenceDraft {
  std::string external_key;
  std::optional<std::string> work_item_key;
  std::string evidence_type;
  core::EvidenceLevel level = core::EvidenceLevel::Unknown;
  std::string summary;
  std::string locator;
  std::optional<std::string> sha256;
  std::optional<std::string> source_sha;
  std::optional<std::string> command;
  std::vector<std::string> scope;
  std::optional<std::string> branch_id;  // ULID
  std::optional<int64_t> verified_at;    // Unix milliseconds
  bool operator==(const EvidenceDraft&) const = default;
};

struct VisibleEvidence {
  core::Evidence evidence;
  std::optional<records::Source> source;
  uint64_t project_revision = 0;
};

// One judgement of one evidence for one work item.
struct EvidenceCurrencyAssessment {
  VisibleEvidence row;
  std::vector<std::string> missing_bindings;
  std::vector<std::string> reasons;
  core::query::EvidenceCurrency currency = core::query::EvidenceCurrency::Unknown;
};

}  // namespace kiv::store::evidence

namespace kiv::core::codec {

KIV_RECORD(store::evidence::EvidenceDraft);

}  // namespace kiv::core::codec
