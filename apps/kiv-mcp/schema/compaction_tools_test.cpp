/*
 * Checks what clients are told about the three compaction tools, first against one golden text of
 * their full records and then rule by rule. The ordered name list picks the records in both tests,
 * and the golden array holds them in that same order. The second test compares the session and
 * conversation properties with the shared property builders, so a drift there is reported under a
 * tool name and not only as one long text difference. The tests share nothing but constants and
 * can run in either order.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kiv-mcp/schema/testing/tool_schemas.hpp"

namespace kiv::mcp::schema {
namespace {

using testing::compact_tools;
using testing::input_schema_of;

// The order matters as well as the names: the golden array lists observe, get and defer in this
// sequence, so an entry added or moved here needs the same change in the golden text.
const std::vector<std::string_view> kCompactionTools = {"kiv_compaction_observe", "kiv_compaction_get",
                                                        "kiv_compaction_defer"};

// Reviewed against the published tables of the three compaction tools.
constexpr const char* kCompactionToolsGolden =
    R"([{"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Record completed native compaction: stable ID, increasing sequence,)"
    R"( actual request usage/capacity; omit unknowns. One action; no session switch or compaction disable.",)"
    R"("inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},"required":["session"]},)"
    R"({"properties":{"conversation":{}},"required":["conversation"]}],"properties":{"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("observation":{"additionalProperties":false,"properties":{"after_tokens":{"maximum":1000000000,"minimum":0,)"
    R"("type":["integer","null"]},"before_tokens":{"maximum":1000000000,"minimum":0,"type":["integer","null"]},)"
    R"("compaction_id":{"maxLength":256,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"context_window_tokens":{"maximum":1000000000,"minimum":1,"type":["integer","null"]},)"
    R"("duration_ms":{"minimum":0,"type":["integer","null"]},"measurement_basis":{"enum":["host_reported","estimated",)"
    R"("unknown"],"type":"string"},"measurement_scope":{"enum":["full_request","history_only","unknown"],)"
    R"("type":"string"},"model":{"maxLength":128,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"observed_at":{"minimum":1,"type":"integer"},"sequence":{"maximum":9223372036854775807,)"
    R"("minimum":1,"type":"integer"},"source":{"maxLength":512,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"trigger":{"enum":["automatic","manual"],"type":"string"},)"
    R"("usage":{"additionalProperties":false,"properties":{"cached_input_tokens":{"minimum":0,"type":["integer",)"
    R"("null"]},"cost_usd":{"minimum":0,"type":["number","null"]},"input_tokens":{"minimum":0,"type":["integer",)"
    R"("null"]},"output_tokens":{"minimum":0,"type":["integer","null"]}},"type":["object","null"]}},)"
    R"("required":["compaction_id","sequence","observed_at","trigger","model","source","measurement_scope",)"
    R"("measurement_basis"],"type":"object"},"policy":{"additionalProperties":false,)"
    R"("properties":{"post_compaction_threshold_percent":{"default":50,"maximum":100,"minimum":1,"type":"integer"}},)"
    R"("required":["post_compaction_threshold_percent"],"type":"object"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"}},)"
    R"("required":["expected_revision","observation"],"type":"object"},"name":"kiv_compaction_observe"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Read latest compaction action. include_observation adds measurements/costs. Runtime-only; source freshness is not verified.",)"
    R"("inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},"required":["session"]},)"
    R"({"properties":{"conversation":{}},"required":["conversation"]}],"properties":{"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"include_observation":{"default":false,"type":"boolean"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"}},"type":"object"},)"
    R"("name":"kiv_compaction_get"},{"annotations":{"destructiveHint":false,"idempotentHint":false,)"
    R"("openWorldHint":false,"readOnlyHint":false},"description":"After user postponement,)"
    R"( defer the latest observation until next compaction. No permission grant or session switch.",)"
    R"("inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},"required":["session"]},)"
    R"({"properties":{"conversation":{}},"required":["conversation"]}],"properties":{"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("observation_event_id":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"}},)"
    R"("required":["expected_revision","observation_event_id"],"type":"object"},"name":"kiv_compaction_defer"}])";

// The golden is one string made of adjacent raw literals, so a break may fall inside a sentence
// and the next piece must then keep its leading space, as in "sequence," followed by " actual
// request". Raw literals leave backslashes alone: the doubled backslash before xa0 is a JSON
// escape that stands for a single one in the regular expression.
TEST(CompactionTools, AnnounceThePublishedRecordsEveryTime) {
  testing::expect_announced(kCompactionTools, kCompactionToolsGolden);
}

// Null is refused because both selectors carry the plain type string, whereas kiv_session_wait
// announces string or null for the same two members. A caller leaves the unused selector out;
// sending it as null fails the schema even when the other one is valid.
TEST(CompactionTools, SelectorPropertiesRefuseNull) {
  // Kept in a local because the references taken below point into these records.
  const auto tools = testing::records_named(kCompactionTools);
  for (const Tool& tool : tools) {
    const Json& properties = tool.input_schema.at("properties");
    // Comparing with the builder ties the three tools to one definition of the selector. The tool
    // name is printed because a failure inside the loop would not otherwise show which record
    // differs.
    EXPECT_EQ(properties.at("session"), ulid_property()) << tool.name;
    EXPECT_EQ(properties.at("conversation"), conversation_property()) << tool.name;
    // With anyOf a call passes this part with session alone, conversation alone or both, and fails
    // with neither; oneOf would refuse both together. The empty subschemas add no bounds, which
    // stay in the properties checked above. The comparison is on text, so the order of the two
    // branches counts too.
    EXPECT_EQ(
        core::json::compact(tool.input_schema.at("anyOf")),
        R"([{"properties":{"session":{}},"required":["session"]},{"properties":{"conversation":{}},"required":["conversation"]}])")
        << tool.name;
  }
  const Json& get = input_schema_of(tools, "kiv_compaction_get");
  // The get tool demands nothing beyond a selector, and anyOf already states that. The other two
  // tools do have a top-level list, which in both starts with expected_revision.
  EXPECT_FALSE(get.contains("required"));
  EXPECT_EQ(get.at("properties").at("include_observation").at("default"), false);
}

}  // namespace
}  // namespace kiv::mcp::schema
