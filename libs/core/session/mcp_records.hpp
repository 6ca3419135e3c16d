// Records of the MCP server's work that the store, the runtime and the event
// checks all read: the identity of a client's conversation, a wait on a
// user's reply, and the receipt of one tool call; with their JSON forms and
// the identity check of a session binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::core::session {

// An MCP client's conversation.
struct McpSessionBinding {
  std::string client;
  std::string conversation;
  bool operator==(const McpSessionBinding&) const = default;
};

// A question put to the user, waiting for a reply.
struct McpWait {
  std::string id;  // ULID
  std::string client;
  std::string session_id;     // ULID
  std::string checkpoint_id;  // ULID
  std::string question;
  std::string status;
  std::optional<std::string> reply;
  int64_t created_at = 0;
  uint64_t revision = 0;
  bool operator==(const McpWait&) const = default;
};

// The receipt of one tool call, keyed by its request identity. A result that
// is JSON null reads as no result.
struct McpOperation {
  std::string id;  // ULID
  std::string client;
  std::string request_id;
  std::string tool;
  std::string fingerprint;
  uint64_t expected_revision = 0;
  uint64_t started_revision = 0;
  std::string status;
  std::optional<Json> result;
  std::optional<bool> is_error;
  bool operator==(const McpOperation&) const = default;
};

}  // namespace kiv::core::session

namespace kiv::core::session {

inline constexpr size_t kMaxClientBytes = 128;
inline constexpr size_t kMaxConversationBytes = 512;
inline constexpr std::string_view kInvalidBindingIdentity = "invalid MCP client/conversation identity";

// Sensitive screen of the binding's JSON form first, then a non-blank client
// of at most 128 bytes and conversation of at most 512 bytes, neither holding
// a control character. Failure: InvalidInput "invalid MCP client/conversation identity".
Status validate_mcp_session_binding(const McpSessionBinding& binding);

// The fingerprint a receipt keeps of the call it records: SHA-256, as 64
// lowercase hex digits, of the compact text of {"arguments": arguments,
// "tool": tool} (keys sorted at every depth).
std::string argument_fingerprint(std::string_view tool, const Json& arguments);

}  // namespace kiv::core::session

namespace kiv::core::codec {

KIV_RECORD(session::McpSessionBinding);
KIV_RECORD(session::McpWait);
KIV_RECORD(session::McpOperation);

}  // namespace kiv::core::codec
