// The fixed texts of the status views and the work progress record: what
// each view says about its own basis, where the rest can be read, and the
// guidance each queue bucket gives. Agents and tests match these texts
// exactly, so they live here once.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kiv::runtime::status::texts {

// Every text taken from a source document or a session is cut to this many characters.
inline constexpr size_t kTextCapCharacters = 240;
// Every bounded list of a view holds at most this many entries.
inline constexpr size_t kListCap = 5;
// A summary or action selection names at most this many work keys.
inline constexpr size_t kMaxSelectedKeys = 100;
inline constexpr size_t kMaxQueueLimit = 100;

inline constexpr int kSchemaVersion = 1;

// Work progress.
inline constexpr std::string_view kProgressBoundary =
    "Checkpoint progress does not modify the authoritative source or establish completion.";
inline constexpr std::string_view kProgressScope =
    "exact work, branch and current workstream ownership; includes active and closed sessions";
inline constexpr std::string_view kProgressTimestampBasis =
    "source projection receipt; source edit time is not recorded";
inline constexpr std::string_view kSessionDetailsMcp = "kiv_session_get";
inline constexpr std::string_view kWorkDetailsMcp = "kiv_work_get";

// Selection errors.
inline constexpr std::string_view kTooManyKeys = "summary accepts at most 100 work keys";
inline constexpr std::string_view kBadQueue =
    "queue must be all/current/ready/waiting/blocked; limit must be 1..100";

inline constexpr std::string_view kScopeCombination = "intersection";

// Summary view.
inline constexpr std::string_view kSummaryView = "summary";
inline constexpr std::string_view kSummaryCountBasis =
    "source status; acceptance and delivery are not inferred";
inline constexpr std::string_view kEmptySelectionNextAction =
    "No work in this selection; review its source scope.";
inline constexpr std::string_view kSourceFreshnessBasis = "all registered sources in this snapshot";
inline constexpr std::string_view kSummaryPendingBasis =
    "registered runtime mutation and checkpoint findings, project-wide";
inline constexpr std::array<std::string_view, 5> kSummaryOmissionDetails = {
    "status (full view)", "work show KEY", "source list", "recovery inspect", "host status REQUEST"};
inline constexpr std::array<std::string_view, 2> kSummaryNotEvaluated = {
    "host-private or filesystem-only pending receipts",
    "full evidence verification unless source_sha supplied"};
// A runtime finding counts as a pending operation when its code holds one of these.
inline constexpr std::array<std::string_view, 2> kPendingFindingMarkers = {"mutation", "checkpoint"};

// Work that is ready by its dependencies and status but not yet admitted by
// the organization diagnosis: `ready` lists it, the action view counts it as
// blocked. Every view that counts it says so in the same words ({} the count).
inline constexpr std::string_view kHeldReadyNote =
    "Held: {} ready by dependencies; not claimable until the organization gaps are closed (kiv ready lists "
    "them, kiv status counts them as blocked)";

// Action report.
inline constexpr std::string_view kActionView = "action";
inline constexpr std::string_view kActionCountBasis =
    "source status; queue buckets are navigation, not execution authorization or completion proof";
inline constexpr std::string_view kReadinessUnavailable = "readiness_unavailable";
inline constexpr std::string_view kExecutionBasis =
    "recorded registry and latest host report; not a live process probe";
inline constexpr std::string_view kWaitNextAction =
    "Collect and record the actual user reply before resuming.";
inline constexpr std::string_view kPrerequisiteNextAction =
    "Continue the unfinished prerequisite; recheck its source state.";
inline constexpr std::string_view kExecutionNextAction =
    "Inspect the recorded execution and original executor before any retry.";
inline constexpr std::string_view kHistoryBasis = "project-wide; original source status preserved";
inline constexpr std::string_view kHistoryNextAction =
    "Inspect original evidence and its recorded source SHA; never substitute current HEAD for historical "
    "proof";
inline constexpr std::array<std::string_view, 3> kHistoryDetails = {
    "work show KEY", "intake inspect --source-sha SHA", "status --view full"};
inline constexpr std::string_view kActionPendingBasis =
    "project-wide registered runtime findings; not a count of unfinished source tasks";
inline constexpr std::string_view kActionPendingDetails = "recovery inspect";
inline constexpr std::array<std::string_view, 2> kActionNotEvaluated = {
    "host-private or filesystem-only receipts", "live execution probes"};
inline constexpr std::string_view kActionOmissionDetails =
    "status --view full; work show KEY; ready remains the claim queue";
// Readiness blockers that describe the claim queue rather than the work; the action report leaves them out.
inline constexpr std::array<std::string_view, 2> kQueueOnlyBlockers = {"active_claim",
                                                                       "status_not_selectable"};
inline constexpr std::string_view kDependencyNotCompleted = "dependency_not_completed";

// The queue buckets, in report order.
enum class Bucket : uint8_t { Current, Ready, Waiting, Blocked };
inline constexpr std::array<std::string_view, 4> kBucketNames = {"current", "ready", "waiting", "blocked"};
inline constexpr std::string_view kAllBuckets = "all";

// The guidance of the first bucket that is not empty (current, ready,
// waiting), or of none when all three are.
struct BucketGuidance {
  std::string_view when;
  std::string_view basis;
  std::string_view next_action;
  std::string_view recheck;
};
inline constexpr std::array<BucketGuidance, 4> kBucketGuidance = {{
    {"Current work can be continued", "Source structure, dependencies and recorded claims",
     "Prepare the selected work; continue only with its owned session or explicitly resume it",
     "Source, ownership, wait or execution outcome changes"},
    {"Work is ready to claim", "Readiness and current source structure",
     "Prepare required context, then acquire an owned session before execution",
     "Claim conflict, source or dependency change"},
    {"Work is waiting", "Recorded user waits, executions or unfinished dependencies",
     "Resolve the indicated wait; query unknown results before retrying",
     "Actual reply, execution report or prerequisite completion"},
    {"No actionable work in this selection",
     "Current diagnostics and source status; history is not newly verified",
     "Inspect the cited current gap or selected completed work and its original evidence",
     "Source correction or explicit verification result"},
}};

}  // namespace kiv::runtime::status::texts
