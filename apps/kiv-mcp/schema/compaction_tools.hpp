// Catalogue entries of the three compaction tools, in catalogue order: observe,
// get, defer.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// Like the session selector, but `session` and `conversation` are plain strings:
// compaction tools do not take null for either.
Json compaction_selector_schema(Json properties, std::initializer_list<std::string_view> required);

std::vector<Tool> compaction_tools();

}  // namespace kiv::mcp::schema
