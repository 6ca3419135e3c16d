// The eight domain tools of the grouped exposure: the static domain table,
// each domain's catalogue record and input schema, and the manifest a domain
// answers when it is called without a child.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::domains {

struct Domain {
  std::string_view name;
  std::string_view description;  // as listed: the domain's text and the fixed how-to sentence
  std::span<const std::string_view> children;
};

// The eight domains in listing order; every child tool is in exactly one.
std::span<const Domain> domain_table();

// Exact, byte for byte; independent of every mode.
bool is_domain_tool(std::string_view name);
const Domain* find_domain(std::string_view name);

// {type object, child_tool, arguments, manifest_version, and in shared mode a
// required `project`; additionalProperties false}.
core::Json domain_schema_properties(bool shared);

// True when every child of the domain only reads.
bool only_reads(const Domain& domain);

// Announced read-only (and so idempotent) exactly when every child only reads.
schema::Tool domain_tool(const Domain& domain, bool shared);

// The manifest of `domain` (a name is_domain_tool accepts), its children taken
// from `flat`, the flat catalogue of the server's mode.
core::Json domain_discovery_result(std::string_view domain, const std::vector<schema::Tool>& flat,
                                   bool shared);

}  // namespace kiv::mcp::domains
