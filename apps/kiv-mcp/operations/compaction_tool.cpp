#include "kiv-mcp/operations/compaction_tool.hpp"

#include <utility>

#include "core/secrets/rejection.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::operations {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::ToolResult;

// The guidance may quote what the host reported: screened like any answer.
core::Result<ToolResult> answer(Json value) {
  KIV_TRY(core::secrets::reject_secret_value(value));
  return ToolResult::of_object(std::move(value));
}

// A read of runtime state only: the sources are not verified, so guidance
// stays readable while a source waits to be reindexed.
core::Result<ToolResult> compaction_get(const fs::path& root, const Json& arguments) {
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  auto permit = project::read_copy_gate().enter();
  KIV_TRY_ASSIGN(store::opening::StoreHandle snapshot, store::opening::open_read_in_place(database));
  KIV_TRY_ASSIGN(const args::InspectCompactionRequest a,
                 args::read_tool_arguments<args::InspectCompactionRequest>(arguments));
  KIV_TRY_ASSIGN(Json guidance, runtime::compaction::evaluate_compaction_guidance(snapshot, root, a.session,
                                                                                  a.include_observation));
  return answer(std::move(guidance));
}

}  // namespace

core::Result<ToolResult> run_compaction_tool(const fs::path& root, std::string_view tool, Json arguments,
                                             const store::opening::McpOperationContext* identified) {
  using tools::Operation;
  const std::optional<Operation> operation = tools::operation_of(tool);
  if (operation == Operation::SessionCompactionInspect) return compaction_get(root, arguments);
  if (operation != Operation::SessionCompactionObserve && operation != Operation::SessionCompactionDefer)
    return core::fail(core::Error::unsupported_op(std::string(tool)));
  // The store is opened before the arguments are read; the runtime compares
  // the expected revision inside its own write.
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  store.join_operation(identified);
  if (operation == Operation::SessionCompactionObserve) {
    KIV_TRY_ASSIGN(const runtime::compaction::ObserveCompactionRequest request,
                   args::read_observe_arguments(arguments));
    KIV_TRY_ASSIGN(Json recorded, runtime::compaction::record_compaction_observation(store, root, request));
    return answer(std::move(recorded));
  }
  KIV_TRY_ASSIGN(const args::DeferCompactionRequest a,
                 args::read_tool_arguments<args::DeferCompactionRequest>(arguments));
  const runtime::compaction::DeferCompactionRequest request{.session = a.session,
                                                            .observation_event_id = a.observation_event_id,
                                                            .expected_revision = a.expected_revision};
  KIV_TRY_ASSIGN(Json deferred, runtime::compaction::record_compaction_deferral(store, root, request));
  return answer(std::move(deferred));
}

}  // namespace kiv::mcp::operations
