// Catalogue entries of the seven session tools, in catalogue order: start, get,
// list, checkpoint, end, resume, claim.
#pragma once

#include <string_view>
#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

std::vector<Tool> session_tools();

}  // namespace kiv::mcp::schema
