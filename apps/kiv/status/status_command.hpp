// `kiv status` and `kiv ready`: the two everyday read commands. Their
// grammar, their records, and the checks that tie the status queue and scope
// selectors to the view before the handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/onboarding/onboarding_commands.hpp"
#include "runtime/operations/intake_handlers.hpp"
#include "runtime/operations/status_handlers.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_views.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/claim_record.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::cli::inline status {

// The work, goal and milestone that limit the action or summary view.
struct StatusScope {
  std::vector<std::string> work;
  std::optional<std::string> goal;
  std::optional<std::string> milestone;
  bool operator==(const StatusScope&) const = default;
};

struct QueueRequest {
  std::string queue;
  uint64_t offset = 0;
  uint16_t page_size = 20;
};

// What the status handler is asked for once the view checks passed.
struct StatusRequest {
  std::optional<std::string> branch;
  std::optional<std::string> source_sha;
  bool cached = false;
  std::optional<StatusScope> scope;  // absent for the full view
  bool action = false;               // the view is "action"
  std::optional<QueueRequest> queue;
};

namespace status_grammar {
inline constexpr core::args::Word kQueues[] = {{"all"}, {"current"}, {"ready"}, {"waiting"}, {"blocked"}};
inline constexpr core::args::Word kViews[] = {{"action"}, {"full"}, {"summary"}};
inline constexpr std::string_view kNeedsQueue[] = {"queue"};
inline constexpr std::string_view kCachedHelp =
    "Use the last recorded snapshot without refreshing business sources";

inline constexpr core::args::Option kStatusOptions[] = {
    {.name = "queue",
     .kind = core::args::ValueKind::Word,
     .value_name = "QUEUE",
     .help = "Return one page of current queue items (does not include terminal history)",
     .words = kQueues},
    {.name = "offset",
     .kind = core::args::ValueKind::Unsigned,
     .value_name = "OFFSET",
     .default_value = "0",
     .needs = kNeedsQueue},
    {.name = "page-size",
     .kind = core::args::ValueKind::Unsigned,
     .value_name = "PAGE_SIZE",
     .default_value = core::args::decimal<runtime::status::kDefaultPageSize>,
     .min = 1,
     .max = runtime::status::kMaxPageSize,
     .needs = kNeedsQueue},
    {.name = "view",
     .kind = core::args::ValueKind::Word,
     .value_name = "VIEW",
     .help = "Action is the daily queue; full/summary retain the earlier diagnostic views",
     .default_value = "action",
     .words = kViews},
    {.name = "work",
     .value_name = "WORK",
     .help = "Exact work keys in the action/summary scope; repeat to select several",
     .repeatable = true},
    {.name = "goal", .value_name = "GOAL"},
    {.name = "milestone", .value_name = "MILESTONE"},
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "cached", .kind = core::args::ValueKind::Flag, .help = kCachedHelp},
    {.name = "source-sha",
     .value_name = "SOURCE_SHA",
     .help = "Verify completion reports against this explicit full source SHA"},
};

inline constexpr core::args::Option kReadyOptions[] = {
    {.name = "limit",
     .kind = core::args::ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<runtime::status::kDefaultReadyLimit>},
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "cached", .kind = core::args::ValueKind::Flag, .help = kCachedHelp},
};
}  // namespace status_grammar

inline constexpr core::args::Command kStatusCommand{
    .name = "status",
    .about = "Refresh source projections and summarize current project work",
    .options = status_grammar::kStatusOptions,
};

inline constexpr core::args::Command kReadyCommand{
    .name = "ready",
    .about = "List dependency-ready work with explicit reasons for excluded work",
    .options = status_grammar::kReadyOptions,
};

// The view checks, first failure wins: a queue needs the action view; scope
// selectors need the action or summary view.
core::Result<StatusRequest> status_request(const runtime::status::StatusInput& input);

// Prints the chosen view of the project, or when the project cannot be
// opened the organization report of an unreadable project; an incomplete
// source projection fails SourceStale after the view was printed.
core::Status run_status(Frame& frame, const runtime::status::StatusInput& input,
                        runtime::operations::HandlerOf<runtime::operations::Operation::Status> handler);

// `kiv intake inspect`: exactly `status --view full` (refreshed, unscoped, no queue).
core::Status run_intake_inspect(Frame& frame, const onboarding::IntakeInspectArgs& args);

// The runners of the intake tree's operations: `review` as the onboarding
// area runs it, `inspect` the status view.
std::span<const OperationRunner> intake_runners();

// The work views both programs print, under the names the commands use.
using runtime::status::active_claims_json;
using runtime::status::ready_json;
using runtime::status::work_item_view_json;

// The text of the action report: counts, the guidance's next step, each
// queue's entries, the organization gaps of the selection and the completion
// history. A member the report lacks prints as null (counts) or empty (texts).
std::string render_action_text(std::string_view project_name, const core::Json& report);

// The text of the summary report: counts and the next action as JSON, then
// the progress of the current work, or else of the suggested work.
std::string render_summary_text(std::string_view project_name, const core::Json& report);

// The text block of a work item's progress object (empty for null);
// `replacement` stands in for the source action's text.
std::string render_work_text(const core::Json& progress, std::optional<std::string_view> replacement = {});

// The claim queue: the first `limit` (1..100) ready entries, a sample of the
// entries that cannot be claimed and the counts of their reasons. The limit
// is checked before the project is opened; an incomplete source projection
// fails SourceStale after the queue was printed.
core::Status run_ready(Frame& frame, const runtime::status::ReadyInput& input,
                       runtime::operations::HandlerOf<runtime::operations::Operation::Ready> handler);

// clang-format off
}  // namespace kiv::cli::status
// clang-format on
