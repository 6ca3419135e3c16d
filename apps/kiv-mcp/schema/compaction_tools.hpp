// Catalogue entries of the three compaction tools, in catalogue order: observe,
// get, defer.
#pragma once

#include <string_view>
#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

std::vector<Tool> compaction_tools();

}  // namespace kiv::mcp::schema
