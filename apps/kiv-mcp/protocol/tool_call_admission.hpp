// The `tools/call` branch of the request handler: the name test, the
// unfolding of a domain tool call into its child (or the domain's manifest),
// the shared mode's client, project key and grant rules, and the admission of
// calls by the server's limiter (hub/call_limiter.hpp): 64 ready to run per
// process, shared fairly between clients, and those waiting for their
// project's turn. An admitted call runs on the tool-call threads under the
// project's operation lock; the request thread only waits.
//
// Everything before the hand-off works on memory and never waits: a call the
// limiter cannot admit is refused as busy at once. Refusals, domain manifests
// and `kiv_projects_list` take no place.
#pragma once

#include <future>
#include <string_view>
#include <variant>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/protocol/rpc_answer.hpp"
#include "kiv-mcp/protocol/server_state.hpp"

namespace kiv::mcp::protocol {

// The answer at once, or the admitted call's answer to come. The call holds
// its permit until its operation ends, also when nobody waits any longer.
using Admission = std::variant<RpcAnswer, std::future<RpcAnswer>>;

// `arguments` is the call's arguments object (an empty object when the call
// had none). `principal` is the authenticated client of a shared-mode request.
Admission admit_tool_call(const McpServer& server, std::string_view name, core::Json arguments,
                          const hub::Principal* principal);

// admit_tool_call, then the wait for an admitted call.
RpcAnswer call_tool(const McpServer& server, std::string_view name, core::Json arguments,
                    const hub::Principal* principal);

// The error result of a failure: its report as structured content and as
// one compact text item, `isError` true.
core::Json error_result(const core::Error& error);

// True from protocol revision "2026-07-28" on (byte order, then length).
bool is_metadata_protocol_version(std::optional<std::string_view> version);

}  // namespace kiv::mcp::protocol
