#include "kiv-mcp/operations/context_tool.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "context/compile/compile_context.hpp"
#include "context/compile/compiled_context.hpp"
#include "core/codec/record.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "runtime/working_context/context_inputs.hpp"
#include "store/resume/session_lineage.hpp"

namespace kiv::mcp::operations {

core::Result<core::Json> compile_context_tool(store::opening::StoreHandle& store,
                                              const std::string& project_id,
                                              const std::filesystem::path& root, const args::ContextArgs& a) {
  using core::Json;
  KIV_TRY(hub::check_source_sha(a.source_sha));
  if (a.checkpoint && a.after_revision)
    return core::fail(core::Error::invalid_input("use checkpoint or after_revision, not both"));
  // The tool compiles a named branch from its fork rather than selecting it.
  context::request::ContextRequest request = runtime::working_context::context_request(a);
  request.branch_id.reset();
  KIV_TRY_ASSIGN(const context::compile::CompiledContext compiled,
                 a.branch ? context::compile::compile_branch_context(store, root, *a.branch, request)
                          : context::compile::compile_context(store, root, request));
  KIV_TRY_ASSIGN(Json document, context::compile::serialize_compiled_context(compiled));
  if (compiled.session_id) {
    KIV_TRY_ASSIGN(const std::vector<core::session::McpWait> waits,
                   store::resume::lineage_pending_waits(store, project_id, *compiled.session_id));
    const bool waiting = std::ranges::any_of(
        waits, [](const core::session::McpWait& wait) { return wait.status == "waiting_user"; });
    document["continuity"] =
        Json{{"scope", "Runtime wait/reply records; separate from the bounded source context packet."},
             {"state", waiting ? "waiting_user" : "available"},
             {"waits", core::codec::to_json(waits)}};
  }
  return document;
}

}  // namespace kiv::mcp::operations
