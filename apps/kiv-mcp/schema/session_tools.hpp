// Catalogue entries of the seven session tools, in catalogue order: start, get,
// list, checkpoint, end, resume, claim.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// The input schema of a tool that addresses an existing session by id or by its
// bound conversation: the object schema of `properties` and `required`, plus
// nullable `session` and `conversation` (replacing any given) and the top-level
// anyOf that asks for one of them. Neither selector is ever put in `required`.
Json session_selector_schema(Json properties, std::initializer_list<std::string_view> required);

std::vector<Tool> session_tools();

}  // namespace kiv::mcp::schema
