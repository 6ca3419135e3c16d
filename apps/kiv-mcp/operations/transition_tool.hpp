// The work transition tool: which arguments each work action accepts, before
// the runtime's reviewed proposal path applies it.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::mcp::operations {

inline constexpr size_t kMaxCompletionMappingBytes = 65536;

// Which arguments the action accepts, and the texts its patch needs (the
// reason, and the next action or blocker the action records): checked before
// anything is compared with the store.
core::Status check_transition_arguments(const args::TransitionArgs& transition);

// Checks which arguments the action accepts, then applies it through the
// handler, the runtime's reviewed proposal path: a work action, or a
// completion on its acceptance-to-evidence mapping. Its events carry
// `identified`, the identified write it runs for, when given.
core::Result<hub::ToolResult> work_transition(
    const std::filesystem::path& root, args::TransitionArgs transition,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkTransition> handler);

}  // namespace kiv::mcp::operations
