// The JSON-RPC request handler of both transports. It answers `initialize`
// and `server/discover` with the server description, lists the tool catalogue
// of the current exposure as one page, hands `tools/call` to the tool-call
// admission, answers the protocol's other requests with empty lists or refuses
// them, and applies the rules of the protocol revisions: the request `_meta`
// check and the `resultType` member of revisions from "2026-07-28" on.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/protocol/answer_room.hpp"
#include "kiv-mcp/protocol/rpc_answer.hpp"
#include "kiv-mcp/protocol/server_state.hpp"

namespace kiv::mcp::protocol {

// The protocol revisions this server speaks, oldest first.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kPreferredProtocolVersion = "2025-11-25";

// What one MCP session (one stdio connection) remembers between requests. The
// stateless HTTP endpoint keeps none: its requests carry their version in `_meta`.
struct McpSession {
  std::optional<core::Json> peer;  // the parameters of the client's last `initialize`
  // The version that `initialize` agreed. Later requests without a `_meta` version are judged
  // by it, not by the one the client asked for: a client given an older version speaks that one.
  std::optional<std::string> protocol_version;
  bool metadata = false;  // opened by a request that passed the `_meta` check
};

// The version an `initialize` agrees: the client's when this server speaks it
// and it is older than "2026-07-28", otherwise the preferred one.
std::string negotiate_version(const core::Json& requested);

// The `initialize` result: protocol version, tools-only capabilities, server
// name and version, and the instructions paragraph of the server's mode.
core::Json server_info(const McpServer& server, std::string_view protocol_version);

// What one received message is.
enum class MessageKind { Request, Notification, Response, Invalid };
MessageKind classify(const core::Json& message);

// The answer to one request; `session` is none for a stateless request.
RpcAnswer handle_request(const McpServer& server, std::string_view method, core::Json params,
                         const hub::Principal* principal, McpSession* session);

// The answer to a message as compact JSON text; none for notifications and for
// the client's own responses.
std::optional<std::string> handle_message(McpServer& server, core::Json message,
                                          const hub::Principal* principal, McpSession* session = nullptr);

// Whether the protocol version has JSON-RPC batches: only the revisions
// before "2025-06-18", which removed them.
bool has_batches(std::string_view protocol_version);

// What one answer may hold, a batch's whole answer included: a client's
// share of the answers being written over HTTP, and the bound of one line
// over stdio.
inline constexpr size_t kMaxAnswerBytes = 8 * 1048576;

// What one received message may hold once read, a batch with everything its
// members hold included, counted before anything is built
// (core::json::parse_held_bytes): more than any tool call within the 1 MiB
// argument cap holds, whose densest arguments (a list of 349,525 empty
// objects) take about 34 MiB read, and with a body of 2 MiB within what the
// HTTP endpoint's bodies take in all.
inline constexpr size_t kMaxMessageHeldBytes = 40 * 1048576;

// Why a received text was not read into a message.
struct ReadRefusal {
  enum class Kind { NotJson, TooLarge, NoRoom };
  Kind kind;
  std::string reason;  // the parser's, for text that is not JSON
  // The request's id, found without reading the text into a message (refused_request_id).
  core::Json id;
};

// Reads one received text into its message. What it will hold is counted
// first: a text that would hold more than kMaxMessageHeldBytes is refused
// before anything is built, and `hold`, when given, is asked for those bytes
// before the text is read, which false refuses.
std::expected<core::Json, ReadRefusal> read_message(std::string_view text,
                                                    const std::function<bool(size_t)>& hold = {});
// The JSON-RPC error answer of a text refused as not JSON or as too large to
// read, carrying the request's id when it could be found.
std::string read_refusal_answer(const ReadRefusal& refusal);

// The id of a request whose text is not read into a message, found by one
// linear pass over the top level of the text that builds nothing else: the
// last `id` member of the one object the text holds, when it is a string or
// an integer, as reading the text would give it. The pass walks the object's
// members to its closing brace and reads strictly only their keys that have
// escapes (one that does not read is not `id`) and the `id` values (an id
// that does not read, or is of any other kind, is none). It passes over what
// cannot move a member's bounds without reading it: a string's bytes up to
// its closing quote (a backslash takes the byte after it), a number's bytes,
// and a nested value's brackets, counted however deep (its commas and colons
// stand between values, but the kinds of its levels are not paired); text
// after the closing brace is not looked at. None (null) for a batch and for
// a text whose structure is broken: an unterminated string or container, a
// member without its colon, members without a comma between them.
core::Json refused_request_id(std::string_view text);

// The room kept for the answer of a call that may write, when it is a batch
// member not yet run: its short answer if its whole one does not fit.
inline constexpr size_t kShortAnswerBytes = 4096;

// The answer to a message, or, when `room` cannot hold it, the answer that
// says so (the answer is dropped as soon as its size is known). A tool call
// that may have written keeps its outcome: its answer is a tool result with
// the same `isError`, the whole result's short members and `answer_omitted`
// telling that the rest did not fit; every other answer is replaced by a
// JSON-RPC error.
std::optional<std::string> bounded_message(McpServer& server, core::Json message,
                                           const hub::Principal* principal, McpSession* session,
                                           AnswerRoom& room);
std::optional<std::string> bounded_message(McpServer& server, core::Json message,
                                           const hub::Principal* principal, McpSession* session,
                                           size_t max_bytes);

// The answers to a batch, as one compact JSON array in the order of its
// requests; none when it holds only notifications and responses. An empty
// batch is one "Invalid Request", and an `initialize` inside one is refused
// as an invalid request. The answer stays within `room` while it is built:
// room is kept for refusing every request not yet run (for a call that may
// write, for its short answer), a request whose answer would not fit is
// answered as bounded_message answers one, and the requests after it are not
// run but answered the same. A batch whose refusals alone would not fit is
// refused whole.
std::optional<std::string> handle_batch(McpServer& server, core::Json batch, const hub::Principal* principal,
                                        McpSession* session, AnswerRoom& room);
std::optional<std::string> handle_batch(McpServer& server, core::Json batch, const hub::Principal* principal,
                                        McpSession* session = nullptr, size_t max_bytes = kMaxAnswerBytes);

// JSON-RPC error answers.
core::Json error_response(const core::Json& id, int code, std::string_view message);
// -32600 "Invalid Request": the answer to a message that is no JSON-RPC request.
core::Json invalid_request_response(const core::Json& id);
core::Json error_response(const core::Json& id, const RpcError& error);

}  // namespace kiv::mcp::protocol
