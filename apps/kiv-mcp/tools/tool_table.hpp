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
  bool read_only = false;
  bool own_request_id = false;  // its schema requires a `request_id` of its own
  Conversation conversation = Conversation::None;
  Views views = Views::None;
  bool waits_gate = false;       // refused while its session waits for its user
  bool receipt_summary = false;  // a summary answer points at the recorded full receipt
  ReceiptEvents receipt_events{};
  bool appended_event_receipt = false;  // the event it appends, of a type not built in, is its receipt
};

// Listing order within each domain is the order of the rows.
inline constexpr ToolRow kTools[] = {
    {.operation = Operation::Status, .route = Route::Project, .domain = Domain::Query, .read_only = true},
    {.operation = Operation::Ready, .route = Route::Project, .domain = Domain::Query, .read_only = true},
    {.operation = Operation::WorkShow, .route = Route::Project, .domain = Domain::Query, .read_only = true},
    {.operation = Operation::Search, .route = Route::Project, .domain = Domain::Query, .read_only = true},
    {.operation = Operation::ContextCompile,
     .route = Route::Project,
     .domain = Domain::Context,
     .read_only = true,
     .conversation = Conversation::Selects},
    {.operation = Operation::WorkPrepare,
     .route = Route::Project,
     .domain = Domain::Context,
     .read_only = true,
     .views = Views::FullSummaryAction},
    {.operation = Operation::WorkAssess,
     .route = Route::Project,
     .domain = Domain::Context,
     .read_only = true},
    {.operation = Operation::WorkPrepareCompletion,
     .route = Route::Project,
     .domain = Domain::Context,
     .read_only = true},
    {.operation = Operation::WorkTransition,
     .route = Route::Project,
     .domain = Domain::Work,
     .conversation = Conversation::NamesSession,
     .views = Views::FullSummary,
     .waits_gate = true,
     .receipt_summary = true,
     .receipt_events = {"work.blocked", "work.reopened", "work.unblocked", "work.cancelled", "work.completed",
                        "work.progressed"}},
    {.operation = Operation::WorkManage,
     .route = Route::Project,
     .domain = Domain::Work,
     .receipt_events = {"management.assessed"}},
    {.operation = Operation::WorkGraph, .route = Route::Project, .domain = Domain::Work, .read_only = true},
    {.operation = Operation::EventAppend,
     .route = Route::Project,
     .domain = Domain::Evidence,
     .conversation = Conversation::Selects,
     .appended_event_receipt = true},
    {.operation = Operation::EvidenceAdd,
     .route = Route::Project,
     .domain = Domain::Evidence,
     .receipt_events = {"evidence.recorded"}},
    {.operation = Operation::SessionStart,
     .route = Route::Session,
     .domain = Domain::Session,
     .conversation = Conversation::Binds,
     .receipt_events = {"session.started"}},
    {.operation = Operation::SessionShow,
     .route = Route::Session,
     .domain = Domain::Session,
     .read_only = true},
    {.operation = Operation::SessionList,
     .route = Route::Session,
     .domain = Domain::Session,
     .read_only = true},
    {.operation = Operation::SessionCheckpoint,
     .route = Route::Session,
     .domain = Domain::Session,
     .receipt_events = {"checkpoint.created"}},
    {.operation = Operation::SessionEnd,
     .route = Route::Session,
     .domain = Domain::Session,
     .receipt_events = {"session.ended"}},
    {.operation = Operation::SessionResume,
     .route = Route::Session,
     .domain = Domain::Session,
     .conversation = Conversation::Binds,
     .waits_gate = true,
     .receipt_events = {"session.resumed"}},
    {.operation = Operation::SessionClaim,
     .route = Route::Session,
     .domain = Domain::Session,
     .receipt_events = {"work.claimed", "claim.expired", "claim.released"}},
    {.operation = Operation::SessionWait,
     .route = Route::Waiting,
     .domain = Domain::Continuity,
     .receipt_events = {"mcp.wait_created"}},
    {.operation = Operation::SessionReply,
     .route = Route::Waiting,
     .domain = Domain::Continuity,
     .receipt_events = {"mcp.wait_replied"}},
    {.operation = Operation::OperationGet,
     .route = Route::Receipt,
     .domain = Domain::Continuity,
     .read_only = true},
    {.operation = Operation::OperationRecover,
     .route = Route::Receipt,
     .domain = Domain::Continuity,
     .own_request_id = true},
    {.operation = Operation::SourceReindex, .route = Route::Waiting, .domain = Domain::Continuity},
    {.operation = Operation::ChangePreview,
     .route = Route::Change,
     .domain = Domain::Change,
     .read_only = true},
    {.operation = Operation::ChangeApply,
     .route = Route::Change,
     .domain = Domain::Change,
     .own_request_id = true},
    {.operation = Operation::ChangeStatus,
     .route = Route::Change,
     .domain = Domain::Change,
     .read_only = true},
    {.operation = Operation::ChangeRecover,
     .route = Route::Change,
     .domain = Domain::Change,
     .own_request_id = true},
    {.operation = Operation::SessionCompactionObserve,
     .route = Route::Compaction,
     .domain = Domain::Compaction,
     .receipt_events = {"client.compaction_observed"}},
    {.operation = Operation::SessionCompactionInspect,
     .route = Route::Compaction,
     .domain = Domain::Compaction,
     .read_only = true},
    {.operation = Operation::SessionCompactionDefer,
     .route = Route::Compaction,
     .domain = Domain::Compaction,
     .receipt_events = {"client.compaction_deferred"}},
    {.operation = Operation::ProjectsList,
     .route = Route::Registry,
     .domain = Domain::None,
     .read_only = true},
    {.operation = Operation::Workstream,
     .route = Route::Workstream,
     .domain = Domain::None,
     .read_only = true},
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

// The names of a domain's tools, in listing order.
template <Domain D>
inline constexpr auto kDomainTools = detail::names_in<D>();

}  // namespace kiv::mcp::tools
