// Where an MCP client's conversation is bound to a work session: the
// `mcp_binding` member of the "session.started" and "session.resumed" events.
// Reads only.
#pragma once

#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/records/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::client {

// The session last started or resumed under exactly this client and conversation, if any.
core::Result<std::optional<records::SessionRecord>> find_session_by_mcp_binding(
    sqlite::Connection& connection, const std::string& project_id,
    const core::session::McpSessionBinding& binding);

// The binding of the session's newest start or resume event; none when that
// event carries none. Storage "invalid stored MCP binding" when it does not read.
core::Result<std::optional<core::session::McpSessionBinding>> stored_mcp_binding(
    sqlite::Connection& connection, const std::string& project_id, const std::string& session_id);

}  // namespace kiv::store::client
