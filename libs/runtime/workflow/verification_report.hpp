// The preflight of a completion on evidence: a verification report an agent
// wrote is read once, through the registered-file check, and held against
// the work item's current acceptance criteria; the evidence record and the
// completion input the agent is to record next are prepared from it. Reads
// only: nothing is recorded and no file is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::workflow {

inline constexpr size_t kEvidenceKeyMaxBytes = 4096;
inline constexpr std::string_view kPreflightRule =
    "preflight requires a bounded evidence_key, full source_sha and at least locally_verified level declared "
    "by "
    "the caller";

struct VerificationReportRequest {
  std::string work;          // the work item's external key
  std::string report;        // the report file: absolute, or relative to the project root
  std::string evidence_key;  // the external key the evidence will carry
  std::string source_sha;    // a full Git object id
  core::EvidenceLevel level = core::EvidenceLevel::LocallyVerified;
  std::optional<std::string> branch;  // a branch selector; none: the project's current branch
  bool operator==(const VerificationReportRequest&) const = default;
};

// The checked report's document, keys in byte order: `version`, `stage`
// ("report_validated"), `report_sha256`, `evidence` (the record to register),
// `completion` (the completion input binding every current criterion to the
// evidence key), `verification_executed` and `completion_claimed` (false),
// `level_basis` and `next_action`. `project_root` is canonical.
core::Result<core::Json> check_verification_report(store::opening::StoreHandle& store,
                                                   const std::filesystem::path& project_root,
                                                   const VerificationReportRequest& request);

}  // namespace kiv::runtime::workflow

namespace kiv::core::codec {
KIV_RECORD(runtime::workflow::VerificationReportRequest);
}  // namespace kiv::core::codec
