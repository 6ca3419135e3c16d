// The two write tools that add the caller's own records to the project's
// history: an event of its own type, and evidence. Each opens the store for
// writing at the caller's expected revision and writes exactly one event.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::operations {

core::Result<hub::ToolResult> event_append(const std::filesystem::path& root, args::EventArgs event);

core::Result<hub::ToolResult> evidence_record(const std::filesystem::path& root, args::EvidenceArgs evidence);

}  // namespace kiv::mcp::operations
