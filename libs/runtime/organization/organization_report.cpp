#include "runtime/organization/organization_report.hpp"

#include <algorithm>
#include <array>

#include "core/codec/record_layout.hpp"
#include "core/organization/action_order.hpp"
#include "core/secrets/rejection.hpp"
#include "runtime/organization/organization_texts.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(runtime::organization::OrganizationSourceRow,
                  .fields = {field<&R::domain>(), field<&R::role>(), field<&R::locator>(),
                             field<&R::revision>(), field<&R::freshness>()});

KIV_RECORD_LAYOUT(runtime::organization::OrganizationGoalRow,
                  .fields = {field<&R::key>(), field<&R::title>(), field<&R::status>(),
                             field<&R::source_declared>(), field<&R::confirmation_basis>(),
                             field<&R::source_ref>()});

KIV_RECORD_LAYOUT(runtime::organization::OrganizationPolicyRow,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::policy>(), field<&R::fingerprint>()});

KIV_RECORD_LAYOUT(runtime::organization::OrganizationGap,
                  .fields = {field<&R::code>(), field<&R::target>(), field<&R::detail>(),
                             field<&R::source_refs>(), field<&R::action>()});

KIV_RECORD_LAYOUT(runtime::organization::OrganizationAction,
                  .fields = {field<&R::id>(), field<&R::required_fields>(), field<&R::instruction>(),
                             field<&R::done_when>()});

KIV_RECORD_LAYOUT(runtime::organization::OrganizationReport,
                  .fields = {field<&R::schema_version>(),
                             field<&R::state>(),
                             field<&R::context_profile>(),
                             field<&R::project_revision>(),
                             field<&R::business_execution_ready>(),
                             field<&R::executable_work>(),
                             field<&R::executable_work_total>(),
                             field<&R::sources>(),
                             field<&R::goals>(),
                             field<&R::goal_total>(),
                             field<&R::gaps>(),
                             field<&R::gap_total>(),
                             field<&R::historical_gap_total>(),
                             field<&R::truncated>(),
                             field<&R::actions>(),
                             field<&R::minimal_structure>(),
                             field<&R::semantic_review>(),
                             field<&R::completion_basis>(),
                             field<&R::source_sha>(),
                             field<&R::source_completed>(),
                             field<&R::verified_completed>(),
                             field<&R::completion_not_checked>(),
                             field<&R::completion_check_blocked>(),
                             field<&R::completion_verification_failed>(),
                             field<&R::user_confirmed_completed>(),
                             field<&R::business_checked_completed>(),
                             field<&R::ordinary_work_policies>(),
                             field<&R::source_cancelled>(),
                             field<&R::source_archived>(),
                             field<&R::recheck>(),
                             field<&R::next_action>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::organization {

namespace {

struct StateTexts {
  std::string_view name;
  std::string_view next_action;
};

// In the order of OrganizationState.
constexpr std::array<StateTexts, 9> kStateTexts = {{
    {"NotInitialized", texts::kNextNotInitialized},
    {"SourceUnreadable", texts::kNextSourceUnreadable},
    {"NeedsOrganization", texts::kNextNeedsOrganization},
    {"Ready", texts::kNextReady},
    {"Blocked", texts::kNextBlocked},
    {"AwaitingVerification", texts::kNextAwaitingVerification},
    {"Completed", texts::kNextCompleted},
    {"CompletedUnderPolicy", texts::kNextCompletedUnderPolicy},
    {"ClosedWithoutCompletion", texts::kNextClosedWithoutCompletion},
}};

const StateTexts& state_texts(OrganizationState state) {
  return kStateTexts.at(static_cast<size_t>(state));
}

OrganizationAction make_action(std::string_view id, std::vector<std::string> required_fields,
                               std::string_view instruction, std::string_view done_when) {
  return {.id = std::string(id),
          .required_fields = std::move(required_fields),
          .instruction = std::string(instruction),
          .done_when = std::string(done_when)};
}

bool has_action(const OrganizationReport& report, std::string_view id) {
  return std::ranges::any_of(report.actions, [id](const OrganizationAction& a) { return a.id == id; });
}

}  // namespace

OrganizationReport new_report() {
  OrganizationReport report;
  report.context_profile = "standard";
  report.minimal_structure = std::string(texts::kMinimalStructure);
  report.semantic_review = std::string(texts::kSemanticReview);
  report.completion_basis = std::string(texts::kBasisSourceStatus);
  report.recheck = {"kiv", "intake", "inspect", "--json"};
  return report;
}

OrganizationAction action_template(std::string_view id) {
  if (id == "sources") {
    return make_action(id, {"source path", "adapter", "authority role"}, texts::kSourcesInstruction,
                       texts::kSourcesDoneWhen);
  }
  if (id == "store") return make_action(id, {}, texts::kStoreInstruction, texts::kStoreDoneWhen);
  if (id == "upgrade") return make_action(id, {}, texts::kUpgradeInstruction, texts::kUpgradeDoneWhen);
  if (id == "rebind") return make_action(id, {}, texts::kRebindInstruction, texts::kRebindDoneWhen);
  if (id == "init") return make_action(id, {}, texts::kInitInstruction, texts::kInitDoneWhen);
  if (id == "goals") {
    return make_action(id, {"id", "title", "status", "summary or success_criteria", "provenance"},
                       texts::kGoalsInstruction, texts::kGoalsDoneWhen);
  }
  if (id == "work") {
    return make_action(id, {"id", "title", "status", "goal or goals", "acceptance", "next_action"},
                       texts::kWorkInstruction, texts::kWorkDoneWhen);
  }
  if (id == "dependencies") {
    return make_action(id, {"depends_on", "blocker", "next_action"}, texts::kDependenciesInstruction,
                       texts::kDependenciesDoneWhen);
  }
  if (id == "evidence") {
    return make_action(
        id,
        {"work_item", "source_sha", "command", "scope", "verified_at", "checks[].criteria", "report digest"},
        texts::kEvidenceInstruction, texts::kEvidenceDoneWhen);
  }
  return make_action(id, {}, texts::kRecheckInstruction, texts::kRecheckDoneWhen);
}

void record_gap(OrganizationReport& report, std::string_view code, std::string_view target,
                std::string_view detail, std::vector<core::SourceRef> source_refs,
                std::string_view action_id) {
  ++report.gap_total;
  if (report.gaps.size() < kReportListCap) {
    report.gaps.push_back({.code = std::string(code),
                           .target = std::string(target),
                           .detail = core::secrets::redact_text(detail),
                           .source_refs = std::move(source_refs),
                           .action = std::string(action_id)});
  }
  if (!has_action(report, action_id)) report.actions.push_back(action_template(action_id));
}

void record_unlisted_gaps(OrganizationReport& report, uint64_t count, std::string_view action_id) {
  report.gap_total += count;
  if (count > 0 && !has_action(report, action_id)) report.actions.push_back(action_template(action_id));
}

void finish_report(OrganizationReport& report) {
  report.truncated = report.gaps.size() < report.gap_total ||
                     report.executable_work.size() < report.executable_work_total ||
                     report.goals.size() < report.goal_total;
  core::organization::order_by_area(report.actions, &OrganizationAction::id);
  if (!report.actions.empty()) report.actions.push_back(action_template("recheck"));
  report.next_action = std::string(state_next_action(report.state));
}

std::string_view state_word(OrganizationState state) {
  return core::codec::enum_name(state);
}

core::Json state_value(OrganizationState state) {
  return core::Json(std::string(state_word(state)));
}

std::string_view state_name(OrganizationState state) {
  return state_texts(state).name;
}

std::string_view state_next_action(OrganizationState state) {
  return state_texts(state).next_action;
}

}  // namespace kiv::runtime::organization
