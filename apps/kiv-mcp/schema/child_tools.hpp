// The 32 child tools in catalogue order, each record as its builder makes it:
// the base the flat catalogue extends with its cross-cutting arguments.
#pragma once

#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

std::vector<Tool> child_tool_records();

}  // namespace kiv::mcp::schema
