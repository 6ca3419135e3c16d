// The context compile tool: the compiled work context's summary, and for a
// context that belongs to a session the continuity of its waits for a user's
// reply, kept beside the budgeted packet rather than inside it.
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/operations/context_handlers.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::mcp::operations {

// Checks the source digest and the baseline pair before it compiles; a named
// branch is compiled from its fork.
core::Result<core::Json> compile_context_tool(
    const runtime::OpenedRead& read, const runtime::working_context::CompileInput& arguments,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextCompile> handler);

}  // namespace kiv::mcp::operations
