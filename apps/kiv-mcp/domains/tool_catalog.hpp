// The four compositions of the listed catalogue (local or shared server,
// flat or grouped exposure) and the test of which names a call may use.
//
//            flat                                      grouped
//   local    the 32 child tools                        the 8 domain tools
//   shared   kiv_projects_list, 32 children with       kiv_projects_list, the 8 domains with
//            project/request_id, kiv_workstream        the shared schema, kiv_workstream
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/domains/exposure_mode.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::domains {

// `shared`: the server serves a registry over HTTP.
std::vector<schema::Tool> tool_catalog(bool shared, Exposure exposure);
std::vector<schema::Tool> tool_catalog(bool shared);  // the exposure read now

// The flat catalogue of the server's mode, where domain children are taken from.
std::vector<schema::Tool> flat_catalog(bool shared);

// The check of a call's arguments against the input schema the flat
// catalogue of the server's mode publishes for the tool (the one a grouped
// listing's domain manifest shows for its child): success, or the schema
// error naming the member (schema/argument_check.hpp). The schemas are read
// and their patterns compiled on the first call of each mode, and kept.
core::Status check_tool_arguments(bool shared, std::string_view name, const core::Json& arguments);

// Whether a call may name this tool directly: every listed tool, and in the
// grouped exposure also the 32 child tools and `kiv_projects_list`. Domain
// names are accepted by admission separately (is_domain_tool).
bool is_callable_tool(bool shared, Exposure exposure, std::string_view name);
bool is_callable_tool(bool shared, std::string_view name);  // the exposure read now

// The compact JSON text of a listing's `tools` array. Written once per
// composition and kept: every listing is a fixed value, and writing the flat
// ones costs more than half a millisecond, more than a whole tools/list round
// trip should take. The exposure is still read anew by every caller.
const std::string& listed_tools_text(bool shared, Exposure exposure);

// The record of a listed tool of this name, or none.
std::optional<schema::Tool> find_tool(bool shared, std::string_view name);

}  // namespace kiv::mcp::domains
