/*
 * Answers the two receipt tools: it parses the arguments, opens the project's store, hands the
 * work to a shared runtime handler and shapes what comes back into a tool result. Both public
 * entry points go through run_receipt_tool, which finds the operation's row in kReceiptRows and
 * calls the answer function bound there. Inspection reads from a held opening and returns a view,
 * while recovery opens the store for receipts and may record an outcome. Recovery also passes
 * count_domain_receipts down, so that the handler can count the events that prove a run;
 * is_domain_receipt is the rule behind that count.
 */
#include "kiv-mcp/requests/operation_tools.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/event_payload/validation.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv-mcp/args/operation_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/requests/identified_writes.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/request_handlers.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/requests/request_receipts.hpp"
#include "store/mcp/operation_receipts.hpp"

namespace kiv::mcp::requests {
namespace {

using core::Json;
using hub::ToolResult;
using runtime::requests::RecoveredRequest;
using runtime::requests::RecoveryState;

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

}  // namespace

bool is_domain_receipt(const tools::CalledTool& tool, const store::events::EventRecord& event) {
  const tools::ToolRow* row = tool.row;
  // A tool name without a row proves nothing, so none of its events count as receipts.
  if (!row) return false;
  // A tool that appends an event of the caller's choosing has no fixed list of types, so a type
  // outside the built-in ones counts: for kiv_event_append, note.added is a receipt and
  // session.started is not.
  if (row->appended_event_receipt) return !core::event_payload::is_builtin_event_type(event.event_type);
  // Empty entries of the list are skipped, so an event with an empty type cannot match one.
  return std::ranges::any_of(
      row->receipt_events, [&](std::string_view type) { return !type.empty() && type == event.event_type; });
}

namespace {

core::Result<ToolResult> inspect_answer(
    const std::filesystem::path& root, Json arguments, std::string_view client,
    runtime::operations::HandlerOf<tools::Operation::OperationGet> handler) {
  KIV_TRY_ASSIGN(const args::Inspect asked, args::read_tool_arguments<args::Inspect>(arguments));
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(runtime::RecordedRead read,
                 runtime::open_recorded_read(root, database, runtime::ReadHold::Held));
  // Both references point into `read`, which has to outlive them. They come from one opening, so
  // the revision shown belongs to the same read as the receipt and its events.
  store::opening::StoreHandle& snapshot = read.store;
  const store::sources::ProjectRecord& found = read.project;
  // The client goes along with the request id, so an id that another client used is answered as
  // not found.
  KIV_TRY_ASSIGN(const runtime::requests::RequestOutcome seen,
                 handler(snapshot, found.id, std::string(client), asked.request_id));
  Json view = runtime::requests::operation_outcome_json(seen.receipt, seen.events, found.project_revision);
  // The view carries what events recorded earlier, so it is checked before it leaves; a refusal
  // replaces the whole answer with an error.
  KIV_TRY(core::secrets::reject_secret_value(view));
  return ToolResult::of_object(std::move(view));
}

// The events of `events` that a successful run of `tool` appends; its row is found once for every event.
std::size_t count_domain_receipts(std::string_view tool,
                                  const std::vector<store::events::EventRecord>& events) {
  const tools::CalledTool recorded(tool);
  return static_cast<std::size_t>(std::ranges::count_if(
      events, [&](const store::events::EventRecord& event) { return is_domain_receipt(recorded, event); }));
}

core::Result<ToolResult> recover_answer(
    const std::filesystem::path& root, Json arguments, std::string_view client,
    runtime::operations::HandlerOf<tools::Operation::OperationRecover> handler) {
  KIV_TRY_ASSIGN(const args::Recover asked, args::read_tool_arguments<args::Recover>(arguments));
  KIV_TRY_ASSIGN(ReceiptStore opened, open_store_for_receipts(root));
  const std::string& project_id = opened.project.id;
  // Read before the handler runs. Recording an outcome moves the project to a later revision, so
  // this number serves the answers that record nothing, and the Recorded answer takes its revision
  // from the event just written.
  const uint64_t revision = opened.project.project_revision;
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(RecoveredRequest recovered, handler(opened.store, opened.project, database,
                                                     {.client = std::string(client),
                                                      .request_id = asked.request_id,
                                                      .expected_revision = asked.expected_revision},
                                                     count_domain_receipts));
  // Three states answer from inside the switch. Recorded leaves it for the return below, the one
  // place that reads recovered.recorded.
  switch (recovered.state) {
    case RecoveryState::Final:
      // `true` marks a replay, since the receipt was final before this call; the Recorded answer
      // passes false because this call settled the request.
      return write_outcome_json(recovered.receipt, revision, true);
    case RecoveryState::Running:
      return no_final_receipt_error(opened.store, project_id, revision, recovered.receipt, kStillRunning,
                                    kStillRunningNext);
    case RecoveryState::Unproven:
      return no_final_receipt_error(opened.store, project_id, revision, recovered.receipt, kUnproven,
                                    kUnprovenNext);
    case RecoveryState::Recorded:
      break;
  }
  return write_outcome_json(recovered.recorded->operation, recovered.recorded->event.project_revision, false);
}

using ReceiptAnswer = core::Result<ToolResult> (*)(const std::filesystem::path& root, Json arguments,
                                                   std::string_view client);
using ReceiptRow = hub::ToolRow<ReceiptAnswer>;

// shared_row fills in the runtime handler, which gives both entries the ReceiptAnswer signature
// although the two answer functions take handlers of different types.
constexpr ReceiptRow kReceiptRows[] = {
    hub::shared_row<ReceiptAnswer, tools::Operation::OperationGet, inspect_answer>(),
    hub::shared_row<ReceiptAnswer, tools::Operation::OperationRecover, recover_answer>(),
};
// Ties the rows to the tool table at compile time: a tool given the Receipt route without a row
// here stops the build.
static_assert(tools::one_row_per_tool(kReceiptRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Receipt;
                                      }),
              "one row per receipt tool");

core::Result<ToolResult> run_receipt_tool(tools::Operation operation, const std::filesystem::path& root,
                                          Json arguments, std::string_view client) {
  // Precondition: `operation` has a row in kReceiptRows. Both callers name one listed there, which
  // is why the result is used without a null check.
  const ReceiptRow* row = hub::find_row<ReceiptAnswer>(kReceiptRows, operation);
  return row->answer(root, std::move(arguments), client);
}

}  // namespace

core::Result<ToolResult> inspect_operation(const std::filesystem::path& root, Json arguments,
                                           std::string_view client) {
  return run_receipt_tool(tools::Operation::OperationGet, root, std::move(arguments), client);
}

core::Result<ToolResult> recover_operation(const std::filesystem::path& root, Json arguments,
                                           std::string_view client) {
  return run_receipt_tool(tools::Operation::OperationRecover, root, std::move(arguments), client);
}

const hub::RowFacts* receipt_tool_row(runtime::operations::Operation operation) {
  return hub::find_row<ReceiptAnswer>(kReceiptRows, operation);
}

}  // namespace kiv::mcp::requests
