// The flat tool catalogues, each record made from its row of the tool table:
// the 32 child tools of a single-project server with the arguments that cut
// across tools (response view, request id of writing tools, conversation
// selector), and the shared-mode catalogue built from it (a required `project`
// everywhere, a required `request_id` on writing tools, `kiv_projects_list` in
// front and `kiv_workstream` at the end). Every call builds a new list; nothing
// is cached.
#pragma once

#include <vector>

#include "kiv-mcp/schema/argument_check.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// The 32 child tools in the order of their rows' listing places, each record
// as its row and its input schema make it, before the cross-cutting arguments.
std::vector<Tool> child_tool_records();

// The 32 child tools in catalogue order, with the cross-cutting arguments added.
std::vector<Tool> full_tool_catalog();

// `kiv_projects_list`, the 32 child tools of full_tool_catalog() with the
// shared-mode arguments, `kiv_workstream` (34 records).
std::vector<Tool> shared_tool_catalog();

// What the tools of a catalogue say of their members' bounds besides their schemas: the words of their
// own rules, those of their records' notes and of the arguments that cut across tools.
MemberBounds member_bounds_of(const std::vector<Tool>& tools);

// The record of `kiv_projects_list`: no arguments at all, not even `project`.
Tool projects_list_tool();

// The record of `kiv_workstream`, the scoped-read tool of the shared mode; the
// shared catalogues list it last.
Tool workstream_tool();

// The description of the `project` argument of every shared-mode call.
inline constexpr std::string_view kProjectKeyDescription =
    "Registered project key from kiv_projects_list. Required on every call; never a filesystem path.";

}  // namespace kiv::mcp::schema
