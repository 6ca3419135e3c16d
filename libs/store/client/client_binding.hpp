// A host conversation (Codex, Kimi or a generic agent host) bound to one work
// session, with the continuity of its work as the host holds it. Every save
// is one event ("client.bound", "client.updated", "client.checkpointed") whose
// payload member `binding` is the whole binding; the newest such event of a
// conversation is its binding. Also the small reads the host hooks need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/checkpoint_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::client {

struct ClientBinding {
  std::string client;  // "codex", "kimi" or "generic"
  std::string external_session;
  std::string session_id;  // ULID
  uint64_t revision = 0;   // set on save; 0 before the first save
  std::string digest;
  std::string next_action;
  std::vector<std::string> open_loops;
  std::optional<std::string> context_hash;
  std::optional<uint64_t> context_revision;
  uint64_t progress_revision = 0;
  std::optional<std::string> last_delivery_key;
  std::optional<std::string> last_hook_event;
  std::optional<std::string> checkpoint_id;  // ULID
  int64_t observed_at = 0;                   // set on save
  bool operator==(const ClientBinding&) const = default;
};

struct SavedClientBinding {
  ClientBinding binding;
  events::EventRecord event;
};

// The newest stored binding of the conversation, or none; Storage "invalid
// stored client binding" when it does not read.
core::Result<std::optional<ClientBinding>> latest_client_binding(sqlite::Connection& connection,
                                                                 const std::string& project_id,
                                                                 const std::string& client,
                                                                 const std::string& external_session);

core::Result<std::optional<ClientBinding>> find_client_binding(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& client,
                                                               const std::string& external_session);

// The binding recorded by the newest checkpoint receipt of that delivery.
core::Result<std::optional<ClientBinding>> latest_client_delivery(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  const std::string& client,
                                                                  const std::string& external_session,
                                                                  const std::string& delivery_key);

// Saves the binding whole, replacing the conversation's current one, as one
// write at `expected_revision`. The caller presents the `revision` of the
// binding it read (0 for none). `checkpoint_receipt` marks a save that records
// a checkpoint delivered by a host hook.
core::Result<SavedClientBinding> save_client_continuity(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        uint64_t expected_revision, ClientBinding binding,
                                                        bool checkpoint_receipt);

// Whether a host hook of `client` ever saved the binding of a conversation
// whose session works on the work item with this external key: a save that
// names the hook event it came from.
core::Result<bool> has_hook_delivery(opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& client, const std::string& work_key);

// The newest revision of the session's own work events (not client. or
// checkpoint. events); 0 without any.
core::Result<uint64_t> session_work_revision(opening::StoreHandle& store, const std::string& project_id,
                                             const std::string& session_id);

// The newest checkpoint of the session saved for that delivery (its digest
// starts with the delivery marker); InvalidInput "invalid client delivery key"
// unless the key is 64 hex digits.
core::Result<std::optional<records::CheckpointRecord>> find_checkpoint_by_delivery_key(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id,
    const std::string& delivery_key);

// Waits of the work item's sessions on the branch (none: sessions without a
// branch) that have no reply yet, oldest first.
core::Result<std::vector<core::session::McpWait>> list_pending_waits(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id);

// list_pending_waits of every work item on the branch at once: (work item id,
// wait) pairs by work item id, each item's waits oldest first.
core::Result<std::vector<std::pair<std::string, core::session::McpWait>>> list_pending_waits_by_work(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id);

// Column 0 of every row, a stored wait text; Storage "invalid MCP wait receipt"
// for one that is NULL or does not read. With `column_1`, each row's column 1
// text is appended to it.
core::Result<std::vector<core::session::McpWait>> read_wait_rows(
    sqlite::Statement& rows, std::vector<std::string>* column_1 = nullptr);

}  // namespace kiv::store::client

namespace kiv::core::codec {

KIV_RECORD(store::client::ClientBinding);

}  // namespace kiv::core::codec
