// The organization report: how well a project's authoritative documents are
// organized for an agent to start business work, and how far its declared
// completion is verified. One record, filled by the diagnosis of a project
// and by the guidance given when no diagnosis can run; every report goes
// through `new_report`, `record_gap` and `finish_report`, so its lists stay
// bounded and every recorded gap names an action that repairs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/ordinary_records.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::runtime::organization {

// The overall state; its JSON form is its word (`state_value`), its text form
// its name (`state_name`).
enum class OrganizationState : uint8_t {
  NotInitialized,
  SourceUnreadable,
  NeedsOrganization,
  Ready,
  Blocked,
  AwaitingVerification,
  Completed,
  CompletedUnderPolicy,
  ClosedWithoutCompletion,
};

// One active source of the project, as the diagnosis lists it.
struct OrganizationSourceRow {
  std::string domain;
  std::string role;
  std::string locator;
  uint64_t revision = 0;
  core::SourceFreshness freshness = core::SourceFreshness::Stale;
  bool operator==(const OrganizationSourceRow&) const = default;
};

// One primary goal.
struct OrganizationGoalRow {
  std::string key;
  std::string title;
  std::string status;  // as the source writes it
  bool source_declared = false;
  std::string confirmation_basis;  // always texts::kGoalConfirmationBasis
  core::SourceRef source_ref;
  bool operator==(const OrganizationGoalRow&) const = default;
};

// One source that declares an ordinary work policy.
struct OrganizationPolicyRow {
  std::string source_id;  // ULID
  core::OrdinaryWorkPolicy policy;
  std::string fingerprint;
  bool operator==(const OrganizationPolicyRow&) const = default;
};

// What is wrong, where, and which action repairs it.
struct OrganizationGap {
  std::string code;
  std::string target;  // "project", a goal key, a work item key, an area or a domain
  std::string detail;  // redacted when recorded
  std::vector<core::SourceRef> source_refs;
  std::string action;  // the id of the repairing action
  bool operator==(const OrganizationGap&) const = default;
};

struct OrganizationAction {
  std::string id;
  std::vector<std::string> required_fields;
  std::string instruction;
  std::string done_when;
  bool operator==(const OrganizationAction&) const = default;
};

struct OrganizationReport {
  uint64_t schema_version = 1;
  OrganizationState state = OrganizationState::NeedsOrganization;
  std::string context_profile;  // "standard" or "minimal"
  std::optional<uint64_t> project_revision;
  bool business_execution_ready = false;
  std::vector<std::string> executable_work;  // at most kReportListCap keys
  uint64_t executable_work_total = 0;
  // The diagnosis's OrganizationSourceRow values; an intake preview's own rows.
  std::vector<core::Json> sources;
  std::vector<OrganizationGoalRow> goals;  // at most kReportListCap rows
  uint64_t goal_total = 0;
  std::vector<OrganizationGap> gaps;  // the first kReportListCap gaps recorded
  uint64_t gap_total = 0;
  uint64_t historical_gap_total = 0;
  bool truncated = false;
  std::vector<OrganizationAction> actions;
  std::string minimal_structure;
  std::string semantic_review;
  std::string completion_basis;
  std::optional<std::string> source_sha;
  uint64_t source_completed = 0;
  uint64_t verified_completed = 0;
  uint64_t completion_not_checked = 0;
  uint64_t completion_check_blocked = 0;
  uint64_t completion_verification_failed = 0;
  uint64_t user_confirmed_completed = 0;
  uint64_t business_checked_completed = 0;
  std::vector<OrganizationPolicyRow> ordinary_work_policies;
  uint64_t source_cancelled = 0;
  uint64_t source_archived = 0;
  std::vector<std::string> recheck;
  std::string next_action;
  bool operator==(const OrganizationReport&) const = default;
};

// Work keys ordered by bytes, looked up by any string view.
using WorkKeySet = std::set<std::string, std::less<>>;

// A diagnosis's report with the two key sets the status views read beside
// it; the sets are never serialized.
struct OrganizationDiagnosis {
  OrganizationReport report;
  WorkKeySet executable_keys;  // every executable work item, not only the listed ones
  WorkKeySet candidate_keys;   // open items that passed every structural check, before readiness blockers
  // The goal-support edges the diagnosis read (their heads), for views built from the same read.
  std::vector<store::work::WorkEdgeHead> goal_links;
};

// Bound of the gap, executable work and goal lists.
inline constexpr size_t kReportListCap = 100;

// A report in its initial state: `needs_organization`, standard profile, the
// fixed texts, `recheck` "kiv intake inspect --json", every count zero.
OrganizationReport new_report();

// Counts the gap; stores it (detail redacted) while fewer than kReportListCap
// are stored; registers the action of `action_id` once, in first-use order,
// whether the gap was stored or not.
void record_gap(OrganizationReport& report, std::string_view code, std::string_view target,
                std::string_view detail, std::vector<core::SourceRef> source_refs,
                std::string_view action_id);

// Counts `count` more gaps of that action once the report's list is full.
void record_unlisted_gaps(OrganizationReport& report, uint64_t count, std::string_view action_id);

// Sets `truncated`, orders the actions by area (stably), appends `recheck`
// behind any other action and sets `next_action` from the state.
void finish_report(OrganizationReport& report);

// The action of a template id; an id without its own template gets the
// recheck texts and no required fields.
OrganizationAction action_template(std::string_view id);

// The state's word ("needs_organization"), its JSON form.
std::string_view state_word(OrganizationState state);
core::Json state_value(OrganizationState state);
// The state's name ("NeedsOrganization"), its text form.
std::string_view state_name(OrganizationState state);
// The state's next-action text.
std::string_view state_next_action(OrganizationState state);

}  // namespace kiv::runtime::organization

namespace kiv::core::codec {
KIV_ENUM(runtime::organization::OrganizationState, "not_initialized", "source_unreadable",
         "needs_organization", "ready", "blocked", "awaiting_verification", "completed",
         "completed_under_policy", "closed_without_completion");
KIV_RECORD(runtime::organization::OrganizationSourceRow);
KIV_RECORD(runtime::organization::OrganizationGoalRow);
KIV_RECORD(runtime::organization::OrganizationPolicyRow);
KIV_RECORD(runtime::organization::OrganizationGap);
KIV_RECORD(runtime::organization::OrganizationAction);
KIV_RECORD(runtime::organization::OrganizationReport);
}  // namespace kiv::core::codec
