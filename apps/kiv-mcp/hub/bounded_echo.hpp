// Bounded echoes: an error that names a value the caller sent shows at most
// its first 64 bytes and its length, so a long argument does not come back in
// full (once as text and once as structured content) inside an error answer.
#pragma once

#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::hub {

// The value itself when it is short; else its first 64 bytes (never cutting a
// UTF-8 sequence) followed by "... (N bytes)": the rule the record reader's
// details follow too.
using core::text::bounded_echo;
using core::text::kMaxEchoBytes;

// The strings of a call's arguments, at any depth, that are too long to echo.
std::vector<std::string> long_values(const core::Json& arguments);

// An error result with each long value in its strings bounded; the text item
// that carries the structured content is written again from it. Any other
// result is returned as it is.
ToolResult bound_echoes(ToolResult result, const std::vector<std::string>& values);

}  // namespace kiv::mcp::hub
