/*
 * Joins the tool groups into one list, moving each record so that its schema is not copied.
 */
#include "kiv-mcp/schema/child_tools.hpp"

#include <iterator>

#include "kiv-mcp/schema/compaction_tools.hpp"
#include "kiv-mcp/schema/graph_and_change_tools.hpp"
#include "kiv-mcp/schema/project_tools.hpp"
#include "kiv-mcp/schema/session_tools.hpp"
#include "kiv-mcp/schema/work_management_tools.hpp"

namespace kiv::mcp::schema {

std::vector<Tool> child_tool_records() {
  std::vector<Tool> tools;
  tools.reserve(32);
  const auto append = [&tools](std::vector<Tool> group) {
    tools.insert(tools.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  };
  // The order of these calls is the catalogue order, which the test compares name by name, so a
  // new group belongs at its published place.
  append(project_and_query_tools());
  append(session_tools());
  append(wait_and_receipt_tools());
  append(work_management_tools());
  append(graph_and_change_tools());
  append(compaction_tools());
  return tools;
}

}  // namespace kiv::mcp::schema
