// Helpers shared by the catalogue builders' tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"

namespace kiv::mcp::schema::testing {

// The records' wire forms as one compact JSON array, as a listing would write them.
inline std::string compact_tools(const std::vector<Tool>& tools) {
  Json list = Json::array();
  for (const Tool& tool : tools) list.push_back(to_json(tool));
  return core::json::compact(list);
}

// The catalogue's records of these tools, found by name, in the order named,
// as it makes them before adding the cross-cutting arguments.
inline std::vector<Tool> records_named(const std::vector<std::string_view>& names) {
  std::vector<Tool> all = child_tool_records();
  std::vector<Tool> found;
  for (std::string_view name : names) {
    auto it = std::ranges::find(all, name, &Tool::name);
    if (it == all.end()) {
      ADD_FAILURE() << "no tool " << name;
      continue;
    }
    found.push_back(std::move(*it));
  }
  return found;
}

// The catalogue's records of these tools are the reviewed golden, to the byte,
// and a second build writes the same bytes again.
inline void expect_announced(const std::vector<std::string_view>& names, std::string_view golden) {
  const std::string first = compact_tools(records_named(names));
  EXPECT_EQ(first, golden);
  EXPECT_EQ(compact_tools(records_named(names)), first);
}

inline const Json& input_schema_of(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& tool : tools)
    if (tool.name == name) return tool.input_schema;
  static const Json missing;
  ADD_FAILURE() << "no tool " << name;
  return missing;
}

}  // namespace kiv::mcp::schema::testing
