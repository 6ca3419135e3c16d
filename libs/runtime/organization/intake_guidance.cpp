/*
 * Builds organization reports for a project that cannot be diagnosed, and prints an organization
 * report as plain text. Each builder starts from new_report, sets the state, records gaps with the
 * id of the action that answers them, and closes with finish_report, which completes the action
 * list. The builders for store trouble go through unopened_report, which puts its own next action
 * over the general one for the state. Two of them choose that text by searching the error message,
 * so the wording of those messages steers the guidance.
 */
#include "runtime/organization/intake_guidance.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/organization/organization_texts.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/sources/root_rebinding.hpp"

namespace kiv::runtime::organization {

OrganizationReport build_inventory_preview_actions(bool unreadable, std::string_view detail) {
  OrganizationReport report = new_report();
  report.state = unreadable ? OrganizationState::SourceUnreadable : OrganizationState::NotInitialized;
  // The gap's code is the state's own word, so the two cannot differ: unreadable true gives
  // source_unreadable, false gives not_initialized.
  record_gap(report, state_word(report.state), "project", detail, {}, "sources");
  finish_report(report);
  return report;
}

namespace {

// The report of a project that cannot be opened for a reason with a way on of
// its own: one gap, its action, and the next action that names that way.
OrganizationReport unopened_report(OrganizationState state, std::string_view code, std::string_view target,
                                   std::string_view detail, std::string_view action,
                                   std::string_view next_action) {
  OrganizationReport report = new_report();
  report.state = state;
  record_gap(report, code, target, detail, {}, action);
  finish_report(report);
  // Must follow finish_report, so that this text stands instead of the general one for the state.
  report.next_action = std::string(next_action);
  return report;
}

}  // namespace

OrganizationReport build_unreadable_store_report(std::string_view detail) {
  // A store held by a restore at work is busy, not broken: repairing or restoring it then would be wrong.
  const bool busy = detail.find(store::opening::kRuntimeInUseMessage) != std::string_view::npos;
  // Busy or broken, the gap keeps the code store_unreadable and the action store; only the next
  // action differs.
  return unopened_report(OrganizationState::SourceUnreadable, "store_unreadable", "store", detail, "store",
                         busy ? texts::kNextStoreBusy : texts::kNextStoreUnreadable);
}

OrganizationReport build_outdated_store_report(std::string_view detail) {
  return unopened_report(OrganizationState::SourceUnreadable, "store_outdated", "store", detail, "upgrade",
                         texts::kNextStoreOutdated);
}

OrganizationReport build_recorded_elsewhere_report(std::string_view detail) {
  // A copy of a folder that keeps its own store is no moved folder: its next action is the gap's own way on.
  const bool copy = detail.find(store::sources::kLiveCopyWords) != std::string_view::npos;
  return unopened_report(OrganizationState::SourceUnreadable, "project_recorded_elsewhere", "project", detail,
                         "rebind", copy ? texts::kNextRecordedCopy : texts::kNextRecordedElsewhere);
}

OrganizationReport build_store_missing_report(std::string_view detail) {
  return unopened_report(OrganizationState::NotInitialized, "not_initialized", "project", detail, "init",
                         texts::kNextStoreMissing);
}

OrganizationReport build_onboarding_actions(std::vector<core::Json> source_rows,
                                            const std::vector<std::string>& missing_areas,
                                            const std::vector<std::string>& ambiguous_domains) {
  OrganizationReport report = new_report();
  report.state = OrganizationState::NotInitialized;
  record_gap(report, "not_initialized", "project", texts::kOnboardingPreviewDetail, {}, "sources");
  finish_report(report);
  // The preview gap's action is registered again below, behind the areas' actions.
  report.actions.clear();
  report.sources = std::move(source_rows);
  for (const std::string& area : missing_areas) {
    // The area goal gives goal_missing with the action goals; any other area, such as plan, gives
    // plan_missing with the action work.
    record_gap(report, fmt::format("{}_missing", area), area, texts::kAreaMissingDetail, {},
               area == "goal" ? "goals" : "work");
  }
  for (const std::string& domain : ambiguous_domains) {
    record_gap(report, "authority_ambiguous", domain, texts::kAuthorityAmbiguousDetail, {}, "sources");
  }
  // An ambiguous domain has already registered sources, so it is added by hand only when there was
  // none; otherwise it would be listed twice.
  if (std::ranges::none_of(report.actions, [](const OrganizationAction& a) { return a.id == "sources"; })) {
    report.actions.push_back(action_template("sources"));
  }
  // Needed a second time: the clear above also dropped recheck, which finish_report adds.
  finish_report(report);
  return report;
}

std::string render_organization_text(const OrganizationReport& report) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  // The size test comes first, so gaps[0] is not read on a report without gaps. A report with this
  // gap among others gets no suffix.
  const bool elsewhere = report.gaps.size() == 1 && report.gaps[0].code == "project_recorded_elsewhere";
  line(fmt::format("Project organization: {}{}", state_name(report.state),
                   elsewhere ? texts::kRecordedElsewhereState : std::string_view()));
  line(fmt::format("Business execution ready: {}", report.business_execution_ready));
  line(fmt::format("Next: {}", report.next_action));
  for (const OrganizationGap& gap : report.gaps) {
    line(fmt::format("- {} [{}]: {}", gap.code, gap.target, gap.detail));
    for (const core::SourceRef& ref : gap.source_refs) {
      // A reference without a pointer prints as ledger/work.yaml @r3, one with a pointer as
      // ledger/work.yaml#/work_items/1 @r4.
      line(fmt::format("  Source: {}{} @r{}", ref.locator, ref.pointer.value_or(""), ref.source_revision));
    }
  }
  for (size_t i = 0; i < report.actions.size(); ++i) {
    line(fmt::format("{}. {}", i + 1, report.actions[i].instruction));
    line(fmt::format("   Done when: {}", report.actions[i].done_when));
  }
  // After truncation gaps holds just the kept ones while gap_total keeps the full count, as in 100
  // of 140.
  if (report.truncated) {
    line(fmt::format("Diagnostic sample: {} of {}; fix these and recheck for remaining findings.",
                     report.gaps.size(), report.gap_total));
  }
  line(report.minimal_structure);
  line(report.semantic_review);
  return out;
}

}  // namespace kiv::runtime::organization
