/*
 * Compiles a work context through the shared handler and returns its summary as JSON. Arguments
 * that contradict each other are refused before the handler runs, and the session's waits are
 * added to the finished document afterwards, outside the compiled packet.
 */
#include "kiv-mcp/operations/context_tool.hpp"

#include <algorithm>
#include <utility>

#include "context/compile/compiled_context.hpp"
#include "core/codec/record.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "runtime/working_context/context_compile.hpp"

namespace kiv::mcp::operations {

core::Result<core::Json> compile_context_tool(
    const runtime::OpenedRead& read, const runtime::working_context::CompileInput& a,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextCompile> handler) {
  using core::Json;
  using runtime::working_context::CompiledWorkContext;
  KIV_TRY(hub::check_source_sha(a.source_sha));
  // Each names a baseline, so one at most may be given; with neither, the compile goes on.
  if (a.checkpoint && a.after_revision)
    return core::fail(core::Error::invalid_input("use checkpoint or after_revision, not both"));
  KIV_TRY_ASSIGN(
      const CompiledWorkContext compiled,
      handler(read,
              {.input = a, .branch = runtime::working_context::BranchRoad::FromFork, .continuity = true}));
  KIV_TRY_ASSIGN(Json document, context::compile::serialize_compiled_context(compiled.context));
  // No waits value means no "continuity" member at all. An empty list still gives one, with the
  // state "available" and an empty "waits" array.
  if (compiled.waits) {
    const bool waiting = std::ranges::any_of(
        *compiled.waits, [](const core::session::McpWait& wait) { return wait.status == "waiting_user"; });
    document["continuity"] =
        Json{{"scope", "Runtime wait/reply records; separate from the bounded source context packet."},
             {"state", waiting ? "waiting_user" : "available"},
             {"waits", core::codec::to_json(*compiled.waits)}};
  }
  return document;
}

}  // namespace kiv::mcp::operations
