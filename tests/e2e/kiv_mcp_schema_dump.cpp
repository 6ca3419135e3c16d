// Prints what the kiv-mcp tool catalogue is built from, as one compact JSON
// line: {"payload_schema": <generic event payload schema>, "tools": [the 32 child
// tool records in catalogue order, in their MCP wire form]}. The Node checks in
// this folder validate argument objects against it with a real JSON Schema
// validator and compare its texts with the reference tables.
#include <cstdio>
#include <string>
#include <utility>

#include "core/event_payload/generic_payload_schema.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/schema/child_tools.hpp"

int main() {
  using kiv::core::Json;
  Json tools = Json::array();
  for (auto& tool : kiv::mcp::schema::child_tool_records())
    tools.push_back(kiv::mcp::schema::to_json(std::move(tool)));
  const Json dump{{"payload_schema", kiv::core::event_payload::generic_payload_schema()},
                  {"tools", std::move(tools)}};
  std::string out = kiv::core::json::compact(dump);
  out += '\n';
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
