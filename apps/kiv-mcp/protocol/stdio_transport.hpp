// The MCP stdio transport: JSON-RPC messages, one per line, on a pair of
// descriptors. The initialization handshake (the client's `initialize`
// request, our answer, the client's `notifications/initialized`) runs first,
// with a `ping` answered at any point of it; then every line is answered in order
// until the input ends.
#pragma once

#include <string>

#include "kiv-mcp/protocol/server_state.hpp"

namespace kiv::mcp::protocol {

struct StdioEnd {
  enum class Kind { InputClosed, InitializationFailed, TransportFailed };
  Kind kind;
  std::string description;  // why the handshake or the transport failed
};

// The longest line accepted; a longer one is answered "Invalid Request" and
// skipped without being held.
inline constexpr size_t kMaxStdioLineBytes = 8u << 20;

StdioEnd serve_stdio(McpServer& server, int in_fd, int out_fd);

}  // namespace kiv::mcp::protocol
