/*
 * Turns store records into the JSON rows of a work item's detail. Three of the builders walk their
 * list once and append one object per record, so order and duplicates carry over and an empty list
 * gives an empty array. The fourth hands the evidence to the core query that groups it by locator.
 * Summaries pass through the shared summary text function, so changes to shortening or withholding
 * belong there and not in a row.
 */
#include "runtime/work_rows/work_rows.hpp"

#include <vector>

#include "core/codec/record.hpp"
#include "core/query/evidence_currency.hpp"
#include "runtime/status/summary_text.hpp"

namespace kiv::runtime::work_rows {

using core::Json;

core::Json evidence_rows(std::span<const store::evidence::EvidenceCurrencyAssessment> evidence) {
  Json rows = Json::array();
  for (const store::evidence::EvidenceCurrencyAssessment& assessed : evidence) {
    const core::Evidence& record = assessed.row.evidence;
    // The row mixes two origins: key, level, locator, SHA and summary come from the record, while
    // currency, missing bindings and reasons come from its assessment. An absent SHA becomes null,
    // so the key is present in each row.
    rows.push_back(Json{{"currency", core::codec::evidence_currency_to_value(assessed.currency)},
                        {"external_key", record.external_key},
                        {"level", core::codec::to_json(record.level)},
                        {"locator", record.locator},
                        {"missing_bindings", assessed.missing_bindings},
                        {"reasons", assessed.reasons},
                        {"source_sha", record.source_sha ? Json(*record.source_sha) : Json(nullptr)},
                        {"summary", status::summary_text(record.summary)}});
  }
  return rows;
}

core::Json decision_rows(std::span<const store::evidence::DecisionApplicability> decisions) {
  Json rows = Json::array();
  for (const store::evidence::DecisionApplicability& applicability : decisions) {
    const core::Decision& decision = applicability.decision.record;
    // The verdict held in `applicability` is published under the key `relevance`.
    rows.push_back(Json{{"external_key", decision.meta.external_key},
                        {"reasons", applicability.reasons},
                        {"relevance", core::codec::to_json(applicability.applicability)},
                        {"source_ref", core::codec::to_json(decision.meta.source_ref)},
                        {"summary", status::summary_text(decision.decision)}});
  }
  return rows;
}

core::Json dependency_rows(
    const store::work::PooledList<store::projection::ProjectedWorkItem>& dependencies) {
  Json rows = Json::array();
  for (const store::projection::ProjectedWorkItem& dependency : dependencies) {
    const core::WorkItem& work = dependency.record;
    // `source` is dereferenced without a test, so each dependency passed in must carry one.
    // `revision` is the item's own, `source_revision` that of the source it was read from; the two
    // count separately.
    rows.push_back(Json{{"external_key", work.meta.external_key},
                        {"freshness", core::codec::to_json(dependency.source->freshness)},
                        {"revision", work.meta.revision},
                        {"source_revision", work.meta.source_ref.source_revision},
                        {"status", core::codec::to_json(work.status)}});
  }
  return rows;
}

core::Json evidence_groups(std::span<const store::evidence::EvidenceCurrencyAssessment> evidence) {
  std::vector<core::query::EvidenceCurrencyReport> reports;
  reports.reserve(evidence.size());
  for (const store::evidence::EvidenceCurrencyAssessment& assessed : evidence) {
    // Unlike a dependency, evidence may come without a source. Its freshness is then left empty
    // rather than given a default state.
    const auto& source = assessed.row.source;
    reports.push_back({.evidence = assessed.row.evidence,
                       .source_freshness = source ? std::optional(source->freshness) : std::nullopt,
                       .missing_bindings = assessed.missing_bindings,
                       .reasons = assessed.reasons,
                       .currency = assessed.currency});
  }
  // Evidence with locators b, a, b gives two groups: a with one record, then b with its two
  // records in the order given.
  return core::query::evidence_currency_by_locator(reports);
}

}  // namespace kiv::runtime::work_rows
