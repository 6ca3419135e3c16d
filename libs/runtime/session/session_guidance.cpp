/*
 * Picks at most one piece of advice from a session's stored state by testing conditions in a fixed
 * order and returning at the first that holds. The session record is read first, since its status,
 * work item and branch steer the rest; executions of the work item follow, then the waits. Local
 * executions are judged from their own record, while external ones also need a store read for the
 * host's latest report. Nothing is kept between calls.
 */
#include "runtime/session/session_guidance.hpp"

#include <vector>

#include "core/execution/status_guidance.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::session {
namespace {

using core::execution::ExecutionState;
using store::executions::Execution;
using store::executions::ExecutionExecutor;

// The test repeats the texts of these three items word for word, so a change of wording here must
// be made there too.
core::ActionGuidance inactive_session() {
  return core::guidance::new_guidance_item(
      "Selected session is no longer active", "Current session status",
      "Inspect its checkpoint and successor; use the existing resume flow",
      "Session resumed and fresh required context consumed");
}

core::ActionGuidance unterminated_execution() {
  return core::guidance::new_guidance_item(
      "A started execution has no terminal outcome", "Current execution records for this work and branch",
      "Query execution status and reconcile its result before retrying or handing off",
      "A terminal result or explicit recovery decision is recorded");
}

core::ActionGuidance open_user_wait() {
  return core::guidance::new_guidance_item(
      "A persistent user wait is open", "Current session wait records",
      "Wait for the user's reply; keep the checkpoint and do not repeat the request",
      "The wait is resolved with the user's actual reply");
}

// Registered counts as unfinished although nothing may have run yet, so a caller needs more than
// this before it calls an execution unterminated.
bool unfinished(ExecutionState state) {
  return state == ExecutionState::Registered || state == ExecutionState::Starting ||
         state == ExecutionState::Running;
}

// A host's latest word on an external execution outweighs the journal, which
// hosts do not move: a report that is neither failed nor succeeded means the
// execution may still be doing something.
core::Result<bool> external_still_running(store::opening::StoreHandle& store, const std::string& project_id,
                                          const Execution& execution) {
  KIV_TRY_ASSIGN(std::optional<store::events::EventRecord> report,
                 store::executions::latest_external_report(store.connection, project_id, execution.id));
  if (execution.started_at) return true;
  if (!report) return false;
  // Stays null when the payload has no report object or that object has no phase.
  const core::Json* phase = nullptr;
  if (auto r = report->payload.find("report"); r != report->payload.end() && r->is_object()) {
    if (auto p = r->find("phase"); p != r->end()) phase = &*p;
  }
  // Only the two end words settle the execution: a missing phase, a phase that is not text and any
  // other word count as still running.
  return !(phase && phase->is_string() && (*phase == "failed" || *phase == "succeeded"));
}

// Meant for a session with a work item. It stops at the first execution that counts, so the
// reports of later ones are not read.
core::Result<bool> has_unterminated_execution(store::opening::StoreHandle& store,
                                              const std::string& project_id,
                                              const store::sessions::SessionRecord& session) {
  KIV_TRY_ASSIGN(std::vector<Execution> executions, store::executions::list_registered_executions(
                                                        store.connection, project_id, session.work_item_id));
  for (const Execution& execution : executions) {
    // The list is asked for by work item alone, so executions on other branches have to be dropped
    // here or they would hold up this session.
    if (execution.branch_id != session.branch_id || !unfinished(execution.state)) continue;
    if (execution.intent.executor == ExecutionExecutor::ManagedLocal) {
      // A local execution without a start time is passed over, not taken as the answer, since a
      // later one in the list may have started.
      if (execution.started_at) return true;
      continue;
    }
    KIV_TRY_ASSIGN(bool running, external_still_running(store, project_id, execution));
    if (running) return true;
  }
  return false;
}

}  // namespace

core::Result<std::optional<core::ActionGuidance>> build_session_guidance(store::opening::StoreHandle& store,
                                                                         const std::string& project_id,
                                                                         const std::string& session_id) {
  KIV_TRY_ASSIGN(store::sessions::SessionRecord session,
                 store::sessions::load_session(store, project_id, session_id));
  if (session.status != "active") return inactive_session();
  if (session.work_item_id) {
    KIV_TRY_ASSIGN(bool unterminated, has_unterminated_execution(store, project_id, session));
    if (unterminated) return unterminated_execution();
  }
  KIV_TRY_ASSIGN(std::vector<core::session::McpWait> waits,
                 store::resume::lineage_pending_waits(store, project_id, session_id));
  // A pending wait with any other status is passed over.
  for (const core::session::McpWait& wait : waits)
    if (wait.status == "waiting_user") return open_user_wait();
  return std::nullopt;
}

}  // namespace kiv::runtime::session
