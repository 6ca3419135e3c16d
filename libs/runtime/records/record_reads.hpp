// The reads of the records that back up work: one evidence with its currency
// and, on request, its report's verified bytes; one decision by key or id.
// Beside them, what a caller asks to add one evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "core/query/evidence_currency.hpp"
#include "runtime/opened_read.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::runtime::records {

// The byte limit a read of a record's content has by default.
inline constexpr uint64_t kDefaultReadBytes = 65536;

// What `evidence show` is asked.
struct EvidenceShowInput {
  std::string id;  // an external key or an internal ID
  std::optional<std::string> source_sha;
  bool content = false;
  uint64_t max_bytes = kDefaultReadBytes;
  bool operator==(const EvidenceShowInput&) const = default;
};

// What `evidence add` and the evidence add tool are asked, in the tool's
// order. The tool gives the evidence's fields as its own members; the command
// line names a file that holds the evidence's draft (`input`), whose own
// members are read there.
struct EvidenceAddInput {
  uint64_t expected_revision = 0;
  std::string external_key;
  std::optional<std::string> work;  // a work item's key
  std::string evidence_type;
  core::EvidenceLevel level = core::EvidenceLevel::Unknown;
  std::string summary;
  std::string locator;
  std::optional<std::string> sha256;
  std::optional<std::string> source_sha;
  std::optional<std::string> command;
  std::vector<std::string> scope;
  std::optional<std::string> branch;  // a branch selector; none: the current branch
  std::optional<int64_t> verified_at;
  std::string input;  // the draft file: absolute, or relative to the project root
  bool operator==(const EvidenceAddInput&) const = default;
};

struct ShownEvidence {
  // The evidence, the freshness of the source it comes from (when it has
  // one) and its currency against the input's source SHA and the project's
  // current branch.
  core::query::EvidenceCurrencyReport currency;
  std::optional<std::string> content;  // the report's bytes, read only when asked
};

// The visible evidence `input.id` names (NotFound "evidence <id>"), its
// currency, and when asked its report read within `input.max_bytes` through
// the registered-file check: Unsupported "evidence report is not UTF-8 text;
// use the locator for binary content" when it is not text. Each program
// checks the source SHA's form itself, before it opens the project.
core::Result<ShownEvidence> show_evidence(const OpenedRead& read, const EvidenceShowInput& input);

// The decision a key or an id names: NotFound "decision <reference>";
// InvalidInput when a key and an id name two decisions.
core::Result<store::projection::ProjectedRow<core::Decision>> find_decision(const OpenedRead& read,
                                                                            const std::string& reference);

}  // namespace kiv::runtime::records

namespace kiv::core::codec {
KIV_RECORD(runtime::records::EvidenceShowInput);
KIV_RECORD(runtime::records::EvidenceAddInput);
}  // namespace kiv::core::codec
