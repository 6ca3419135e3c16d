/*
 * Checks the building blocks by comparing their compact JSON text with literals. The comparison
 * covers member order as well as values, so object keys must appear sorted in the expected
 * strings, while arrays appear in the order they were built. The cases run from single properties
 * up to a whole tool record in its wire form.
 */
#include "kiv-mcp/schema/building_blocks.hpp"

#include <gtest/gtest.h>

namespace kiv::mcp::schema {
namespace {

using core::json::compact;

TEST(ObjectSchema, WritesRequiredOnlyWhenSomethingIsRequired) {
  EXPECT_EQ(compact(object_schema(Json::object())),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  // The names are given as b, a on purpose: properties come out sorted as a, b, while required
  // keeps b, a.
  EXPECT_EQ(compact(object_schema(Json{{"b", string_property()}, {"a", string_property()}}, {"b", "a"})),
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
            R"("required":["b","a"],"type":"object"})");
}

TEST(NullableProperty, PairsTheTypeWithNullAndKeepsTheRest) {
  // The minimum must survive next to the new type pair, which shows that only the type changes.
  EXPECT_EQ(compact(nullable_property(integer_from(0))), R"({"minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(compact(nullable_string_enum({"low", "high"})),
            R"({"enum":["low","high",null],"type":["string","null"]})");
}

// These literals pin what clients are told, so a change to the shared ready limits or to the
// evidence level order fails here and has to be made in both places.
TEST(ReadyMadeProperties, WriteTheirFixedSchemas) {
  struct Case {
    Json schema;
    const char* compact;
  };
  const Case cases[] = {
      {string_property(), R"({"type":"string"})"},
      {string_array_property(), R"({"items":{"type":"string"},"type":"array"})"},
      {limit_property(), R"({"default":10,"maximum":100,"minimum":1,"type":"integer"})"},
      {bounded_integer_property(), R"({"maximum":9223372036854775807,"minimum":0,"type":"integer"})"},
      {branch_property(),
       R"({"description":"Name/ID; main=baseline; default=current.","type":["string","null"]})"},
      {evidence_level_property(),
       R"({"enum":["designed","implemented","locally_verified","real_environment_validated","release_candidate",)"
       R"("released","unknown"],"type":"string"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(c.schema), c.compact);
}

TEST(ObjectTool, AnnouncesReadOnlyToolsAsIdempotentAndNothingAsOpenWorld) {
  struct Case {
    bool read_only, destructive;
    const char* annotations;
  };
  // Covers the combinations a tool is expected to have: reading, writing, and writing that may
  // destroy. The idempotent hint follows read_only in each row, whatever destructive says.
  const Case cases[] = {
      {true, false,
       R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})"},
      {false, false,
       R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})"},
      {false, true,
       R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})"},
  };
  for (const Case& c : cases) {
    // Passing the temporary record picks the rvalue to_json, so this loop exercises the overload
    // that moves the schema.
    const Json wire =
        to_json(object_tool("kiv_x", "Does x.", object_schema(Json::object()), c.read_only, c.destructive));
    EXPECT_EQ(compact(wire.at("annotations")), c.annotations);
  }
  // No title, outputSchema, icons or _meta: exactly these four members.
  EXPECT_EQ(compact(to_json(object_tool("kiv_x", "Does x.", object_schema(Json::object()), true, false))),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,)"
            R"("readOnlyHint":true},"description":"Does x.","inputSchema":{"additionalProperties":false,)"
            R"("properties":{},"type":"object"},"name":"kiv_x"})");
}

// EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so the
// abort does not end the test run. An array is valid JSON but not an object, which is the case the
// check must catch.
TEST(ObjectToolDeathTest, StopsOnAnInputSchemaThatIsNotAnObject) {
  EXPECT_DEATH(object_tool("kiv_x", "Does x.", Json::array(), true, false), "object schema");
}

}  // namespace
}  // namespace kiv::mcp::schema
