// Helpers shared by the catalogue builders' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema::testing {

// The records' wire forms as one compact JSON array, as a listing would write them.
inline std::string compact_tools(const std::vector<Tool>& tools) {
  Json list = Json::array();
  for (const Tool& tool : tools) list.push_back(to_json(tool));
  return core::json::compact(list);
}

// The records a builder makes are the reviewed golden, to the byte, and a
// second build writes the same bytes again.
inline void expect_announced(std::vector<Tool> (*build)(), std::string_view golden) {
  const std::string first = compact_tools(build());
  EXPECT_EQ(first, golden);
  EXPECT_EQ(compact_tools(build()), first);
}

inline const Json& input_schema_of(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& tool : tools)
    if (tool.name == name) return tool.input_schema;
  static const Json missing;
  ADD_FAILURE() << "no tool " << name;
  return missing;
}

}  // namespace kiv::mcp::schema::testing
