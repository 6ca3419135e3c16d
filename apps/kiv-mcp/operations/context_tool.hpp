// The context compile tool: the compiled work context's summary, and for a
// context that belongs to a session the continuity of its waits for a user's
// reply, kept beside the budgeted packet rather than inside it.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/args/project_read_args.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::mcp::operations {

core::Result<core::Json> compile_context_tool(store::opening::StoreHandle& store,
                                              const std::string& project_id,
                                              const std::filesystem::path& root,
                                              const args::ContextArgs& arguments);

}  // namespace kiv::mcp::operations
