#include "kiv-mcp/lifecycle/session_view.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "runtime/session/session_json.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/claims/claims.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/opening/store_open.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::mcp::lifecycle {
namespace {

using core::Json;
using store::sessions::CheckpointRecord;

constexpr uint64_t kShownAttempts = 20;

core::Result<Json> receipt_or_null(store::opening::StoreHandle& store, const std::string& project_id,
                                   const std::optional<CheckpointRecord>& checkpoint) {
  if (!checkpoint) return Json(nullptr);
  return store::checkpoint_save::load_checkpoint_receipt(store, project_id, checkpoint->id);
}

}  // namespace

core::Result<SessionReadContext> open_store_for_session_read(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle snapshot, store::opening::open_read_in_place(database));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord found, store::sources::find_project_by_root(snapshot, root));
  return SessionReadContext{std::move(snapshot), std::move(found)};
}

core::Result<Json> session_view(store::opening::StoreHandle& store, const std::string& project_id,
                                uint64_t project_revision, const std::string& session_id) {
  KIV_TRY_ASSIGN(const std::vector<core::session::McpWait> waits,
                 store::resume::lineage_pending_waits(store, project_id, session_id));
  KIV_TRY_ASSIGN(const std::optional<CheckpointRecord> latest,
                 store::checkpoint::latest_session_checkpoint(store, project_id, session_id));
  KIV_TRY_ASSIGN(const std::optional<CheckpointRecord> inherited,
                 store::resume::session_with_recovery_checkpoint(store, project_id, session_id));
  KIV_TRY_ASSIGN(const store::sessions::SessionRecord session,
                 store::sessions::load_session(store, project_id, session_id));
  KIV_TRY_ASSIGN(const std::optional<core::session::McpSessionBinding> binding,
                 store::mcp::load_session_binding(store, project_id, session_id));
  KIV_TRY_ASSIGN(Json latest_save, receipt_or_null(store, project_id, latest));

  bool waiting = false;
  Json wait_list = Json::array();
  for (const core::session::McpWait& wait : waits) {
    waiting = waiting || wait.status == "waiting_user";
    wait_list.push_back(core::codec::to_json(wait));
  }
  KIV_TRY_ASSIGN(Json inherited_save, receipt_or_null(store, project_id, inherited));
  KIV_TRY_ASSIGN(const std::vector<store::records::ClaimRecord> claims,
                 store::claims::list_session_claims(store, project_id, session_id));
  KIV_TRY_ASSIGN(const std::optional<store::sessions::SessionRecord> successor,
                 store::resume::session_resumed_successor(store, project_id, session_id));
  KIV_TRY_ASSIGN(
      const store::checkpoint_save::CheckpointAttemptWindow attempts,
      store::checkpoint_save::list_checkpoint_attempts(store, project_id, session_id, kShownAttempts));

  Json claim_list = Json::array();
  for (const auto& claim : claims) claim_list.push_back(core::codec::to_json(claim));
  using runtime::session::record_or_null;
  return Json{
      {"binding", record_or_null(binding)},
      {"checkpoint", record_or_null(latest)},
      {"checkpoint_save", std::move(latest_save)},
      {"checkpoint_saves", runtime::session::checkpoint_attempts_json(attempts)},
      {"checkpoint_write_revision",
       Json{
           {"cli_option", "--expected-project-revision"}, {"scope", "project"}, {"value", project_revision}}},
      {"claims", std::move(claim_list)},
      {"continuity_state", waiting ? "waiting_user" : "available"},
      {"freshness_basis", "runtime_database"},
      {"inherited_checkpoint", record_or_null(inherited)},
      {"inherited_checkpoint_save", std::move(inherited_save)},
      {"ok", true},
      {"project_revision", project_revision},
      {"read_only", true},
      {"resumed_successor", record_or_null(successor)},
      {"session", core::codec::to_json(session)},
      {"source_refresh_performed", false},
      {"waits", std::move(wait_list)},
  };
}

}  // namespace kiv::mcp::lifecycle
