// What the server knows of each tool it publishes, in one table built at
// compile time: the operation it runs (its name comes from the shared
// operation table), the module that runs it, the domain that groups it, and
// the traits the executor, the catalogue and the modules act on. Every place
// that treats tools differently reads its row instead of comparing names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/operations/operation_table.hpp"

namespace kiv::mcp::tools {

using runtime::operations::Operation;

// The module a checked call is handed to.
enum class Route : std::uint8_t {
  Project,     // the project reads and writes
  Session,     // the session lifecycle
  Waiting,     // waits, replies and the explicit reindex
  Compaction,  // compaction telemetry and advice
  Change,      // reviewed source changes
  Receipt,     // durable operation outcomes
  Workstream,  // the shared-mode workstream tool
  Registry,    // the shared-mode project list, answered before any project is chosen
};

// The domain tool of the grouped exposure that lists the tool; None for the
// two shared-mode tools that stand outside every domain.
enum class Domain : std::uint8_t {
  None,
  Query,
  Context,
  Work,
  Evidence,
  Session,
  Continuity,
  Change,
  Compaction
};

// The `response_view` values a tool accepts besides none at all.
enum class Views : std::uint8_t { None, FullSummary, FullSummaryAction };

// How a tool treats a `conversation` argument. Unless it binds its own, a
// conversation given names the session bound to it.
enum class Conversation : std::uint8_t {
  None,          // the catalogue adds none (the tool's own schema may take one)
  Selects,       // the catalogue adds a nullable `conversation`
  NamesSession,  // as Selects, and the session is named by `session`, `conversation` or both
  Binds,         // its own `conversation` is bound to the session it starts
};

// The event types whose presence in the log proves that a run of a writing
// tool committed, for the recovery of an identified write.
using ReceiptEvents = std::array<std::string_view, 6>;

struct ToolRow {
  Operation operation;
  Route route;
  Domain domain;
  // Its place in the single-project flat listing, counted from 1; none (0) for
  // the two shared-mode tools, which the shared listings put first and last.
  std::uint8_t listed = 0;
  bool read_only = false;
  bool destructive = false;     // announced as a call that may destroy what it changes
  bool own_request_id = false;  // its schema requires a `request_id` of its own
  Conversation conversation = Conversation::None;
  Views views = Views::None;
  bool waits_gate = false;       // refused while its session waits for its user
  bool receipt_summary = false;  // a summary answer points at the recorded full receipt
  ReceiptEvents receipt_events{};
  bool appended_event_receipt = false;  // the event it appends, of a type not built in, is its receipt
  // What the catalogue announces the tool does, as its listings publish it.
  std::string_view description{};
};

// Listing order within each domain is the order of the rows; the flat listing
// is in the order of their `listed` places.
inline constexpr ToolRow kTools[] = {
    {.operation = Operation::Status,
     .route = Route::Project,
     .domain = Domain::Query,
     .listed = 1,
     .read_only = true,
     .description =
         "Daily action queue: continue, claimable, waiting, blocked; history is aggregated. Use "
         "view=full for earlier diagnostics. Explicit source_sha verifies reports. Reindex changed "
         "sources first; this query never writes."},
    {.operation = Operation::Ready,
     .route = Route::Project,
     .domain = Domain::Query,
     .listed = 2,
     .read_only = true,
     .description = "Read work eligible for a new claim. Active/in-progress work is excluded; blocked_total "
                    "means not selectable. Use kiv_project_status for continuation and waiting."},
    {.operation = Operation::WorkShow,
     .route = Route::Project,
     .domain = Domain::Query,
     .listed = 3,
     .read_only = true,
     .description = "Read one work item, exact acceptance, dependencies and decision/evidence summaries."},
    {.operation = Operation::Search,
     .route = Route::Project,
     .domain = Domain::Query,
     .listed = 8,
     .read_only = true,
     .description = "Search bounded summaries with structured filters. Search cache is built only in RAM; "
                    "event payloads and file bodies are excluded."},
    {.operation = Operation::ContextCompile,
     .route = Route::Project,
     .domain = Domain::Context,
     .listed = 4,
     .read_only = true,
     .conversation = Conversation::Selects,
     .description = "Compile the existing L1 context contract within budget. Incomplete context returns its "
                    "gaps with isError. Explicit branch uses fork delta."},
    {.operation = Operation::WorkPrepare,
     .route = Route::Project,
     .domain = Domain::Context,
     .listed = 23,
     .read_only = true,
     .views = Views::FullSummaryAction,
     .description = "Prepare readiness and required context. Consume context before checkpointing; no claim "
                    "or completion-policy change."},
    {.operation = Operation::WorkAssess,
     .route = Route::Project,
     .domain = Domain::Context,
     .listed = 21,
     .read_only = true,
     .description = "Assess management from contracts and attributed observations. Unknowns stay unknown; no "
                    "execution grant or completion-policy change."},
    {.operation = Operation::WorkPrepareCompletion,
     .route = Route::Project,
     .domain = Domain::Context,
     .listed = 24,
     .read_only = true,
     .description = "Validate actual report bytes and current acceptance coverage; derive hash/evidence "
                    "mapping. No verification execution or completion. Level is caller asserted."},
    {.operation = Operation::WorkTransition,
     .route = Route::Project,
     .domain = Domain::Work,
     .listed = 5,
     .destructive = true,
     .conversation = Conversation::NamesSession,
     .views = Views::FullSummary,
     .waits_gate = true,
     .receipt_summary = true,
     .receipt_events = {"work.blocked", "work.reopened", "work.unblocked", "work.cancelled", "work.completed",
                        "work.progressed"},
     .description = "Apply one source work action through domain revision/fingerprint/claim gates. Complete "
                    "requires every criterion's evidence mapping. Start sessions/claims via CLI."},
    {.operation = Operation::WorkManage,
     .route = Route::Project,
     .domain = Domain::Work,
     .listed = 22,
     .receipt_events = {"management.assessed"},
     .description = "Record attributed management observations for the current contract/session and stable "
                    "key. Continuous management never automatically downgrades."},
    {.operation = Operation::WorkGraph,
     .route = Route::Project,
     .domain = Domain::Work,
     .listed = 25,
     .read_only = true,
     .description =
         "Read dependencies, dependents, readiness and claims. Roots include required ancestors; no "
         "silent closure truncation. Host owns execution/concurrency."},
    {.operation = Operation::EventAppend,
     .route = Route::Project,
     .domain = Domain::Evidence,
     .listed = 6,
     .conversation = Conversation::Selects,
     .appended_event_receipt = true,
     .description =
         "Append a bounded generic event. Reserved lifecycle events require their domain operation; "
         "payload is data, never executed."},
    {.operation = Operation::EvidenceAdd,
     .route = Route::Project,
     .domain = Domain::Evidence,
     .listed = 7,
     .receipt_events = {"evidence.recorded"},
     .description =
         "Record evidence bindings and report reference. Verification fields are caller assertions; "
         "no report command is executed."},
    {.operation = Operation::SessionStart,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 9,
     .conversation = Conversation::Binds,
     .receipt_events = {"session.started"},
     .description =
         "Atomically bind this client's conversation to work; optionally claim. Identical bindings "
         "reuse the session. Inspect current claims/status."},
    {.operation = Operation::SessionShow,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 10,
     .read_only = true,
     .description = "Read session, binding, claims, checkpoints, interrupted saves and successor. "
                    "Runtime-only; available with stale sources."},
    {.operation = Operation::SessionList,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 11,
     .read_only = true,
     .description = "List this client's persistent sessions newest first. Use next_before_revision to read "
                    "older entries; transport connections are not work sessions."},
    {.operation = Operation::SessionCheckpoint,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 12,
     .receipt_events = {"checkpoint.created"},
     .description =
         "Save actual progress, including failures and context gaps, without changing source work. "
         "Never invent a context hash. expected_revision is the project revision, not "
         "session.revision. Supply agent to record an unverified caller declaration; changing "
         "agents requires kiv_session_resume. Omission retains compatibility and records an "
         "undeclared caller, not the session agent."},
    {.operation = Operation::SessionEnd,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 13,
     .receipt_events = {"session.ended"},
     .description = "Explicitly close a work session and release its claims. A transport disconnect does not "
                    "perform this action. Available with stale sources."},
    {.operation = Operation::SessionResume,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 14,
     .conversation = Conversation::Binds,
     .waits_gate = true,
     .receipt_events = {"session.resumed"},
     .description = "Resume a predecessor into a bound conversation: refresh context, inherit checkpoint and "
                    "transfer/acquire claims through resume gates."},
    {.operation = Operation::SessionClaim,
     .route = Route::Session,
     .domain = Domain::Session,
     .listed = 15,
     .receipt_events = {"work.claimed", "claim.expired", "claim.released"},
     .description = "Acquire a work claim with optional TTL, or release an explicitly identified claim owned "
                    "by the session."},
    {.operation = Operation::SessionWait,
     .route = Route::Waiting,
     .domain = Domain::Continuity,
     .listed = 16,
     .receipt_events = {"mcp.wait_created"},
     .description =
         "Save a checkpoint with caller-supplied progress and consumed context hash, then persist a "
         "user-input wait. The host collects input; KIV does not start a new model turn."},
    {.operation = Operation::SessionReply,
     .route = Route::Waiting,
     .domain = Domain::Continuity,
     .listed = 17,
     .receipt_events = {"mcp.wait_replied"},
     .description = "Record a user reply or explicit cancellation reason for this client's wait. Does not "
                    "execute work. Query the session and compile current context before continuing."},
    {.operation = Operation::OperationGet,
     .route = Route::Receipt,
     .domain = Domain::Continuity,
     .listed = 18,
     .read_only = true,
     .description = "Read this client's durable request outcome and exactly correlated domain receipts, "
                    "including after disconnect or restart. A started request has unknown outcome; never "
                    "replay it automatically."},
    {.operation = Operation::OperationRecover,
     .route = Route::Receipt,
     .domain = Domain::Continuity,
     .listed = 19,
     .own_request_id = true,
     .description = "Recover an unknown request only from its correlated committed terminal domain receipt. "
                    "Never re-executes the operation; a request no event carries is settled not committed "
                    "once no server runs it, and partial receipts stay unknown. Compile fresh context after "
                    "recovery."},
    {.operation = Operation::SourceReindex,
     .route = Route::Waiting,
     .domain = Domain::Continuity,
     .listed = 20,
     .description = "Explicitly refresh this registered project's source projections after authoritative "
                    "files change. Does not edit source files; partial failures remain visible."},
    {.operation = Operation::ChangePreview,
     .route = Route::Change,
     .domain = Domain::Change,
     .listed = 26,
     .read_only = true,
     .description = "Preview source change without writing. work_edit shows only changed fields. Keep "
                    "request_id; review before apply/status/recover."},
    {.operation = Operation::ChangeApply,
     .route = Route::Change,
     .domain = Domain::Change,
     .listed = 27,
     .destructive = true,
     .own_request_id = true,
     .description =
         "Apply reviewed preview at expected_revision. Query kiv_change_status for outcome. Changed "
         "sources/revisions or occupied contracts conflict; drafts remain non-executable."},
    {.operation = Operation::ChangeStatus,
     .route = Route::Change,
     .domain = Domain::Change,
     .listed = 28,
     .read_only = true,
     .description = "Inspect this client's source-change outcome even with stale sources. Use original "
                    "kind/request_id. Missing receipt does not prove no effect."},
    {.operation = Operation::ChangeRecover,
     .route = Route::Change,
     .domain = Domain::Change,
     .listed = 29,
     .destructive = true,
     .own_request_id = true,
     .description = "Recover inspected source change with the same client/kind/request_id. No Agent launch. "
                    "Related-file writes are recoverable, not atomic."},
    {.operation = Operation::SessionCompactionObserve,
     .route = Route::Compaction,
     .domain = Domain::Compaction,
     .listed = 30,
     .receipt_events = {"client.compaction_observed"},
     .description = "Record completed native compaction: stable ID, increasing sequence, actual request "
                    "usage/capacity; omit unknowns. One action; no session switch or compaction disable."},
    {.operation = Operation::SessionCompactionInspect,
     .route = Route::Compaction,
     .domain = Domain::Compaction,
     .listed = 31,
     .read_only = true,
     .description = "Read latest compaction action. include_observation adds measurements/costs. "
                    "Runtime-only; source freshness is not verified."},
    {.operation = Operation::SessionCompactionDefer,
     .route = Route::Compaction,
     .domain = Domain::Compaction,
     .listed = 32,
     .receipt_events = {"client.compaction_deferred"},
     .description = "After user postponement, defer the latest observation until next compaction. No "
                    "permission grant or session switch."},
    {.operation = Operation::ProjectsList,
     .route = Route::Registry,
     .domain = Domain::None,
     .read_only = true,
     .description = "List this authenticated client's registered project keys and access. Does not read "
                    "project source files."},
    {.operation = Operation::Workstream,
     .route = Route::Workstream,
     .domain = Domain::None,
     .read_only = true,
     .description =
         "Shared-service scoped reads. Start with capabilities, then list authorized scopes or bind "
         "work/session. Unsupported writes are rejected. Grants come from the operator, never from "
         "tool arguments."},
};

constexpr std::string_view name_of(const ToolRow& row) {
  return runtime::operations::tool_name(row.operation);
}

// The row of a tool by its exact, case-sensitive name; none for any other name.
constexpr const ToolRow* find_tool(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const ToolRow& row : kTools)
    if (name_of(row) == name) return &row;
  return nullptr;
}

// The tool a call names, looked up once, where the call arrives: the name as
// the caller wrote it and its row, none for an unknown name. The steps after
// read the row's traits from here rather than finding the name again.
struct CalledTool {
  constexpr CalledTool(std::string_view called) : name(called), row(find_tool(called)) {}
  constexpr CalledTool(const char* called) : CalledTool(std::string_view(called)) {}
  // A name whose row was found before, where the name has moved since.
  constexpr CalledTool(std::string_view called, const ToolRow* found) : name(called), row(found) {}

  std::string_view name;
  const ToolRow* row;

  constexpr std::optional<Operation> operation() const {
    if (!row) return std::nullopt;
    return row->operation;
  }
  // Only the tools whose row says so; an unknown name writes.
  constexpr bool read_only() const { return row && row->read_only; }
  // Unknown names go to the project module, which refuses them.
  constexpr Route route() const { return row ? row->route : Route::Project; }
};

// A write whose module runs it to its end, so that it may run as an identified
// write; the change and receipt tools keep receipts of their own.
constexpr bool is_dispatched_write(const ToolRow& row) {
  if (row.read_only) return false;
  return row.route == Route::Project || row.route == Route::Session || row.route == Route::Waiting ||
         row.route == Route::Compaction;
}

// is_dispatched_write of the tool of `operation`; false for an operation the table does not publish.
constexpr bool runs_to_its_end(Operation operation) {
  for (const ToolRow& row : kTools)
    if (row.operation == operation) return is_dispatched_write(row);
  return false;
}

namespace detail {
constexpr std::size_t count_in(Domain domain) {
  std::size_t n = 0;
  for (const ToolRow& row : kTools)
    if (row.domain == domain) ++n;
  return n;
}
template <Domain D>
constexpr auto names_in() {
  std::array<std::string_view, count_in(D)> names{};
  std::size_t i = 0;
  for (const ToolRow& row : kTools)
    if (row.domain == D) names[i++] = name_of(row);
  return names;
}
constexpr bool every_row_is_published() {
  for (std::size_t i = 0; i < std::size(kTools); ++i) {
    if (name_of(kTools[i]).empty()) return false;
    for (std::size_t j = i + 1; j < std::size(kTools); ++j)
      if (kTools[i].operation == kTools[j].operation) return false;
  }
  return true;
}
constexpr bool traits_agree() {
  for (const ToolRow& row : kTools) {
    if (row.read_only && (row.own_request_id || row.waits_gate || row.receipt_summary)) return false;
    if (row.receipt_summary && row.views == Views::None) return false;
    if ((row.domain == Domain::None) != (row.route == Route::Registry || row.route == Route::Workstream))
      return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::every_row_is_published(), "one row per published operation, each with a tool name");
static_assert(detail::traits_agree(),
              "a read takes no request id, waits gate or receipt; only shared tools stand apart");

// Whether `rows` (each with an `operation`) hold exactly one row for each tool `picks` chooses and none for
// any other: a table beside this one that misses a tool, or names one twice, fails the static_assert that
// checks it, so a tool without its row does not compile.
template <class Row, std::size_t N, class Picks>
constexpr bool one_row_per_tool(const Row (&rows)[N], Picks picks) {
  std::size_t picked = 0;
  for (const ToolRow& tool : kTools) {
    if (!picks(tool)) continue;
    ++picked;
    std::size_t found = 0;
    for (const Row& row : rows)
      if (row.operation == tool.operation) ++found;
    if (found != 1) return false;
  }
  return picked == N;
}

// The names of a domain's tools, in listing order.
template <Domain D>
inline constexpr auto kDomainTools = detail::names_in<D>();

}  // namespace kiv::mcp::tools
