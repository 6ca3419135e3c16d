// The JSON-RPC request handler of both transports. It answers `initialize`
// with the server information and the negotiated protocol version, answers
// `ping`, and refuses every other method as not found until the tool
// catalogue is served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/protocol/server_state.hpp"

namespace kiv::mcp::protocol {

// The protocol revisions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// The client's version when this server speaks it, else the newest.
std::string negotiate_version(const core::Json& requested);

// The `initialize` result: protocol version, tools-only capabilities, server
// name and version, and the instructions paragraph.
core::Json server_info(std::string_view protocol_version);

// What one received message is.
enum class MessageKind { Request, Notification, Response, Invalid };
MessageKind classify(const core::Json& message);

// The answer to a request; none for notifications and for the client's own responses.
std::optional<core::Json> handle_message(McpServer& server, const core::Json& message,
                                         const hub::Principal* principal);

// JSON-RPC error answers.
core::Json error_response(const core::Json& id, int code, std::string_view message);
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;

}  // namespace kiv::mcp::protocol
