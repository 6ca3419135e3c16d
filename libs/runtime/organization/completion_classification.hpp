// How the organization diagnosis counts one completed work item: as verified
// (passing, hash-verified reports covering every current acceptance criterion
// for an explicit source SHA), as accepted under an ordinary work policy (a
// user confirmation or a business check with its applied host receipt), or as
// not counted, with the gap that says why. Never fails: every failure becomes
// the item's gap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/organization/organization_report.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::runtime::organization {

// Report bytes one diagnosis may read; one read takes at most
// completion::kCompletionReportReadLimit of them.
inline constexpr uint64_t kReportReadBudget = 16777216;

enum class CompletionOutcome : uint8_t {
  BusinessCheckAccepted,
  UserConfirmationAccepted,
  ConfirmationNotCountable,
  NotChecked,
  CheckBlocked,
  Verified,
  VerificationFailed,
};

struct CompletionClassification {
  CompletionOutcome outcome = CompletionOutcome::NotChecked;
  std::optional<OrganizationGap> gap;  // detail not yet redacted; record_gap redacts it
};

// `structure_complete`: the item passed the diagnosis's structural, goal
// link, intake and milestone checks. `read_budget` is the diagnosis's report
// read budget, reduced by every report read here.
CompletionClassification classify_completion(store::opening::StoreHandle& store,
                                             const std::string& project_id,
                                             const std::optional<std::string>& branch_id,
                                             const std::optional<std::string>& source_sha,
                                             const store::projection::ProjectedWorkItem& item,
                                             bool structure_complete, uint64_t& read_budget);

// Counts the outcome in its counter and records its gap, its source references moved into the report.
void record_completion(OrganizationReport& report, CompletionClassification&& classification);

}  // namespace kiv::runtime::organization
