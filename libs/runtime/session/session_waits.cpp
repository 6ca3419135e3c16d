/*
 * Puts a session on hold for its user and later takes the answer. Creating a wait runs two
 * read-only checks, saves a checkpoint and then records the question against it; replying reads
 * the stored wait, compares its client and writes the outcome. Each step returns at its first
 * error, so the order decides what has been written by then.
 */
#include "runtime/session/session_waits.hpp"

#include <utility>
#include <vector>

#include "runtime/facade/store_facade.hpp"
#include "store/resume/session_lineage.hpp"

namespace kiv::runtime::session {

core::Status ensure_not_waiting(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::string& session_id) {
  KIV_TRY_ASSIGN(const std::vector<core::session::McpWait> waits,
                 store::resume::lineage_pending_waits(store, project_id, session_id));
  // An empty list passes, and a wait with another status does not block.
  for (const core::session::McpWait& wait : waits) {
    if (wait.status == store::mcp::kWaitingUser)
      return core::fail(core::Error::invalid_transition(
          "session is waiting for user input; record a reply or explicit cancellation before continuing"));
  }
  return {};
}

core::Result<CreatedWait> wait_for_user(store::opening::StoreHandle& store, const std::string& project_id,
                                        const WaitRequest& request) {
  // Comes first so that a session already waiting gets neither a second checkpoint nor a second
  // question.
  KIV_TRY(ensure_not_waiting(store, project_id, request.session_id));
  // The wait's own preconditions are checked again when it is recorded; checked
  // here as well, a wait that cannot be recorded leaves no checkpoint behind.
  KIV_TRY(store::mcp::check_wait_session(store.connection, project_id, request.client, request.session_id));
  KIV_TRY_ASSIGN(facade::ProjectHandle handle, facade::open_project_by_id(store, project_id));
  KIV_TRY_ASSIGN(auto saved, facade::create_checkpoint_default(handle, request.expected_revision,
                                                               request.session_id, request.checkpoint));
  // The checkpoint has moved the project on, so the wait is recorded at the revision its event
  // carries. If the caller expected 7 and the checkpoint's event is at 8, the wait goes in against
  // 8; passing 7 again would be stale.
  KIV_TRY_ASSIGN(
      store::mcp::WaitWrite waited,
      store::mcp::record_wait_created(store, project_id, saved.event.project_revision, request.client,
                                      request.session_id, saved.value.id, request.question));
  return CreatedWait{std::move(saved.value), std::move(waited)};
}

core::Result<store::mcp::WaitWrite> reply_to_wait(store::opening::StoreHandle& store,
                                                  const std::string& project_id, const WaitReply& request) {
  KIV_TRY_ASSIGN(const core::session::McpWait wait,
                 store::mcp::read_wait_receipt(store.connection, project_id, request.wait_id));
  // The owner is compared before the write, so a request from another client changes nothing.
  if (wait.client != request.client)
    return core::fail(core::Error::rule_violation("wait access denied for this client"));
  return store::mcp::record_wait_reply(store, project_id, request.expected_revision, request.client,
                                       request.wait_id, request.text, request.cancel);
}

}  // namespace kiv::runtime::session
