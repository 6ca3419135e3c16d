// Catalogue entries of the four work management tools, in catalogue order:
// assess, manage, prepare, completion prepare.
#pragma once

#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

std::vector<Tool> work_management_tools();

}  // namespace kiv::mcp::schema
