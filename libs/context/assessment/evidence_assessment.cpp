/*
 * Turns the evidence entries of one work item into the views a context shows, plus a list of gaps.
 * Entries are handled in the given order, and each goes through branch filter, bindings, currency,
 * level and summary check, which fixes the order of its gaps. The first refused summary ends the
 * whole assessment with an error. The record layouts at the end define how views and gaps are
 * serialized.
 */
#include "context/assessment/evidence_assessment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/codec/record_layout.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::context::assessment {
namespace {

// Two unset branches are equal, but an unset one differs from a set one: runtime evidence without
// a branch is not shown for work on a branch.
bool same_branch(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// Only these levels claim that verification was carried out.
bool claims_verification(core::EvidenceLevel level) {
  // Any level not listed here, Unknown and Implemented among them, earns an
  // evidence_level_unverified gap.
  return level == core::EvidenceLevel::LocallyVerified ||
         level == core::EvidenceLevel::RealEnvironmentValidated ||
         level == core::EvidenceLevel::ReleaseCandidate || level == core::EvidenceLevel::Released;
}

}  // namespace

core::Result<EvidenceAssessment> assess_evidence_entries(const std::string& work_item_key,
                                                         const std::optional<std::string>& branch_id,
                                                         const std::vector<EvidenceEntry>& entries) {
  EvidenceAssessment out;
  for (const EvidenceEntry& entry : entries) {
    const core::Evidence& e = entry.evidence;
    // Runs before anything is recorded, so a hidden entry adds no source and no gap, and its
    // summary cannot cause a refusal.
    if (!entry.source && !same_branch(e.branch_id, branch_id)) continue;
    // Entries that share a source leave one record under its id, the last one seen.
    if (entry.source) out.sources.insert_or_assign(entry.source->id, *entry.source);
    if (!entry.missing_bindings.empty())
      out.gaps.push_back({"missing_evidence_bindings", e.external_key,
                          fmt::format("{}", fmt::join(entry.missing_bindings, ", "))});
    // Current evidence adds no gap here.
    if (entry.currency == core::query::EvidenceCurrency::Historical)
      out.gaps.push_back(
          {"historical_evidence", e.external_key, fmt::format("{}", fmt::join(entry.reasons, "; "))});
    else if (entry.currency == core::query::EvidenceCurrency::Unknown)
      out.gaps.push_back(
          {"evidence_currency_unknown", e.external_key, fmt::format("{}", fmt::join(entry.reasons, "; "))});
    if (!claims_verification(e.level))
      out.gaps.push_back({"evidence_level_unverified", e.external_key,
                          "evidence level does not claim completed verification"});
    auto excerpt = core::secrets::redact_excerpt(e.summary, kEvidenceSummaryLimit);
    // Returning here drops the views and gaps gathered so far; the caller gets no partial
    // assessment.
    if (!excerpt) return core::fail(core::Error::context_incomplete(std::string(kSensitiveEvidenceSummary)));
    // Filled by position, so the order must match the EvidenceView declaration. Neighbours such as
    // sha256 and source_sha share a type, and swapping them would still compile.
    out.evidence.push_back(EvidenceView{e.id, e.external_key, e.evidence_type, e.level, std::move(*excerpt),
                                        e.locator, e.sha256, e.source_sha, e.scope, e.branch_id, e.source_ref,
                                        e.revision, e.verified_at, entry.currency, entry.missing_bindings,
                                        entry.reasons});
  }
  // Reached with no views when there were no entries or each was filtered out. No other gap exists
  // then, since an entry that adds one also adds a view or ends the call.
  if (out.evidence.empty())
    out.gaps.insert(out.gaps.begin(),
                    EvidenceGap{"no_evidence", work_item_key, "no evidence is associated with this work"});
  return out;
}

}  // namespace kiv::context::assessment

namespace kiv::core::codec {
using context::assessment::EvidenceGap;
using context::assessment::EvidenceView;

KIV_RECORD_LAYOUT(EvidenceView,
                  .fields = {field<&R::id, AsUlid>(), field<&R::external_key>(), field<&R::evidence_type>(),
                             field<&R::level>(), field<&R::summary>(), field<&R::locator>(),
                             field<&R::sha256>(), field<&R::source_sha>(), field<&R::scope>(),
                             field<&R::branch_id, AsUlid>(), field<&R::source_ref>(), field<&R::revision>(),
                             field<&R::verified_at>(), field<&R::currency>(), field<&R::missing_bindings>(),
                             field<&R::reasons>()});

KIV_RECORD_LAYOUT(EvidenceGap, .fields = {field<&R::code>(), field<&R::reference>(), field<&R::reason>()});

}  // namespace kiv::core::codec
