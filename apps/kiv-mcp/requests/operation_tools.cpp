#include "kiv-mcp/requests/operation_tools.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/event_payload/validation.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv-mcp/args/operation_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/requests/identified_writes.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/requests/request_receipts.hpp"
#include "store/mcp/operation_receipts.hpp"
#include "store/mcp/operation_runs.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::requests {
namespace {

using core::Json;
using core::session::McpOperation;
using hub::ToolResult;

// A recover that cannot settle a request says what would, and never sends the caller back to itself.
constexpr std::string_view kStillRunning =
    "MCP request is still being run by another server process; query it with kiv_operation_get once that "
    "process has finished";
constexpr std::string_view kStillRunningNext =
    "Do not replay. Another server process is running this request; query kiv_operation_get after it "
    "finishes.";
constexpr std::string_view kUnproven =
    "MCP request's correlated events do not prove one outcome; inspect its domain receipts before writing "
    "again";
constexpr std::string_view kUnprovenNext =
    "Do not replay. Inspect the domain receipts and the objects they name; write again only under a new "
    "request_id once they show what happened.";

constexpr std::string_view kNotCommitted = "not_committed";
constexpr std::string_view kNeverWrote =
    "MCP request wrote nothing: no write of it reached the store and no server runs it any more; send it "
    "again under a new request_id";
constexpr std::string_view kNotCommittedNext =
    "No write of this request reached the store. Send the write again under a new request_id, after "
    "compiling fresh context.";

constexpr std::string_view kRecoveredNext =
    "Outcome recovered from the bound domain receipt without replay. Inspect the session/work and compile "
    "fresh "
    "context.";

}  // namespace

bool is_domain_receipt(const tools::CalledTool& tool, const store::events::EventRecord& event) {
  const tools::ToolRow* row = tool.row;
  if (!row) return false;
  if (row->appended_event_receipt) return !core::event_payload::is_builtin_event_type(event.event_type);
  return std::ranges::any_of(
      row->receipt_events, [&](std::string_view type) { return !type.empty() && type == event.event_type; });
}

namespace {

core::Result<ToolResult> inspect_answer(
    const std::filesystem::path& root, Json arguments, std::string_view client,
    runtime::operations::HandlerOf<tools::Operation::OperationGet> handler) {
  KIV_TRY_ASSIGN(const args::Inspect asked, args::read_tool_arguments<args::Inspect>(arguments));
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle snapshot, store::opening::open_read_in_place(database));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord found,
                 store::sources::find_project_by_root(snapshot, root));
  KIV_TRY_ASSIGN(const runtime::requests::RequestOutcome seen,
                 handler(snapshot, found.id, std::string(client), asked.request_id));
  Json view = operation_outcome_json(seen.receipt, seen.events, found.project_revision);
  KIV_TRY(core::secrets::reject_secret_value(view));
  return ToolResult::of_object(std::move(view));
}

}  // namespace

core::Result<ToolResult> recover_operation(const std::filesystem::path& root, Json arguments,
                                           std::string_view client) {
  KIV_TRY_ASSIGN(const args::Recover asked, args::read_tool_arguments<args::Recover>(arguments));
  KIV_TRY_ASSIGN(ReceiptStore opened, open_store_for_receipts(root));
  const std::string& project_id = opened.project.id;
  const uint64_t revision = opened.project.project_revision;
  // Taken before anything is read, so that no run can end, or write, between
  // the reads and what is decided from them.
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(const std::optional<store::mcp::OperationRunsLock> idle,
                 store::mcp::claim_idle_operation_runs(database));
  KIV_TRY_ASSIGN(const McpOperation receipt,
                 runtime::requests::find_request_receipt(opened.store, project_id, std::string(client),
                                                         asked.request_id));
  if (receipt.status != store::mcp::kStarted) return write_outcome_json(receipt, revision, true);

  KIV_TRY_ASSIGN(const std::vector<store::events::EventRecord> events,
                 store::mcp::list_operation_events(opened.store.connection, project_id, receipt.id,
                                                   store::mcp::kMaxOperationEvents));
  // The receipt names the tool it ran; its row is found once for every event.
  const tools::CalledTool recorded(receipt.tool);
  const auto proofs = std::ranges::count_if(
      events, [&](const store::events::EventRecord& event) { return is_domain_receipt(recorded, event); });
  const bool may_have_more = events.size() == store::mcp::kMaxOperationEvents;
  const bool committed = proofs == 1 && !may_have_more;
  // Every write of a run appends an event that carries its operation id; with
  // none, and no run under way anywhere, none of the request's writes happened.
  const bool never_wrote = events.empty() && idle.has_value();
  if (!committed && !never_wrote) {
    if (events.empty())
      return no_final_receipt_error(opened.store, project_id, revision, receipt, kStillRunning,
                                    kStillRunningNext);
    return no_final_receipt_error(opened.store, project_id, revision, receipt, kUnproven, kUnprovenNext);
  }

  KIV_TRY_ASSIGN(Json recovered, operation_outcome_view(opened.store, project_id, revision, receipt));
  recovered.erase("operation");
  recovered["read_only"] = false;
  recovered["recovered"] = true;
  recovered["continuation_requires_context"] = true;
  if (committed) {
    recovered["write_outcome"] = "committed";
    recovered["outcome"] = "committed";
    recovered["next_action"] = kRecoveredNext;
  } else {
    recovered["ok"] = false;
    recovered["write_outcome"] = kNotCommitted;
    recovered["outcome"] = kNotCommitted;
    recovered["next_action"] = kNotCommittedNext;
    recovered["error"] =
        core::codec::to_json(core::render_report(core::Error::mutation_conflict(std::string(kNeverWrote))));
  }
  KIV_TRY_ASSIGN(const store::mcp::ReceiptWrite stored,
                 store::mcp::record_operation_outcome(opened.store, project_id, asked.expected_revision,
                                                      receipt, std::move(recovered), !committed, true));
  return write_outcome_json(stored.operation, stored.event.project_revision, false);
}

namespace {

using ReceiptAnswer = core::Result<ToolResult> (*)(const std::filesystem::path& root, Json arguments,
                                                   std::string_view client);
using ReceiptRow = hub::ToolRow<ReceiptAnswer>;

// The recovery is still the tool's own: it decides from the receipt, its
// correlated events and the run lock, and records what it proved.
constexpr ReceiptRow kReceiptRows[] = {
    hub::shared_row<ReceiptAnswer, tools::Operation::OperationGet, inspect_answer>(),
    hub::own_row<ReceiptAnswer, tools::Operation::OperationRecover, recover_operation>(),
};

}  // namespace

core::Result<ToolResult> inspect_operation(const std::filesystem::path& root, Json arguments,
                                           std::string_view client) {
  const ReceiptRow* row = hub::find_row<ReceiptAnswer>(kReceiptRows, tools::Operation::OperationGet);
  return row->answer(root, std::move(arguments), client);
}

runtime::operations::HandlerId receipt_tool_handler(runtime::operations::Operation operation) {
  const ReceiptRow* row = hub::find_row<ReceiptAnswer>(kReceiptRows, operation);
  return row == nullptr ? nullptr : row->handler;
}

}  // namespace kiv::mcp::requests
