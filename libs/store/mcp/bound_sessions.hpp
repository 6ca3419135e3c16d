// Sessions bound to an MCP client's conversation. The binding lives only in
// the event log, as the `mcp_binding` member of the "session.started" or
// "session.resumed" event that made the session; these are the server's
// ways to start such a session and to find sessions by their binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::mcp {

inline constexpr uint64_t kMaxClientSessionPage = 100;
inline constexpr std::string_view kClientSessionLimitRule = "session limit must be 1..100";

// Validates the binding before the store is touched, then starts the session;
// a conversation that ever had a session is refused by the start itself.
core::Result<sessions::StartedSession> start_bound_session(opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           uint64_t expected_revision,
                                                           const sessions::SessionStartRequest& request,
                                                           const core::session::McpSessionBinding& binding);

// The session of the conversation's newest binding event, whatever its status.
core::Result<std::optional<sessions::SessionRecord>> find_bound_session(
    opening::StoreHandle& store, const std::string& project_id,
    const core::session::McpSessionBinding& binding);

// NotFound "session <id>" for an unknown session; none for an unbound one.
core::Result<std::optional<core::session::McpSessionBinding>> load_session_binding(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id);

// The sessions bound to `client`, one per binding event below `before_revision`
// when given, newest binding event first; `limit` must be 1..100.
core::Result<std::vector<sessions::SessionRecord>> list_client_sessions(
    opening::StoreHandle& store, const std::string& project_id, std::string_view client, uint64_t limit,
    std::optional<uint64_t> before_revision);

}  // namespace kiv::store::mcp
