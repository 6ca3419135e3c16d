/*
 * Answers the compaction tools from a table that ties each operation to an adapter here and to the
 * runtime's handler. run_compaction_tool finds the row and calls its adapter, which opens the
 * store, reads the arguments, runs the handler and passes the result through the credential
 * screen. compaction_tool_row hands out the same rows, so that a write's arguments can be judged
 * before the write begins.
 */
#include "kiv-mcp/operations/compaction_tool.hpp"

#include <utility>

#include "core/compaction/validation.hpp"
#include "core/secrets/rejection.hpp"
#include "core/time.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/read_opening.hpp"

namespace kiv::mcp::operations {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::find_row;
using hub::own_row;
using hub::shared_row;
using hub::ToolResult;
using hub::ToolRow;
using runtime::operations::HandlerOf;
using tools::Operation;

// The guidance may quote what the host reported: screened like any answer.
core::Result<ToolResult> answer(Json value) {
  // For observe and defer the handler has already run when this refuses, so an error from here
  // does not say that nothing was recorded.
  KIV_TRY(core::secrets::reject_secret_value(value));
  return ToolResult::of_object(std::move(value));
}

// A read of runtime state only: the sources are not verified, so guidance
// stays readable while a source waits to be reindexed.
core::Result<ToolResult> compaction_get(const fs::path& root, const Json& arguments,
                                        const store::opening::McpOperationContext*,
                                        HandlerOf<Operation::SessionCompactionInspect> handler) {
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  // Declared before the snapshot and so destroyed after it: the gate stays entered for as long as
  // the copy is open, on the error returns too.
  auto permit = project::read_copy_gate().enter();
  KIV_TRY_ASSIGN(store::opening::StoreHandle snapshot,
                 runtime::open_read_store(database, runtime::ReadHold::Held));
  // Read after the store is opened, as in the writes: if both the store and the arguments are bad,
  // the caller gets the store's error.
  KIV_TRY_ASSIGN(const runtime::operations::InputOf<Operation::SessionCompactionInspect> a,
                 args::read_tool_arguments<runtime::operations::InputOf<Operation::SessionCompactionInspect>>(
                     arguments));
  KIV_TRY_ASSIGN(Json guidance, handler(snapshot, root, a));
  return answer(std::move(guidance));
}

// The store is opened before the arguments are read; the runtime compares
// the expected revision inside its own write.
core::Result<store::opening::StoreHandle> open_write(const fs::path& root,
                                                     const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  return runtime::open_write_store(database, identified);
}

// Reads the arguments itself even where read_observe_ahead has read them, since that function
// returns a status and not the request.
core::Result<ToolResult> compaction_observe(const fs::path& root, const Json& arguments,
                                            const store::opening::McpOperationContext* identified,
                                            HandlerOf<Operation::SessionCompactionObserve> handler) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_write(root, identified));
  KIV_TRY_ASSIGN(const runtime::compaction::ObserveCompactionRequest request,
                 args::read_observe_arguments(arguments));
  KIV_TRY_ASSIGN(const runtime::compaction::RecordedCompaction recorded, handler(store, root, request));
  return answer(runtime::compaction::recorded_compaction_view(recorded));
}

core::Result<ToolResult> compaction_defer(const fs::path& root, const Json& arguments,
                                          const store::opening::McpOperationContext* identified,
                                          HandlerOf<Operation::SessionCompactionDefer> handler) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_write(root, identified));
  KIV_TRY_ASSIGN(
      const runtime::operations::InputOf<Operation::SessionCompactionDefer> request,
      args::read_tool_arguments<runtime::operations::InputOf<Operation::SessionCompactionDefer>>(arguments));
  KIV_TRY_ASSIGN(const runtime::compaction::RecordedCompaction deferred, handler(store, root, request));
  return answer(runtime::compaction::recorded_compaction_view(deferred));
}

using CompactionAnswer = core::Result<ToolResult> (*)(const fs::path& root, const Json& arguments,
                                                      const store::opening::McpOperationContext* identified);
using CompactionRow = ToolRow<CompactionAnswer>;

// What the store would refuse of the report before it reads anything is refused before the write's
// receipts: an observation after the server's clock among it.
core::Status read_observe_ahead(const Json& arguments) {
  KIV_TRY_ASSIGN(const runtime::compaction::ObserveCompactionRequest request,
                 args::read_observe_arguments(arguments));
  // One clock reading serves both the validation and the clock check, so the two cannot disagree.
  // With now at 4000, an observed_at of 5000 is refused, and the path given points to that member
  // of the arguments.
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  const core::compaction::CompactionObservation& observation = request.observation;
  KIV_TRY(args::not_after_clock(core::compaction::validate_observation(observation, now),
                                "/observation/observed_at", observation.observed_at, now));
  // The policy is optional; a report without one has no threshold to check.
  if (request.policy) KIV_TRY(core::compaction::validate_threshold_percent(*request.policy));
  return {};
}

// The adapters take a fourth parameter, the runtime's handler, which CompactionAnswer lacks;
// shared_row supplies it from the operation. The two writes also name a reader that judges their
// arguments ahead, while the inspection, being a read, has none.
constexpr CompactionRow kCompactionRows[] = {
    shared_row<CompactionAnswer, Operation::SessionCompactionObserve, compaction_observe,
               read_observe_ahead>(),
    shared_row<CompactionAnswer, Operation::SessionCompactionInspect, compaction_get>(),
    shared_row<CompactionAnswer, Operation::SessionCompactionDefer, compaction_defer,
               args::reads_as<runtime::operations::InputOf<Operation::SessionCompactionDefer>>>(),
};
// The build stops when a tool routed to Compaction has no row or more than one, so a new
// compaction tool needs its row here.
static_assert(tools::one_row_per_tool(kCompactionRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Compaction;
                                      }),
              "one row per compaction tool");

}  // namespace

core::Result<ToolResult> run_compaction_tool(const fs::path& root, const tools::CalledTool& tool,
                                             Json arguments,
                                             const store::opening::McpOperationContext* identified) {
  const CompactionRow* row = find_row<CompactionAnswer>(kCompactionRows, tool.operation());
  // Reached when the called tool belongs to another module; the error carries the tool's name.
  if (row == nullptr) return core::fail(core::Error::unsupported_op(std::string(tool.name)));
  // Calls the adapter alone. The row's ahead reader is not run here; it is reached through
  // compaction_tool_row.
  return row->answer(root, arguments, identified);
}

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// must not free it.
const hub::RowFacts* compaction_tool_row(Operation operation) {
  return find_row<CompactionAnswer>(kCompactionRows, operation);
}

}  // namespace kiv::mcp::operations
