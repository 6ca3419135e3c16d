/*
 * Builds the grouped side of the tool listing from one static table of domains. Each table row
 * yields two things: a catalogue record whose input schema carries the child's name and arguments,
 * and a manifest that spells out the children in full. The table holds child names only; their
 * descriptions and schemas are looked up in a flat catalogue the caller passes in, so the manifest
 * follows that catalogue's mode. A child name missing from the catalogue ends the process.
 */
#include "kiv-mcp/domains/domain_tools.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kiv-mcp/schema/tool_catalogue.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::domains {
namespace {

using core::Json;
using schema::object_of;

// A macro because adjacent string literals join at compile time, which lets each description stay
// a view of static text. The leading space separates it from the domain's own sentence.
#define KIV_EMPTY_CALL " Empty call returns child schemas; then pass child_tool and arguments."

using tools::kDomainTools;
using ToolDomain = tools::Domain;

constexpr std::array<Domain, 8> kDomains = {{
    {"kiv_query",
     "Read current action status, claimable work, one work item, or bounded search." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Query>},
    {"kiv_context", "Compile L1 context, prepare work or completion, and assess management." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Context>},
    {"kiv_work",
     "Apply reviewed work transitions, manage progress, and read dependency graphs." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Work>},
    {"kiv_evidence", "Append bounded generic events and record evidence bindings." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Evidence>},
    {"kiv_session",
     "Start, inspect, list, checkpoint, end, resume, or claim bound work sessions." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Session>},
    {"kiv_continuity",
     "Persist user waits/replies, read durable operation outcomes, reindex sources." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Continuity>},
    {"kiv_change", "Preview, apply, inspect, and recover reviewed source changes." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Change>},
    {"kiv_compaction",
     "Observe native compaction telemetry, read assessments, or defer advice." KIV_EMPTY_CALL,
     kDomainTools<ToolDomain::Compaction>},
}};

#undef KIV_EMPTY_CALL

// Ends the process for a broken internal assumption, not for bad user input. Being noreturn, it
// lets callers dereference the pointer they just tested.
[[noreturn]] void invariant_failed(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

Json child_entry(const schema::Tool& tool) {
  return object_of({{"name", tool.name},
                    {"description", tool.description},
                    {"input_schema", tool.input_schema},
                    {"read_only", tool.annotations.read_only_hint}});
}

}  // namespace

std::span<const Domain> domain_table() {
  return kDomains;
}

// The result points into the static table, so it stays valid for the whole run; null means no such
// domain.
const Domain* find_domain(std::string_view name) {
  for (const Domain& domain : kDomains)
    if (domain.name == name) return &domain;
  return nullptr;
}

bool is_domain_tool(std::string_view name) {
  return find_domain(name) != nullptr;
}

Json domain_schema_properties(bool shared) {
  Json properties = object_of({
      {"child_tool", object_of({{"type", "string"}, {"minLength", 1}})},
      {"arguments", object_of({{"type", "object"}})},
      {"manifest_version", object_of({{"type", "string"}, {"minLength", 1}})},
  });
  if (!shared) return schema::object_schema(std::move(properties));
  // Only the shared form requires a member. child_tool stays optional in both, since a call
  // without it asks for the manifest.
  properties["project"] = object_of({{"type", "string"}, {"description", schema::kProjectKeyDescription}});
  return schema::object_schema(std::move(properties), {"project"});
}

// Asks the tool table by child name, whereas the manifest's read_only comes from the catalogue
// record's annotation. A domain without children would count as reading.
bool only_reads(const Domain& domain) {
  return std::ranges::all_of(domain.children,
                             [](std::string_view child) { return tools::CalledTool(child).read_only(); });
}

schema::Tool domain_tool(const Domain& domain, bool shared) {
  // A host asks before a call that may write: a domain whose every child only reads says so, and one
  // that holds a write says it may write.
  return schema::object_tool(domain.name, domain.description, domain_schema_properties(shared),
                             only_reads(domain), false);
}

// The name must already have passed is_domain_tool, and `flat` must be the catalogue of the same
// mode as `shared`, or the child schemas and the usage sentence would disagree about project.
Json domain_discovery_result(std::string_view name, const std::vector<schema::Tool>& flat, bool shared) {
  const Domain* domain = find_domain(name);
  if (!domain) invariant_failed("caller validated domain");
  Json children = Json::array();
  // Walks the domain's list rather than the catalogue, so the manifest keeps the table's order.
  for (std::string_view child : domain->children) {
    const schema::Tool* found = nullptr;
    for (const schema::Tool& tool : flat)
      if (tool.name == child) found = &tool;
    if (!found) invariant_failed("every domain child exists in the flat catalog");
    children.push_back(child_entry(*found));
  }
  return object_of({{"mode", "manifest"},
                    {"domain", domain->name},
                    {"manifest_version", "1"},
                    {"child_total", domain->children.size()},
                    {"children", std::move(children)},
                    {"usage", shared ? "Call this domain again with project, child_tool, and arguments."
                                     : "Call this domain again with child_tool and arguments."}});
}

}  // namespace kiv::mcp::domains
