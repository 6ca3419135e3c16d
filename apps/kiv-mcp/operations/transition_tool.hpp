// The work transition tool: which arguments each work action accepts, before
// the runtime's reviewed proposal path applies it.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::operations {

inline constexpr size_t kMaxCompletionMappingBytes = 65536;

// The argument checks of the action; the application itself is refused as
// not built until the runtime's transition entry exists.
core::Result<hub::ToolResult> work_transition(const std::filesystem::path& root,
                                              args::TransitionArgs transition);

}  // namespace kiv::mcp::operations
