// The source change tools: kiv_change_preview, kiv_change_apply,
// kiv_change_status and kiv_change_recover. They hold no editing logic of
// their own: each calls the runtime's reviewed change, which takes the
// mutation protocol's road (a preview that writes nothing, an apply that
// repeats the reviewed fingerprint and revision, a receipt under
// `.kiv/mutations/`, status and recovery). The
// server derives the receipt's request key from the client, the change kind
// and the caller's request_id, so a retried, queried or recovered change finds
// the same receipt, and it records its own actor on the requests it makes,
// never one the caller names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/host_actor.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/changes/change_args.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_id.hpp"

namespace kiv::mcp::changes {

inline constexpr std::string_view kIdentityRefusal =
    "source changes require kind create/batch/edit/work_edit and a stable request_id of 1..256 bytes";
inline constexpr std::string_view kReasonRefusal = "change reason requires 1..4096 bytes";
inline constexpr std::string_view kEditRefusal =
    "MCP edits expose work fields and draft activation; human confirmation is not an Agent action";
inline constexpr std::string_view kWorkEditNext =
    "Call kiv_change_apply with this change, the same request_id/reason, project_revision as "
    "expected_revision and preview_fingerprint as expected_preview";
inline constexpr std::string_view kWorkEditRecheck =
    "Changed source or uncertain outcome: query kiv_change_status with kind work_edit before retrying";

// "mcp-source-" and the SHA-256 hex of the compact [client, kind, request_id];
// InvalidInput kIdentityRefusal for another kind or a request_id that is not
// 1..256 bytes, not blank and free of control characters.
core::Result<std::string> change_request_key(std::string_view client, std::string_view kind,
                                             std::string_view request_id);

// {host "kiv-mcp", subject the client, origin delegated_agent}.
core::HostActor host_actor(std::string_view client);

// The kind word of the change's variant.
std::string_view change_kind(const Change& change);

// The one entry of the four tools; any other tool is Unsupported.
core::Result<hub::ToolResult> run_change_tool(const std::filesystem::path& root,
                                              const tools::CalledTool& tool, core::Json arguments,
                                              std::string_view client);

// The module's row for `operation` (its shared handler, a write's argument reader), or null.
const hub::RowFacts* change_tool_row(runtime::operations::Operation operation);

}  // namespace kiv::mcp::changes
