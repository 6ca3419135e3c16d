// The organization diagnosis: whether a project's authoritative documents are
// organized well enough for an agent to start business work, and how far its
// declared completion is verified. It inspects the registered sources, the
// goals, the work items with their goal links and readiness and, for
// completed work, the completion evidence, and gives one organization report
// with the executable and candidate work keys beside it. Reads only; the
// caller loads the work items and their readiness in the same read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "runtime/organization/organization_report.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::organization {

// `project` as the caller read it (its revision is the one the report
// describes); `branch_id` the branch of the request, none for main;
// `source_sha` an explicit full source hash to verify completions against;
// `projection_complete` false when the caller's source refresh or
// verification did not complete; `work_items` the project's active work items
// as the store lists them, examined in that order; `readiness` their
// evaluation on the branch.
//
// Errors: InvalidInput "source SHA must be a full hash" before any read; the
// store's listing errors; a malformed ordinary work policy of a source;
// RevisionConflict when the project changed while the diagnosis ran;
// RuleViolation when the report would carry a secret.
core::Result<OrganizationDiagnosis> diagnose_organization(
    store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
    const std::optional<std::string>& branch_id, const std::optional<std::string>& source_sha,
    bool projection_complete, const std::vector<store::projection::ProjectedWorkItem>& work_items,
    const store::work::WorkListing& readiness);

}  // namespace kiv::runtime::organization
