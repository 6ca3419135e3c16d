/*
 * Records questions put to a user and their replies as events, and reads a wait back from the
 * newest event that names it. Both writes check their text first, then enter a shared transaction
 * wrapper whose callback checks stored state, builds the wait and fills the event. A reply starts
 * from the stored wait and changes only its status, reply and revision, so the newest event is
 * enough to know the whole wait. A session counts as waiting while it has a created event with no
 * replied event for the same wait id.
 */
#include "store/mcp/waits.hpp"

#include <optional>
#include <utility>

#include "core/codec/record.hpp"
#include "core/event_payload/importance.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/client/mcp_session_binding.hpp"
#include "store/events/event_binding.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::store::mcp {
namespace {

using core::Json;
using core::session::McpWait;

// A reply is written at a later revision than its creation, so sorting by revision downwards puts
// it first; the id only settles ties.
constexpr std::string_view kWaitLookup =
    "SELECT json_extract(payload_json,'$.wait') FROM events WHERE project_id=?1 AND event_type IN "
    "('mcp.wait_created','mcp.wait_replied') AND json_extract(payload_json,'$.wait.id')=?2 "
    "ORDER BY project_revision DESC,id DESC LIMIT 1";

// A cancellation also writes "mcp.wait_replied", so it ends the pending state just as an answer
// does. The unary plus on project_id keeps SQLite from choosing an index by that column, which
// leaves session_id to narrow the outer search.
constexpr std::string_view kPendingWait =
    "SELECT EXISTS(SELECT 1 FROM events e WHERE +e.project_id=?1 AND e.session_id=?2 AND e.event_type IN "
    "('mcp.wait_created','mcp.wait_replied') AND e.event_type='mcp.wait_created' AND NOT EXISTS(SELECT 1 "
    "FROM "
    "events r WHERE r.project_id=e.project_id AND r.event_type='mcp.wait_replied' AND "
    "json_extract(r.payload_json,'$.wait.id')=json_extract(e.payload_json,'$.wait.id')))";

// Both events carry the wait's whole state and name the wait's session, its
// work item and its branch.
core::Status fill_event(events::NewEvent& event, const sessions::SessionRecord& session,
                        const McpWait& wait) {
  // Built in UTF-8 text from the enum, so the stored word follows the shared importance table.
  event.importance =
      std::string(core::event_payload::importance_word(core::event_payload::EventImportance::High));
  event.session_id = session.id;
  event.work_item_id = session.work_item_id;
  event.branch_id = session.branch_id;
  // The payload is built from event_type, so the event must already have been created with its
  // type when this runs.
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(
                                    event.event_type, core::event_payload::McpWaitChanged{wait}));
  return {};
}

// Runs `inner` inside the write transaction and pairs the wait it returns with the event that was
// written. `inner` receives the revision this write will have, and must fill the event before it
// returns. A failure in `inner` or in the binding check is returned from the callback in place of
// a wait.
template <class Inner>
core::Result<WaitWrite> write_wait(opening::StoreHandle& store, const std::string& project_id,
                                   uint64_t expected_revision, events::NewEvent event, Inner&& inner) {
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision, std::move(event),
                                   [&](sqlite::Connection& c, uint64_t revision,
                                       events::NewEvent& e) -> core::Result<McpWait> {
                                     KIV_TRY_ASSIGN(McpWait wait, inner(c, revision, e));
                                     // Comes after `inner`, since the session, work item and
                                     // branch are not set on the event until then.
                                     KIV_TRY(events::check_event_binding(c, project_id, e, false));
                                     return wait;
                                   }));
  return WaitWrite{std::move(written.value), std::move(written.event)};
}

}  // namespace

core::Status check_reply_text(std::string_view text) {
  if (!core::text::is_bounded(text, kMaxWaitTextBytes))
    return core::fail(core::Error::invalid_input(std::string(kReplyTextRule)));
  return {};
}

core::Status check_wait_question(std::string_view question) {
  if (!core::text::is_bounded(question, kMaxWaitTextBytes))
    return core::fail(core::Error::invalid_input(std::string(kWaitQuestionRule)));
  return {};
}

core::Result<sessions::SessionRecord> check_wait_session(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& client,
                                                         const std::string& session_id) {
  // The checks run from general to specific, and the first failure decides the message: an ended
  // session is reported as ended even when its binding matches.
  KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(connection, project_id, session_id));
  KIV_TRY(sessions::require_session_active(session));
  KIV_TRY_ASSIGN(std::optional<core::session::McpSessionBinding> binding,
                 client::stored_mcp_binding(connection, project_id, session_id));
  // A session with no binding and one bound to another client get the same refusal.
  if (!binding || binding->client != client)
    return core::fail(core::Error::rule_violation("wait requires this client's bound session"));
  KIV_TRY_ASSIGN(const bool pending, connection.query_value<bool>(kPendingWait, project_id, session_id));
  if (pending) return core::fail(core::Error::invalid_transition("session already has a pending wait"));
  return session;
}

core::Result<WaitWrite> record_wait_created(opening::StoreHandle& store, const std::string& project_id,
                                            uint64_t expected_revision, const std::string& client,
                                            const std::string& session_id, const std::string& checkpoint_id,
                                            std::string question) {
  // Needs no database, so a bad question is refused before a transaction starts.
  KIV_TRY(check_wait_question(question));
  events::NewEvent event =
      events::new_event("mcp.wait_created", "Waiting for user input; host must collect the reply");
  return write_wait(
      store, project_id, expected_revision, std::move(event),
      [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) -> core::Result<McpWait> {
        // Repeated inside the transaction even if a tool has checked before, because a wait may
        // have been recorded in between.
        KIV_TRY_ASSIGN(const sessions::SessionRecord session,
                       check_wait_session(c, project_id, client, session_id));
        KIV_TRY_ASSIGN(const sessions::CheckpointRecord checkpoint,
                       sessions::get_checkpoint(c, project_id, checkpoint_id));
        // The checkpoint lookup is by project only, so its session has to be compared here.
        if (checkpoint.session_id != session.id)
          return core::fail(core::Error::rule_violation("wait checkpoint belongs to another session"));
        KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
        // The revision comes from the transaction, not from the caller: with `expected_revision` 7
        // the wait is stored with revision 8.
        McpWait wait{.id = core::ulid::generate_now(),
                     .client = client,
                     .session_id = session.id,
                     .checkpoint_id = checkpoint.id,
                     .question = std::move(question),
                     .status = std::string(kWaitingUser),
                     .reply = std::nullopt,
                     .created_at = now,
                     .revision = revision};
        KIV_TRY(fill_event(e, session, wait));
        return wait;
      });
}

core::Result<WaitWrite> record_wait_reply(opening::StoreHandle& store, const std::string& project_id,
                                          uint64_t expected_revision, const std::string& client,
                                          const std::string& wait_id, std::string text, bool cancel) {
  KIV_TRY(check_reply_text(text));
  events::NewEvent event =
      events::new_event("mcp.wait_replied", "Recorded a user reply; host may explicitly continue work");
  return write_wait(
      store, project_id, expected_revision, std::move(event),
      [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) -> core::Result<McpWait> {
        // Read on the transaction's connection, so the status tested below is the one this reply
        // replaces. The client is compared before the status, so another client gets the same
        // refusal whether or not the wait is resolved.
        KIV_TRY_ASSIGN(McpWait wait, read_wait_receipt(c, project_id, wait_id));
        if (wait.client != client)
          return core::fail(core::Error::rule_violation("wait belongs to another client"));
        // Answered and cancelled are both final: a second reply fails here and the first one
        // stays.
        if (wait.status != kWaitingUser)
          return core::fail(
              core::Error::invalid_transition("wait already resolved; inspect the saved reply"));
        // Plain get_session, not check_wait_session: that would refuse an ended session, and would
        // also refuse this very wait as pending. The record is needed only to name the session,
        // work item and branch on the event.
        KIV_TRY_ASSIGN(const sessions::SessionRecord session,
                       sessions::get_session(c, project_id, wait.session_id));
        wait.status = std::string(cancel ? kCancelled : kAnswered);
        // For a cancellation the same field holds the reason. Question, checkpoint and created_at
        // stay as they were read.
        wait.reply = std::move(text);
        wait.revision = revision;
        KIV_TRY(fill_event(e, session, wait));
        return wait;
      });
}

core::Result<McpWait> read_wait_receipt(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& wait_id) {
  // The outer optional is empty when no row matched, the inner one when the column is NULL; both
  // become not found.
  KIV_TRY_ASSIGN(
      std::optional<std::optional<std::string>> text,
      connection.query_optional_value<std::optional<std::string>>(kWaitLookup, project_id, wait_id));
  if (!text || !*text) return core::fail(core::Error::not_found("MCP wait"));
  // The decoder's own error is replaced by one fixed storage message.
  core::Result<McpWait> read = core::codec::read_text<McpWait>(**text);
  if (!read) return core::fail(core::Error::storage("invalid MCP wait receipt"));
  return std::move(*read);
}

}  // namespace kiv::store::mcp
