// Store calls of the server alone: kiv_session_get shows a session with its conversation's binding and waits.
#include "kiv-mcp/lifecycle/session_view.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/session/session_json.hpp"
#include "runtime/session/session_operations.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/resume/session_lineage.hpp"

namespace kiv::mcp::lifecycle {

using core::Json;

// Takes the store and the project record out of the recorded read and drops the rest. The read is
// opened as Held, so the separate loads that session_view makes on this store describe one state.
core::Result<SessionReadContext> open_store_for_session_read(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(runtime::RecordedRead read,
                 runtime::open_recorded_read(root, database, runtime::ReadHold::Held));
  return SessionReadContext{std::move(read.store), std::move(read.project)};
}

// Makes three loads on the same store, and the first that fails ends the call with its error, so a
// partial view is never returned. A session without a binding is no failure: its binding is shown
// as null.
core::Result<Json> session_view(
    store::opening::StoreHandle& store, const std::string& project_id, uint64_t project_revision,
    const std::string& session_id,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionShow> load) {
  KIV_TRY_ASSIGN(const std::vector<core::session::McpWait> waits,
                 store::resume::lineage_pending_waits(store, project_id, session_id));
  KIV_TRY_ASSIGN(const runtime::session::SessionDetail detail,
                 load(store, project_id, session_id, runtime::session::InheritedCheckpoint::Recovery));
  KIV_TRY_ASSIGN(const std::optional<core::session::McpSessionBinding> binding,
                 store::mcp::load_session_binding(store, project_id, session_id));

  // One wait in waiting_user is enough, wherever it stands in the list, and later waits do not
  // undo it. With no waits the state is "available" and the list is an empty array, not null.
  bool waiting = false;
  Json wait_list = Json::array();
  for (const core::session::McpWait& wait : waits) {
    waiting = waiting || wait.status == "waiting_user";
    wait_list.push_back(core::codec::to_json(wait));
  }
  Json view{
      {"binding", runtime::session::record_or_null(binding)},
      {"continuity_state", waiting ? "waiting_user" : "available"},
      {"freshness_basis", "runtime_database"},
      {"ok", true},
      {"project_revision", project_revision},
      {"read_only", true},
      {"source_refresh_performed", false},
      {"waits", std::move(wait_list)},
  };
  // Adds the session's own members to the same object, beside those set above.
  runtime::session::add_session_detail_json(view, detail, project_revision);
  return view;
}

}  // namespace kiv::mcp::lifecycle
