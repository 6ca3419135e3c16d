/*
 * Pins the listings, the callable names, the domain table and the manifests against fixed
 * expectations and against the schema catalogues they derive from. Most tests pass mode and
 * exposure explicitly; the one for find_tool has to set the process environment, because that
 * function reads the exposure itself. Expected names are written out or taken from the schema
 * functions, so a change in order or membership shows up here.
 */
#include "kiv-mcp/domains/tool_catalog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "kiv-mcp/domains/domain_tools.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"

namespace kiv::mcp::domains {
namespace {

using core::Json;

std::vector<std::string> names_of(const std::vector<schema::Tool>& tools) {
  std::vector<std::string> names;
  for (const schema::Tool& tool : tools) names.emplace_back(tool.name);
  return names;
}

// Written out by hand instead of read from domain_table, so that a renamed, dropped or reordered
// domain fails the comparison.
const std::vector<std::string> kDomainNames = {"kiv_query",    "kiv_context",   "kiv_work",
                                               "kiv_evidence", "kiv_session",   "kiv_continuity",
                                               "kiv_change",   "kiv_compaction"};

TEST(ExposureMode, OnlyTheExactBytesFlatSelectFlat) {
  EXPECT_EQ(exposure_from("flat"), Exposure::Flat);
  // Covers unset, empty, other case, surrounding whitespace, a longer word with the same prefix,
  // and bytes that are not valid UTF-8. The null entry needs the fallback text in the message, as
  // it cannot be streamed as a string.
  for (const char* value : {static_cast<const char*>(nullptr), "", "FLAT", "Flat", " flat", "flat\n", "flat ",
                            "flatter", "grouped", "\xff\xfe"})
    EXPECT_EQ(exposure_from(value), Exposure::Grouped) << (value ? value : "(unset)");
}

// Names are compared as vectors, so order counts as well as membership. The shared flat size of 34
// is the 32 children plus the project list and the workstream tool.
TEST(ToolCatalog, ComposesTheFourListings) {
  std::vector<std::string> shared_grouped = {"kiv_projects_list"};
  shared_grouped.insert(shared_grouped.end(), kDomainNames.begin(), kDomainNames.end());
  shared_grouped.push_back("kiv_workstream");

  EXPECT_EQ(names_of(tool_catalog(false, Exposure::Grouped)), kDomainNames);
  EXPECT_EQ(names_of(tool_catalog(false, Exposure::Flat)), names_of(schema::full_tool_catalog()));
  EXPECT_EQ(names_of(tool_catalog(true, Exposure::Grouped)), shared_grouped);
  EXPECT_EQ(names_of(tool_catalog(true, Exposure::Flat)), names_of(schema::shared_tool_catalog()));
  EXPECT_EQ(tool_catalog(false, Exposure::Flat).size(), 32u);
  EXPECT_EQ(tool_catalog(true, Exposure::Flat).size(), 34u);

  // The shared grouped listing shows the very record of the shared flat one.
  EXPECT_EQ(schema::to_json(tool_catalog(true, Exposure::Grouped).front()),
            schema::to_json(schema::shared_tool_catalog().front()));
}

// The name test decides from static names; it must say what the composed
// catalogues say: listed names, plus children and the project list when grouped.
TEST(ToolCatalog, CallableNamesAgreeWithTheComposedCatalogues) {
  // Starts with near misses (unknown, upper case, trailing space, extra suffix, empty) and then
  // adds the names of all four listings. Each name is thus also tried in the compositions that do
  // not list it, where a wrong acceptance would show.
  std::set<std::string> every = {"kiv_nope", "KIV_WORK_GET", "kiv_work_get ", "kiv_query_x", ""};
  for (bool shared : {false, true})
    for (Exposure e : {Exposure::Flat, Exposure::Grouped})
      for (const std::string& name : names_of(tool_catalog(shared, e))) every.insert(name);
  const std::vector<std::string> children = names_of(schema::full_tool_catalog());
  for (bool shared : {false, true}) {
    for (Exposure e : {Exposure::Flat, Exposure::Grouped}) {
      const std::vector<std::string> listed = names_of(tool_catalog(shared, e));
      for (const std::string& name : every) {
        bool expected = std::find(listed.begin(), listed.end(), name) != listed.end();
        // Unlisted names get a second chance only when grouped. For a local server, kiv_work_get
        // is not listed there but is a child, so true is expected; kiv_workstream is neither
        // listed nor a child, so false is.
        if (!expected && e == Exposure::Grouped)
          expected = name == "kiv_projects_list" ||
                     std::find(children.begin(), children.end(), name) != children.end();
        EXPECT_EQ(is_callable_tool(shared, e, name), expected)
            << name << (shared ? " shared" : " local") << (e == Exposure::Flat ? " flat" : " grouped");
      }
    }
  }
  // These literal cases do not depend on the expectation computed above, so an error shared by the
  // loop and the code would still be caught here.
  EXPECT_TRUE(is_callable_tool(false, Exposure::Grouped, "kiv_projects_list"));
  EXPECT_FALSE(is_callable_tool(false, Exposure::Grouped, "kiv_workstream"));
  EXPECT_FALSE(is_callable_tool(false, Exposure::Flat, "kiv_query"));
  EXPECT_TRUE(is_domain_tool("kiv_query"));
  for (const char* name : {"KIV_QUERY", "kiv_query ", "kiv_query_more", "kiv_quer"})
    EXPECT_FALSE(is_domain_tool(name)) << name;
}

TEST(ToolCatalog, FindsOnlyListedTools) {
  // Cleared first because a value inherited from the shell would change what find_tool sees. It is
  // cleared again at the end, so later tests in the same process start from the default.
  unsetenv(kExposureVariable);
  EXPECT_TRUE(find_tool(false, "kiv_query"));
  EXPECT_FALSE(find_tool(false, "kiv_work_get"));  // callable, but not listed when grouped
  EXPECT_FALSE(find_tool(false, "kiv_workstream"));
  EXPECT_EQ(find_tool(true, "kiv_workstream")->input_schema["required"][0], "project");
  // Takes effect at once, since the exposure is read at each call. The two answers swap: the child
  // becomes listed and the domain disappears.
  setenv(kExposureVariable, "flat", 1);
  EXPECT_TRUE(find_tool(false, "kiv_work_get"));
  EXPECT_FALSE(find_tool(false, "kiv_query"));
  unsetenv(kExposureVariable);
}

TEST(DomainTools, TableCoversEveryChildOnceAndRecordsFollowTheMode) {
  // A multiset keeps repeats, so a child placed in two domains makes the comparison fail just as a
  // missing one does. A plain set would hide the repeat.
  std::multiset<std::string> children;
  for (const Domain& domain : domain_table())
    for (std::string_view child : domain.children) children.emplace(child);
  const std::vector<std::string> flat = names_of(schema::full_tool_catalog());
  EXPECT_EQ(children, std::multiset<std::string>(flat.begin(), flat.end()));

  const schema::Tool change = domain_tool(*find_domain("kiv_change"), false);
  // Checks the joined text, including the single space between the domain's sentence and the fixed
  // one.
  EXPECT_EQ(
      change.description,
      "Preview, apply, inspect, and recover reviewed source changes. Empty call returns child schemas; then "
      "pass child_tool and arguments.");
  EXPECT_EQ(schema::to_json(change)["annotations"],
            Json::parse(R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,)"
                        R"("readOnlyHint":false})"));
  // The local schema has no required member at all, and the whole value is compared, so an
  // unexpected addition fails too.
  EXPECT_EQ(change.input_schema,
            Json::parse(R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},)"
                        R"("child_tool":{"minLength":1,"type":"string"},"manifest_version":{"minLength":1,)"
                        R"("type":"string"}},"type":"object"})"));
  const Json shared = domain_schema_properties(true);
  EXPECT_EQ(shared["required"], Json::parse(R"(["project"])"));
  EXPECT_EQ(shared["properties"]["project"]["description"], schema::kProjectKeyDescription);
}

// A host asks before a call that may write: only the domains whose every child reads say they read.
TEST(DomainTools, ADomainReadsOnlyWhenEveryChildDoes) {
  // The two expected records differ in both readOnlyHint and idempotentHint, because a tool that
  // only reads is also announced as idempotent.
  const Json read_only =
      Json::parse(R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,)"
                  R"("readOnlyHint":true})");
  const Json writes = Json::parse(R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,)"
                                  R"("readOnlyHint":false})");
  for (const bool shared : {false, true}) {
    for (const Domain& domain : domain_table()) {
      SCOPED_TRACE(std::string(domain.name) + (shared ? " shared" : " local"));
      // The reading domains are named here by hand. Adding a writing child to kiv_query or
      // kiv_context therefore fails this test until the expectation is changed on purpose.
      const bool reads = domain.name == "kiv_query" || domain.name == "kiv_context";
      EXPECT_EQ(only_reads(domain), reads);
      EXPECT_EQ(schema::to_json(domain_tool(domain, shared))["annotations"], reads ? read_only : writes);
      for (const Json& child :
           domain_discovery_result(domain.name, flat_catalog(shared), shared)["children"]) {
        if (reads) {
          EXPECT_EQ(child["read_only"], true) << child["name"];
        }
      }
    }
  }
}

TEST(DomainTools, DiscoveryListsTheChildrenOfTheModesFlatCatalogue) {
  const Json evidence = domain_discovery_result("kiv_evidence", flat_catalog(false), false);
  EXPECT_EQ(evidence["mode"], "manifest");
  EXPECT_EQ(evidence["domain"], "kiv_evidence");
  EXPECT_EQ(evidence["manifest_version"], "1");
  EXPECT_EQ(evidence["child_total"], 2);
  EXPECT_EQ(evidence["usage"], "Call this domain again with child_tool and arguments.");
  // Asserted rather than expected, so the test stops before indexing children that are not there.
  ASSERT_EQ(evidence["children"].size(), 2u);
  EXPECT_EQ(evidence["children"][0]["name"], "kiv_event_append");
  EXPECT_EQ(evidence["children"][1]["name"], "kiv_evidence_record");
  for (const Json& child : evidence["children"]) {
    EXPECT_EQ(child["read_only"], false);
    EXPECT_TRUE(child["description"].is_string());
  }

  // The same function with the shared catalogue: each child schema must now require project, which
  // shows that the schemas come from the catalogue passed in and not from a fixed local copy.
  const Json query = domain_discovery_result("kiv_query", flat_catalog(true), true);
  EXPECT_EQ(query["usage"], "Call this domain again with project, child_tool, and arguments.");
  ASSERT_EQ(query["child_total"], 4);
  for (const Json& child : query["children"]) {
    EXPECT_EQ(child["read_only"], true);
    const Json& required = child["input_schema"]["required"];
    // Looks for project anywhere in the list, as a child may require other members and their order
    // is not at issue.
    EXPECT_NE(std::find(required.begin(), required.end(), Json("project")), required.end()) << child["name"];
  }
}

}  // namespace
}  // namespace kiv::mcp::domains
