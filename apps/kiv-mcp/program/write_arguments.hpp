// The argument check of every write a module runs: the same record read its
// module makes before it touches the store, and the rules of its arguments that
// need no store (a transition's, evidence's, a session start's and resume's).
// An identified write runs it before its started receipt compares the
// expected revision, so a call with wrong arguments learns that first, as it
// does without a request id.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::program {

core::Status check_write_arguments(const tools::CalledTool& tool, const core::Json& arguments);

}  // namespace kiv::mcp::program
