/*
 * Decides how one completed work item counts in the organization report, then adds that decision
 * to the report's totals. An item with an ordinary completion is judged by its assertion alone;
 * any other needs a source SHA, a complete structure and a passing evidence check, tested in that
 * order. The evidence check narrows the item's evidence, reads the remaining reports within a byte
 * budget shared through a reference, and requires them to cover every acceptance criterion. Its
 * errors do not leave the classification: they are rendered into the text of a gap, which is
 * recorded together with the counter.
 */
#include "runtime/organization/completion_classification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/completion/verification.hpp"
#include "core/error_report.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "runtime/completion/completion_report.hpp"
#include "runtime/organization/ordinary_assertion.hpp"
#include "runtime/organization/organization_texts.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/work_action/completion_checks.hpp"
#include "store/work_action/completion_receipt.hpp"

namespace kiv::runtime::organization {
namespace {

using core::EvidenceLevel;

// Builds a result that carries a gap. The target and the single source reference come from the
// item itself, so the callers supply only the outcome, code, detail and action.
CompletionClassification with_gap(CompletionOutcome outcome, std::string_view code, std::string detail,
                                  std::string_view action, const core::WorkItem& work) {
  return {.outcome = outcome,
          .gap = OrganizationGap{.code = std::string(code),
                                 .target = work.meta.external_key,
                                 .detail = std::move(detail),
                                 .source_refs = {work.meta.source_ref},
                                 .action = std::string(action)}};
}

core::Error verification_failure(std::string text) {
  return core::Error::evidence_missing(std::move(text));
}

// The level an item's completion evidence must reach; none for `unknown`.
std::optional<EvidenceLevel> required_level(const std::optional<EvidenceLevel>& declared) {
  // An item that declares no level is held to local verification, not exempted.
  if (!declared) return EvidenceLevel::LocallyVerified;
  switch (*declared) {
    case EvidenceLevel::Unknown:
      // Unknown differs from undeclared: it yields no level, and verify_completion fails the item
      // before looking at its evidence.
      return std::nullopt;
    case EvidenceLevel::Designed:
    case EvidenceLevel::Implemented:
    case EvidenceLevel::LocallyVerified:
      // Lower declarations are raised, so an item declared Designed still needs locally verified
      // evidence. Levels outside these cases are kept as declared.
      return EvidenceLevel::LocallyVerified;
    default:
      return *declared;
  }
}

// Unknown is excluded by name, so the answer does not depend on where the enum places it relative
// to LocallyVerified.
bool is_verification_level(EvidenceLevel level) {
  return level != EvidenceLevel::Unknown && level >= EvidenceLevel::LocallyVerified;
}

// The strict engineering check of one item for the source SHA.
core::Status verify_completion(store::opening::StoreHandle& store, const std::string& project_id,
                               const std::optional<std::string>& branch_id, const std::string& source_sha,
                               const core::WorkItem& work, uint64_t& read_budget) {
  const std::string& key = work.meta.external_key;
  // A failed freshness check ends the verification before any evidence is looked up or any budget
  // is spent.
  KIV_TRY(store::work_action::check_work_action_fresh(store, project_id, key, branch_id));
  const std::optional<EvidenceLevel> required = required_level(work.evidence_level);
  if (!required) return core::fail(verification_failure("unknown required evidence level"));

  KIV_TRY_ASSIGN(std::optional<core::completion::CompletionBinding> receipt,
                 store::work_action::latest_completed_work_receipt(store, project_id, key, branch_id));
  // A receipt for another SHA is dropped, and from here on the item is treated as if it had none:
  // all its current evidence may count. With a matching receipt only the evidence it binds may.
  if (receipt && receipt->source_sha != source_sha) receipt.reset();
  std::set<std::string, std::less<>> bound;
  if (receipt) {
    KIV_TRY(store::work_action::evidence_owner_check(store, project_id, work, branch_id, *receipt));
    for (const core::Evidence& evidence : receipt->evidence) bound.insert(evidence.id);
  }

  KIV_TRY_ASSIGN(
      const std::vector<store::evidence::EvidenceCurrencyAssessment> entries,
      store::evidence::evidence_currency_for_work(store.connection, project_id, key, source_sha, branch_id));
  std::set<std::string, std::less<>> covered;
  std::map<std::string, core::completion::CompletionReport, std::less<>> reports;  // by evidence id
  for (const store::evidence::EvidenceCurrencyAssessment& entry : entries) {
    const core::Evidence& evidence = entry.row.evidence;
    if (receipt && !bound.contains(evidence.id)) continue;
    // Evidence that is not current is passed over without an error. If the receipt binds it, its
    // absence from the reports map fails the item further down.
    if (entry.currency != core::query::EvidenceCurrency::Current) continue;
    // Evidence of too low a level is skipped before its file is opened, so a missing file behind
    // it does no harm.
    if (!is_verification_level(evidence.level) || !core::completion::meets_level(evidence.level, *required))
      continue;
    // Tested only once a report really has to be read: an item without usable evidence fails for
    // lack of coverage even when the budget is spent.
    if (read_budget == 0)
      return core::fail(verification_failure(
          "report verification budget exhausted; verify a smaller work scope separately"));
    // The limit is the smaller of the remaining budget and the per-report cap. With 5 bytes left,
    // a longer report is refused, and the early return leaves the budget at 5.
    KIV_TRY_ASSIGN(
        const std::string bytes,
        artifact::verify_registered_file(store, project_id, evidence.locator, std::nullopt, evidence.sha256,
                                         std::min(read_budget, completion::kCompletionReportReadLimit)));
    // Charged before the text is parsed, so a malformed report still costs its bytes. The min
    // keeps the unsigned budget from wrapping below zero.
    read_budget -= std::min<uint64_t>(read_budget, bytes.size());
    auto report = core::codec::read_text<core::completion::CompletionReport>(bytes);
    if (!report) return core::fail(verification_failure("invalid completion report"));
    KIV_TRY(completion::check_completion_report(*report, evidence, key, work.acceptance));
    // Coverage accumulates over reports, so one may prove the first criterion and another the
    // second. This has to come before the report is moved into the map.
    for (const std::string& criterion : work.acceptance)
      if (core::completion::find_acceptance_reference(*report, criterion)) covered.insert(criterion);
    reports.insert_or_assign(evidence.id, std::move(*report));
  }

  if (receipt) {
    // Every piece of evidence the receipt selected must have passed the filters above; other
    // evidence cannot stand in for a lost one.
    for (const core::Evidence& evidence : receipt->evidence) {
      if (!reports.contains(evidence.id))
        return core::fail(verification_failure(fmt::format(
            "selected evidence {} no longer meets the current verification requirements", evidence.id)));
    }
    // Each criterion must be proved by every evidence id bound to it. If a criterion is bound to
    // two ids and only one report refers to it, the item fails.
    for (const core::completion::AcceptanceEvidenceBinding& binding : receipt->acceptance) {
      for (const std::string& id : binding.evidence) {
        const auto found = reports.find(id);
        if (found == reports.end() ||
            !core::completion::find_acceptance_reference(found->second, binding.criterion))
          return core::fail(verification_failure(
              fmt::format("selected evidence {} does not verify acceptance: {}", id, binding.criterion)));
      }
    }
  }
  // Needed with a receipt too, since this goes by the item's present criteria and not by those the
  // receipt lists.
  if (!std::ranges::all_of(work.acceptance, [&covered](const std::string& c) { return covered.contains(c); }))
    return core::fail(
        verification_failure("current verified reports do not cover every acceptance criterion"));
  return {};
}

}  // namespace

// The order of the checks decides which gap an item gets. A missing SHA is reported before an
// incomplete structure, and the read budget is touched only in the last step.
CompletionClassification classify_completion(store::opening::StoreHandle& store,
                                             const std::string& project_id,
                                             const std::optional<std::string>& branch_id,
                                             const std::optional<std::string>& source_sha,
                                             const store::projection::ProjectedWorkItem& item,
                                             bool structure_complete, uint64_t& read_budget) {
  const core::WorkItem& work = item.record;
  // An ordinary completion returns from within this block whatever its result, so it needs no
  // source SHA and never falls back to evidence reports.
  if (work.ordinary_completion) {
    // The assertion is checked before the structure, so when both fail the gap carries the
    // assertion's own error.
    auto checked = check_ordinary_assertion(store, project_id, item);
    if (!checked) {
      return with_gap(CompletionOutcome::ConfirmationNotCountable, "ordinary_confirmation_unresolved",
                      core::render_report(checked.error()).message, "work", work);
    }
    if (!structure_complete) {
      return with_gap(CompletionOutcome::ConfirmationNotCountable, "ordinary_confirmation_unresolved",
                      std::string(texts::kConfirmationStructureDetail), "work", work);
    }
    // Every kind other than BusinessCheck counts as a user confirmation. No gap is set on success.
    return {.outcome = work.ordinary_completion->kind == core::OrdinaryCompletionKind::BusinessCheck
                           ? CompletionOutcome::BusinessCheckAccepted
                           : CompletionOutcome::UserConfirmationAccepted};
  }
  if (!source_sha) {
    return with_gap(CompletionOutcome::NotChecked, "completion_not_checked",
                    std::string(texts::kNotCheckedDetail), "evidence", work);
  }
  if (!structure_complete) {
    return with_gap(CompletionOutcome::CheckBlocked, "completion_check_blocked",
                    std::string(texts::kCheckBlockedDetail), "evidence", work);
  }
  auto verified = verify_completion(store, project_id, branch_id, *source_sha, work, read_budget);
  if (!verified) {
    return with_gap(CompletionOutcome::VerificationFailed, "completion_verification_failed",
                    core::render_report(verified.error()).message, "evidence", work);
  }
  return {.outcome = CompletionOutcome::Verified};
}

// Adds to at most one counter for each item, then records the gap if there is one.
void record_completion(OrganizationReport& report, CompletionClassification&& classification) {
  switch (classification.outcome) {
    case CompletionOutcome::BusinessCheckAccepted:
      ++report.business_checked_completed;
      break;
    case CompletionOutcome::UserConfirmationAccepted:
      ++report.user_confirmed_completed;
      break;
    case CompletionOutcome::ConfirmationNotCountable:
      // This outcome has no counter of its own; its gap is the only trace it leaves in the report.
      break;
    case CompletionOutcome::NotChecked:
      ++report.completion_not_checked;
      break;
    case CompletionOutcome::CheckBlocked:
      ++report.completion_check_blocked;
      break;
    case CompletionOutcome::Verified:
      ++report.verified_completed;
      break;
    case CompletionOutcome::VerificationFailed:
      ++report.completion_verification_failed;
      break;
  }
  // A gap past the listed ones is only counted: its references are moved, never copied to be dropped.
  if (auto& gap = classification.gap)
    record_gap(report, gap->code, gap->target, gap->detail, std::move(gap->source_refs), gap->action);
}

}  // namespace kiv::runtime::organization
