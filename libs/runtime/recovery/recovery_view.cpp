/*
 * Gathers what a session bound to work left behind, piece by piece, from a read that is already
 * open. The session comes first, because its id, work item and branch select the checkpoint and
 * the executions; the reports and the audit cover the whole project. The first step that fails
 * ends the view, so a partly filled one is not returned.
 */
#include "runtime/recovery/recovery_view.hpp"

#include <utility>

#include "core/time.hpp"
#include "store/executions/external_reports.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::recovery {

core::Result<RecoveryView> read_recovery_view(const OpenedRead& read, const std::string& session_id) {
  const std::string& project_id = read.project.id;
  RecoveryView found;
  KIV_TRY_ASSIGN(found.session, store::sessions::load_session(read.store, project_id, session_id));
  // The work item is dereferenced for the execution registry below, so this refusal must stay
  // ahead of it.
  if (!found.session.work_item_id)
    return core::fail(core::Error::invalid_input("recovery inspection requires a work-bound session"));
  KIV_TRY_ASSIGN(found.checkpoint,
                 store::resume::session_with_recovery_checkpoint(read.store, project_id, found.session.id));
  KIV_TRY_ASSIGN(found.executions,
                 execution::read_execution_registry(read.store, read.root, project_id,
                                                    *found.session.work_item_id, found.session.branch_id));
  KIV_TRY_ASSIGN(found.external_reports,
                 store::executions::latest_external_reports(read.store.connection, project_id));
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(found.audit, store::runtime_state::audit_runtime(read.store, project_id, now));
  return found;
}

}  // namespace kiv::runtime::recovery
