/*
 * Composes the listed catalogue for a mode and exposure, and answers from it which tools exist,
 * which may be called and whether arguments fit. Catalogues are built afresh on request, while the
 * argument checks and the listing texts are kept in function statics, one per combination.
 * Overloads without an exposure read it from the environment and pass it on.
 */
#include "kiv-mcp/domains/tool_catalog.hpp"

#include <utility>

#include "kiv-mcp/domains/domain_tools.hpp"
#include "kiv-mcp/schema/argument_check.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::domains {
std::vector<schema::Tool> flat_catalog(bool shared) {
  return shared ? schema::shared_tool_catalog() : schema::full_tool_catalog();
}

namespace {

// A catalogue's checks, with what its tools say of their bounds.
schema::ArgumentChecks checks_of(bool shared) {
  std::vector<schema::Tool> tools = flat_catalog(shared);
  // The bounds are taken before the next line moves the tools away; swapped, they would be read
  // from a moved-from vector.
  schema::MemberBounds bounds = schema::member_bounds_of(tools);
  return schema::ArgumentChecks(std::move(tools), std::move(bounds));
}

}  // namespace

core::Status check_tool_arguments(bool shared, std::string_view name, const core::Json& arguments) {
  if (shared) {
    // Each mode has its own static, since a static is initialised once: a single one built from
    // `shared` would keep the first caller's mode for everybody.
    static const schema::ArgumentChecks checks = checks_of(true);
    return checks.check(name, arguments);
  }
  static const schema::ArgumentChecks checks = checks_of(false);
  return checks.check(name, arguments);
}

std::vector<schema::Tool> tool_catalog(bool shared, Exposure exposure) {
  if (exposure == Exposure::Flat) return flat_catalog(shared);
  std::vector<schema::Tool> tools;
  // Two extra places for the project list and the workstream tool, which stand before and after
  // the domains in shared mode.
  tools.reserve(domain_table().size() + 2);
  if (shared) tools.push_back(schema::projects_list_tool());
  for (const Domain& domain : domain_table()) tools.push_back(domain_tool(domain, shared));
  if (shared) tools.push_back(schema::workstream_tool());
  return tools;
}

std::vector<schema::Tool> tool_catalog(bool shared) {
  return tool_catalog(shared, exposure_mode());
}

// Decided from the static names rather than a composed catalogue: the names of
// every composition are fixed, and building a catalogue per call would cost a
// tools/call tens of microseconds for nothing. A unit test holds the two equal.
bool is_callable_tool(bool shared, Exposure exposure, std::string_view name) {
  // An unknown name gives a null row and leaves all three flags false, so only is_domain_tool can
  // still accept it. For example, kiv_projects_list on a local server is refused when flat and
  // accepted when grouped.
  const tools::ToolRow* row = tools::find_tool(name);
  const bool child = row && row->domain != tools::Domain::None;
  const bool projects_list = row && row->route == tools::Route::Registry;
  const bool workstream = row && row->route == tools::Route::Workstream;
  if (exposure == Exposure::Flat) return child || (shared && (projects_list || workstream));
  return child || projects_list || is_domain_tool(name) || (shared && workstream);
}

bool is_callable_tool(bool shared, std::string_view name) {
  return is_callable_tool(shared, exposure_mode(), name);
}

const std::string& listed_tools_text(bool shared, Exposure exposure) {
  auto write = [](bool shared, Exposure exposure) {
    core::Json tools = core::Json::array();
    // The catalogue is a temporary owned by this loop, so its records can be moved into the JSON.
    for (schema::Tool& tool : tool_catalog(shared, exposure))
      tools.push_back(schema::to_json(std::move(tool)));
    return core::json::compact(tools);
  };
  // Each written on its first use only.
  if (shared && exposure == Exposure::Flat) {
    static const std::string text = write(true, Exposure::Flat);
    return text;
  }
  if (shared) {
    static const std::string text = write(true, Exposure::Grouped);
    return text;
  }
  if (exposure == Exposure::Flat) {
    static const std::string text = write(false, Exposure::Flat);
    return text;
  }
  static const std::string text = write(false, Exposure::Grouped);
  return text;
}

// Searches the listing of the current exposure, so a callable child is not found while grouped.
std::optional<schema::Tool> find_tool(bool shared, std::string_view name) {
  for (schema::Tool& tool : tool_catalog(shared))
    if (tool.name == name) return std::move(tool);
  return std::nullopt;
}

}  // namespace kiv::mcp::domains
