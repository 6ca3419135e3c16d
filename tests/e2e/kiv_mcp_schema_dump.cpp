// Prints what the kiv-mcp tool catalogue is built from, as one compact JSON
// line: {"payload_schema": <generic event payload schema>, "tools": [the 32 child
// tool records in catalogue order, in their MCP wire form], "listings": {the four
// tools/list compositions local_flat, local_grouped, shared_flat, shared_grouped},
// "domains": [{name, children} of the domain table], "manifests": {"local": [...],
// "shared": [...], each domain's answer to an empty call in that mode}}. The Node checks in this folder
// validate argument objects against it with a real JSON Schema validator and
// compare its texts with the reference tables.
#include <cstdio>
#include <string>
#include <utility>

#include "core/event_payload/generic_payload_schema.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/domains/domain_tools.hpp"
#include "kiv-mcp/domains/tool_catalog.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"

int main() {
  using kiv::core::Json;
  Json tools = Json::array();
  for (auto& tool : kiv::mcp::schema::child_tool_records())
    tools.push_back(kiv::mcp::schema::to_json(std::move(tool)));
  using kiv::mcp::domains::Exposure;
  auto listing = [](bool shared, Exposure exposure) {
    Json list = Json::array();
    for (auto& tool : kiv::mcp::domains::tool_catalog(shared, exposure))
      list.push_back(kiv::mcp::schema::to_json(std::move(tool)));
    return list;
  };
  Json domains = Json::array();
  Json manifests = {{"local", Json::array()}, {"shared", Json::array()}};
  for (const auto& domain : kiv::mcp::domains::domain_table()) {
    Json children = Json::array();
    for (std::string_view child : domain.children) children.push_back(child);
    domains.push_back(Json{{"name", domain.name}, {"children", std::move(children)}});
    for (const bool shared : {false, true})
      manifests[shared ? "shared" : "local"].push_back(kiv::mcp::domains::domain_discovery_result(
          domain.name, kiv::mcp::domains::tool_catalog(shared, Exposure::Flat), shared));
  }
  const Json dump{{"payload_schema", kiv::core::event_payload::generic_payload_schema()},
                  {"tools", std::move(tools)},
                  {"listings",
                   {{"local_flat", listing(false, Exposure::Flat)},
                    {"local_grouped", listing(false, Exposure::Grouped)},
                    {"shared_flat", listing(true, Exposure::Flat)},
                    {"shared_grouped", listing(true, Exposure::Grouped)}}},
                  {"domains", std::move(domains)},
                  {"manifests", std::move(manifests)}};
  std::string out = kiv::core::json::compact(dump);
  out += '\n';
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
