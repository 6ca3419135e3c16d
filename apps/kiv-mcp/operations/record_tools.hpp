// The two write tools that add the caller's own records to the project's
// history: an event of its own type, and evidence. Each opens the store for
// writing at the caller's expected revision and writes exactly one event.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "store/evidence/evidence_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::mcp::operations {

// The event and the evidence carry `identified`, the identified write they run for, when given.
// Each writes through `handler`, the operation's shared handler.
core::Result<hub::ToolResult> event_append(
    const std::filesystem::path& root, runtime::events::AppendEventInput event,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventAppend> handler);

// The evidence the arguments describe, on `branch_id` (none: the main line).
store::evidence::EvidenceDraft evidence_draft(runtime::records::EvidenceAddInput evidence,
                                              std::optional<std::string> branch_id);

core::Result<hub::ToolResult> evidence_record(
    const std::filesystem::path& root, runtime::records::EvidenceAddInput evidence,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<runtime::operations::Operation::EvidenceAdd> handler);

}  // namespace kiv::mcp::operations
