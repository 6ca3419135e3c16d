// The compact rows in which a work item's detail shows its evidence, the
// decisions that apply to it and its required dependencies. Both programs'
// work reads print exactly these rows, so they are built here once. Each
// list becomes a JSON array in the order given, one row per record; a row's
// keys print in byte order. Free text is shown as its 240-character excerpt,
// or withheld whole when it holds a secret. The builders cannot fail.
#pragma once

#include <span>

#include "core/json/value.hpp"
#include "store/evidence/decision_applicability.hpp"
#include "store/evidence/evidence_records.hpp"
#include "store/projection/projected_query.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::runtime::work_rows {

// {currency, external_key, level, locator, missing_bindings, reasons,
// source_sha (null when the evidence names none), summary}.
core::Json evidence_rows(std::span<const store::evidence::EvidenceCurrencyAssessment> evidence);

// {external_key, reasons, relevance, source_ref, summary}: the summary is
// the excerpt of the decision statement, not of its title.
core::Json decision_rows(std::span<const store::evidence::DecisionApplicability> decisions);

// {external_key, freshness, revision, source_revision, status}.
core::Json dependency_rows(const store::work::PooledList<store::projection::ProjectedWorkItem>& dependencies);

// The same evidence grouped by report locator: one {locator, records} per
// distinct locator, in byte order of the locators.
core::Json evidence_groups(std::span<const store::evidence::EvidenceCurrencyAssessment> evidence);

}  // namespace kiv::runtime::work_rows
