// Catalogue entries of the dependency graph tool and the four source-change
// tools, in catalogue order: work graph, change preview, apply, status, recover.
#pragma once

#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// The `change` argument of preview and apply: a oneOf of the work edit, create,
// batch and edit forms, each pinning `kind` with a bare `const` so that a
// well-formed change matches exactly one form.
Json change_union_schema();

std::vector<Tool> graph_and_change_tools();

}  // namespace kiv::mcp::schema
