/*
 * Keeps client bindings purely as events: a save appends an event holding the whole binding, and a
 * read takes the newest matching event and decodes its `binding` member. Saving checks the record
 * first, then runs save_inner inside the write transaction, where the current binding is read
 * again and compared with the revision the caller presents. The remaining functions are reads over
 * the same events, sessions and checkpoints, including the waits that have no reply yet. The SQL
 * reaches into the payload by JSON path, so it depends on the member names of the stored records.
 */
#include "store/client/client_binding.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/events/write_transaction.hpp"
#include "store/records/session_record.hpp"

namespace kiv::core::codec {

// This layout shapes the JSON stored in events and decoded by read_binding. The queries below name
// client, external_session, last_delivery_key and last_hook_event by path, so renaming one of
// these means changing the SQL too, and events already stored keep the old name.
KIV_RECORD_LAYOUT(store::client::ClientBinding,
                  .fields = {field<&R::client>(), field<&R::external_session>(),
                             field<&R::session_id, AsUlid>(), field<&R::revision>(), field<&R::digest>(),
                             field<&R::next_action>(), field<&R::open_loops>(), field<&R::context_hash>(),
                             field<&R::context_revision>(), field<&R::progress_revision>(),
                             field<&R::last_delivery_key>(), field<&R::last_hook_event>(),
                             field<&R::checkpoint_id, AsUlid>(), field<&R::observed_at>()});

}  // namespace kiv::core::codec

namespace kiv::store::client {
namespace {

// Compared with std::string::size, so it counts bytes, not characters.
constexpr size_t kTextLimit = 8192;
// Shared by both revision refusals in save_inner: a revision presented where no binding exists,
// and one that differs from the stored binding's.
constexpr std::string_view kStale = "client binding changed; reload before saving";

// Checks shape only, without the database, so it can run before a transaction is opened. The
// digest and the open loops may be empty, since only their upper size is tested; 64 loops pass and
// 65 do not. A missing context hash is accepted, but one that is present must be a SHA-256 in hex.
bool within_limits(const ClientBinding& b) {
  if (b.client != "codex" && b.client != "kimi" && b.client != "generic") return false;
  if (!core::text::is_bounded(b.external_session, 512)) return false;
  if (b.digest.size() > kTextLimit || !core::text::is_bounded(b.next_action, kTextLimit)) return false;
  if (b.open_loops.size() > 64) return false;
  for (const std::string& loop : b.open_loops)
    if (loop.size() > kTextLimit) return false;
  return !b.context_hash || core::hash::is_sha256_hex(*b.context_hash);
}

// A stored binding text, or none for SQL NULL; `invalid` names the failure.
core::Result<std::optional<ClientBinding>> read_binding(const std::optional<std::string>& text,
                                                        std::string_view invalid) {
  // No row is an ordinary answer, the conversation has no binding yet, and must stay distinct from
  // a stored text that fails to decode, which is a storage error.
  if (!text) return std::optional<ClientBinding>{};
  auto binding = core::codec::read_text<ClientBinding>(*text);
  if (!binding) return core::fail(core::Error::storage(std::string(invalid)));
  return std::optional<ClientBinding>(std::move(*binding));
}

// Runs inside the write transaction opened by save_client_continuity, so the binding compared here
// is the one this event replaces. It fills in the event's type and payload in place and returns
// the binding as stored, with its new revision and time.
core::Result<ClientBinding> save_inner(sqlite::Connection& connection, const std::string& project_id,
                                       uint64_t new_revision, events::NewEvent& event, ClientBinding binding,
                                       bool checkpoint_receipt) {
  KIV_TRY_ASSIGN(std::optional<ClientBinding> current,
                 latest_client_binding(connection, project_id, binding.client, binding.external_session));
  if (!current) {
    // A first save must present 0. Any other number means the caller believes in a binding this
    // conversation does not have.
    if (binding.revision != 0) return core::fail(core::Error::source_conflict(std::string(kStale)));
  } else {
    // Optimistic locking: if two callers both read revision 7 and one saves at project revision 9,
    // the other still presents 7 against 9 and is refused instead of overwriting the newer state.
    if (binding.revision != current->revision)
      return core::fail(core::Error::source_conflict(std::string(kStale)));
    // A conversation stays with the session it was first bound to. This comes after the revision
    // test, so a caller with an outdated copy is told to reload first.
    if (binding.session_id != current->session_id)
      return core::fail(
          core::Error::source_conflict("client conversation is already bound to another KIV session"));
  }
  KIV_TRY_ASSIGN(records::SessionRecord session,
                 records::get_session(connection, project_id, binding.session_id));
  if (!session.work_item_id)
    return core::fail(core::Error::invalid_input("client continuity needs a work-bound session"));
  if (binding.checkpoint_id) {
    // The checkpoint must belong to the very session being bound, and that session to this
    // project; an id that does not exist gives the same refusal. EXISTS yields one row either way,
    // so there is no missing-row case to handle.
    KIV_TRY_ASSIGN(bool owned,
                   connection.query_value<bool>(
                       "SELECT EXISTS(SELECT 1 FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
                       "WHERE c.id=?1 AND s.project_id=?2 AND c.session_id=?3)",
                       *binding.checkpoint_id, project_id, binding.session_id));
    if (!owned) return core::fail(core::Error::invalid_input("checkpoint belongs to another client session"));
  }
  // Replaces the provisional type set by save_client_continuity. The first save is "client.bound"
  // even when it is a receipt; the receipt flag decides the type only from the second save on. The
  // type has to be final before the payload is built, because typed_payload takes it as an
  // argument.
  event.event_type = !current             ? "client.bound"
                     : checkpoint_receipt ? "client.checkpointed"
                                          : "client.updated";
  // Applies to a first save as well, whatever type was chosen above. The key must be a full
  // SHA-256 in hex, the same form find_checkpoint_by_delivery_key demands.
  if (checkpoint_receipt && (!binding.checkpoint_id || !binding.last_delivery_key ||
                             !core::hash::is_sha256_hex(*binding.last_delivery_key)))
    return core::fail(
        core::Error::invalid_input("client checkpoint receipt requires a checkpoint and delivery key"));
  // Only now may the presented revision be overwritten, as the comparison above needed it. It must
  // also happen before the payload is built, because the stored JSON carries the number that the
  // next save has to present.
  binding.revision = new_revision;
  KIV_TRY_ASSIGN(binding.observed_at, core::now_unix_millis());
  KIV_TRY_ASSIGN(event.payload,
                 core::event_payload::typed_payload(
                     event.event_type,
                     core::event_payload::ClientBindingChanged{
                         .binding = core::codec::to_json(binding).get<core::event_payload::JsonObject>()}));
  return binding;
}

}  // namespace

// A conversation is identified by project, client and external session together. Project revisions
// order the events, so the highest one holds the current binding. It takes a bare connection so
// that save_inner can call it within its transaction.
core::Result<std::optional<ClientBinding>> latest_client_binding(sqlite::Connection& connection,
                                                                 const std::string& project_id,
                                                                 const std::string& client,
                                                                 const std::string& external_session) {
  KIV_TRY_ASSIGN(std::optional<std::string> text,
                 connection.query_optional_value<std::string>(
                     "SELECT json_extract(payload_json,'$.binding') FROM events WHERE project_id=?1 AND "
                     "event_type IN ('client.bound','client.updated','client.checkpointed') AND "
                     "json_extract(payload_json,'$.binding.client')=?2 AND "
                     "json_extract(payload_json,'$.binding.external_session')=?3 "
                     "ORDER BY project_revision DESC LIMIT 1",
                     project_id, client, external_session));
  return read_binding(text, "invalid stored client binding");
}

core::Result<std::optional<ClientBinding>> find_client_binding(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& client,
                                                               const std::string& external_session) {
  // What this returns is a snapshot. Its revision goes back into save_client_continuity, which
  // looks again and refuses if another save came between.
  return latest_client_binding(store.connection, project_id, client, external_session);
}

core::Result<std::optional<ClientBinding>> latest_client_delivery(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  const std::string& client,
                                                                  const std::string& external_session,
                                                                  const std::string& delivery_key) {
  // The equality on client.checkpointed alone decides the type; the IN list before it does not
  // change the result. The binding returned is the one recorded with that receipt, so it can be
  // older than the conversation's current binding.
  KIV_TRY_ASSIGN(
      std::optional<std::string> text,
      store.connection.query_optional_value<std::string>(
          "SELECT json_extract(payload_json,'$.binding') FROM events WHERE project_id=?1 AND "
          "event_type IN ('client.bound','client.updated','client.checkpointed') AND "
          "event_type='client.checkpointed' AND json_extract(payload_json,'$.binding.client')=?2 AND "
          "json_extract(payload_json,'$.binding.external_session')=?3 AND "
          "json_extract(payload_json,'$.binding.last_delivery_key')=?4 "
          "ORDER BY project_revision DESC LIMIT 1",
          project_id, client, external_session, delivery_key));
  return read_binding(text, "invalid stored client delivery");
}

core::Result<bool> has_hook_delivery(opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& client, const std::string& work_key) {
  // Reaches the work item through the session named on the event, which is why a save must set the
  // event's session_id. A single matching save anywhere in the history is enough, even if later
  // saves carry no hook event: json_extract gives SQL NULL for a member that is absent or null.
  return store.connection.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM events e JOIN sessions s ON s.project_id=e.project_id AND "
      "s.id=e.session_id JOIN work_items w ON w.project_id=s.project_id AND w.id=s.work_item_id WHERE "
      "e.project_id=?1 AND e.event_type IN ('client.bound','client.updated','client.checkpointed') AND "
      "json_extract(e.payload_json,'$.binding.client')=?2 AND "
      "json_extract(e.payload_json,'$.binding.last_hook_event') IS NOT NULL AND w.external_key=?3)",
      project_id, client, work_key);
}

core::Result<SavedClientBinding> save_client_continuity(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        uint64_t expected_revision, ClientBinding binding,
                                                        bool checkpoint_receipt) {
  // Scans the binding as JSON, so the text fields are covered together, and does so before
  // anything is written.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(binding)));
  if (!within_limits(binding))
    return core::fail(core::Error::invalid_input("invalid or oversized client continuity record"));
  events::NewEvent event = events::new_event("client.updated", "Saved client work continuity");
  // has_hook_delivery and session_work_revision find this event by its session, so it cannot be
  // left unset.
  event.session_id = binding.session_id;
  auto inner = [&](sqlite::Connection& connection, uint64_t new_revision,
                   events::NewEvent& e) -> core::Result<ClientBinding> {
    // Hands over a copy of the binding, so the revision the caller presented stays unchanged out
    // here.
    return save_inner(connection, project_id, new_revision, e, binding, checkpoint_receipt);
  };
  KIV_TRY_ASSIGN(
      events::WriteResult<ClientBinding> written,
      events::run_write_transaction(store, project_id, expected_revision, std::move(event), inner));
  return SavedClientBinding{std::move(written.value), std::move(written.event)};
}

core::Result<uint64_t> session_work_revision(opening::StoreHandle& store, const std::string& project_id,
                                             const std::string& session_id) {
  // The session's events newest first, as far back as its newest work.
  return store.connection.query_value<uint64_t>(
      "SELECT COALESCE((SELECT project_revision FROM events WHERE +project_id=?1 AND session_id=?2 AND "
      "event_type NOT LIKE 'client.%' AND event_type NOT LIKE 'checkpoint.%' ORDER BY project_revision DESC "
      "LIMIT 1),0)",
      project_id, session_id);
}

core::Result<std::optional<records::CheckpointRecord>> find_checkpoint_by_delivery_key(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id,
    const std::string& delivery_key) {
  // Besides refusing malformed keys early, this check is what allows the key to go into a LIKE
  // pattern unescaped.
  if (!core::hash::is_sha256_hex(delivery_key))
    return core::fail(core::Error::invalid_input("invalid client delivery key"));
  // The key is hex digits only, so it holds no LIKE wildcard.
  const std::string pattern = "[client-delivery:" + delivery_key + "]%";
  KIV_TRY_ASSIGN(
      std::optional<std::string> id,
      store.connection.query_optional_value<std::string>(
          "SELECT c.id FROM checkpoints c JOIN sessions s ON s.id=c.session_id WHERE s.project_id=?1 "
          "AND c.session_id=?2 AND c.digest LIKE ?3 ORDER BY c.created_at DESC LIMIT 1",
          project_id, session_id, pattern));
  // No checkpoint for this delivery is a normal result and not an error.
  if (!id) return std::optional<records::CheckpointRecord>{};
  KIV_TRY_ASSIGN(records::CheckpointRecord checkpoint,
                 records::get_checkpoint(store.connection, project_id, *id));
  return std::optional<records::CheckpointRecord>(std::move(checkpoint));
}

// Waits created in a session of the project on the branch (?2) that no reply
// names; each wait seeks its reply by its id. A wait event names its
// session's work item, so one work item's waits come from that item's events.
#define KIV_PENDING_WAITS                                                                                  \
  "FROM events e JOIN sessions s ON s.id=e.session_id AND s.project_id=e.project_id WHERE s.branch_id IS " \
  "?2 "                                                                                                    \
  "AND NOT EXISTS(SELECT 1 FROM events r WHERE r.project_id=e.project_id AND "                             \
  "r.event_type='mcp.wait_replied' "                                                                       \
  "AND json_extract(r.payload_json,'$.wait.id')=json_extract(e.payload_json,'$.wait.id')) "

core::Result<std::vector<core::session::McpWait>> list_pending_waits(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id) {
  // The shared text fixes ?2 as the branch, so the arguments are bound as project, branch, work
  // item. It compares with IS because `=` never matches NULL: a missing branch then selects the
  // sessions without one. The shared text does not restrict the outer event type, so each query
  // must ask for mcp.wait_created itself. The unary plus keeps the project term off an index, so
  // that the work item can drive the search.
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query("SELECT json_extract(e.payload_json,'$.wait') " KIV_PENDING_WAITS
                                        "AND +e.project_id=?1 AND e.work_item_id=?3 AND "
                                        "e.event_type='mcp.wait_created' AND s.work_item_id=?3 "
                                        "ORDER BY e.project_revision",
                                        project_id, branch_id, work_item_id));
  return read_wait_rows(rows);
}

core::Result<std::vector<std::pair<std::string, core::session::McpWait>>> list_pending_waits_by_work(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id) {
  // Sessions without a work item are excluded because column 1 is read as a plain string below.
  // The equality on mcp.wait_created decides the type; the IN list before it also admits replies,
  // which the equality then drops. Sorting by work item first keeps each item's waits together, in
  // revision order.
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query(
                     "SELECT json_extract(e.payload_json,'$.wait'),s.work_item_id " KIV_PENDING_WAITS
                     "AND e.project_id=?1 AND e.event_type IN ('mcp.wait_created','mcp.wait_replied') "
                     "AND e.event_type='mcp.wait_created' AND s.work_item_id IS NOT NULL "
                     "ORDER BY s.work_item_id,e.project_revision",
                     project_id, branch_id));
  std::vector<std::string> work_item_ids;
  // The wait texts are read as the single listing reads them, column 0 of each row.
  KIV_TRY_ASSIGN(std::vector<core::session::McpWait> waits, read_wait_rows(rows, &work_item_ids));
  std::vector<std::pair<std::string, core::session::McpWait>> pairs;
  pairs.reserve(waits.size());
  // Both vectors gain one entry per row, in row order, so the same index belongs to the same row.
  // Their elements are moved out and not used again.
  for (size_t i = 0; i < waits.size(); ++i)
    pairs.emplace_back(std::move(work_item_ids[i]), std::move(waits[i]));
  return pairs;
}

#undef KIV_PENDING_WAITS

// Works in two passes: it steps the statement to its end collecting raw texts, then decodes them.
// One bad text fails the whole read, so a caller never gets a shortened list of waits. On failure
// `column_1` may already hold ids, and since it is appended to, it should start empty if its
// indexes are to match the waits.
core::Result<std::vector<core::session::McpWait>> read_wait_rows(sqlite::Statement& rows,
                                                                 std::vector<std::string>* column_1) {
  std::vector<std::optional<std::string>> texts;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    auto text = rows.get_optional_text(0);
    // This covers a failed column read only. A NULL is a successful read of an empty optional, so
    // it is collected here and refused in the second pass.
    if (!text) return core::fail(core::Error::storage("invalid MCP wait receipt"));
    texts.push_back(std::move(*text));
    if (column_1) {
      KIV_TRY_ASSIGN(std::string second, rows.get<std::string>(1));
      column_1->push_back(std::move(second));
    }
  }
  std::vector<core::session::McpWait> waits;
  waits.reserve(texts.size());
  for (const std::optional<std::string>& text : texts) {
    if (!text) return core::fail(core::Error::storage("invalid MCP wait receipt"));
    auto wait = core::codec::read_text<core::session::McpWait>(*text);
    if (!wait) return core::fail(core::Error::storage("invalid MCP wait receipt"));
    waits.push_back(std::move(*wait));
  }
  return waits;
}

}  // namespace kiv::store::client
