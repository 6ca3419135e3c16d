// Before a call is dispatched: a `conversation` argument becomes the session
// bound to it for the calling client, and on the shared endpoint a named
// session must be bound to the caller. The arguments are changed in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::lifecycle {

// The client that stdio calls are bound under.
inline constexpr std::string_view kLocalClient = "stdio";
// The refusal of a conversation selector that is no text.
inline constexpr std::string_view kConversationType = "conversation must be a string";

// `client` is absent on stdio: a session named by id is then taken as it is,
// so a session started from the command line stays usable there.
core::Status resolve_conversation_binding(const std::filesystem::path& root, const tools::CalledTool& tool,
                                          core::Json& arguments, std::optional<std::string_view> client);

// False for null; otherwise true unless the value is the id's own text.
bool session_selector_differs(const std::string& session_id, const core::Json& selector);

bool binding_client_differs(std::string_view client, const core::session::McpSessionBinding& binding);

// A shared call's `session` selector that is no session id: InvalidInput "invalid session identifier",
// whose details name the member and what it takes.
core::Error invalid_session_error(const core::Json& selector);

}  // namespace kiv::mcp::lifecycle
