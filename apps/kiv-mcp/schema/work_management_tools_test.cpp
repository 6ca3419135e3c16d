/*
 * Holds the announced work management entries to a fixed text, and the prepare tool's schema to
 * the record it is made from. The first test covers names, annotations, descriptions and input
 * schemas through kGolden. The second gathers the property names of the prepare schema and
 * compares them with the members of a default PrepareArgs written as JSON. The first alone would
 * accept a property copied into kGolden by mistake; the second notices one that the record does
 * not have.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "kiv-mcp/schema/testing/tool_schemas.hpp"
#include "runtime/workflow/prepare_inputs.hpp"

namespace kiv::mcp::schema {
namespace {

using testing::compact_tools;

// In the same order as the entries of kGolden. Both tests select their records by this list, so a
// tool renamed in the catalogue has to be renamed here and in the golden text.
const std::vector<std::string_view> kWorkManagementTools = {"kiv_work_assess", "kiv_work_manage",
                                                            "kiv_work_prepare", "kiv_completion_prepare"};

// Reviewed against the published tables of the four work management tools.
constexpr const char* kGolden =
    R"([{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Assess management from contracts and attributed observations. Unknowns stay unknown; no execution grant or completion-policy change.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("work":{"type":"string"}},"required":["work"],"type":"object"},"name":"kiv_work_assess"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Record attributed management observations for the current contract/session and stable key. Continuous management never automatically downgrades.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"contract_fingerprint":{"type":"string"},)"
    R"("expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("observation":{"additionalProperties":false,"properties":{"active_elapsed_ms":{"minimum":0,"type":["integer",)"
    R"("null"]},"bounded_scope":{"type":["boolean","null"]},"completed_rework_cycles":{"minimum":0,"type":["integer",)"
    R"("null"]},"independently_schedulable_units":{"minimum":1,"type":["integer","null"]},)"
    R"("no_deferred_wait":{"type":["boolean","null"]},"note":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("observed_at":{"minimum":0,"type":"integer"},"outcome_known":{"type":["boolean","null"]},)"
    R"("plan_valid":{"type":["boolean","null"]},"single_executor":{"type":["boolean","null"]},)"
    R"("single_outcome":{"type":["boolean","null"]}},"required":["observed_at","note"],"type":"object"},)"
    R"("request_key":{"maxLength":512,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},)"
    R"("work":{"type":"string"}},"required":["work","session","expected_revision","request_key","contract_fingerprint",)"
    R"("observation"],"type":"object"},"name":"kiv_work_manage"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Prepare readiness and required context. Consume context before checkpointing; no claim or completion-policy change.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("budget":{"maximum":100000,"minimum":1,"type":"integer"},"goals":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]},)"
    R"("source_sha":{"type":["string","null"]},"work":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"}},)"
    R"("required":["work"],"type":"object"},"name":"kiv_work_prepare"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Validate actual report bytes and current acceptance coverage; derive hash/evidence mapping. No verification execution or completion. Level is caller asserted.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("evidence_key":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("level":{"enum":["locally_verified","real_environment_validated","release_candidate","released"],)"
    R"("type":"string"},"report":{"type":"string"},"source_sha":{"pattern":"^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$",)"
    R"("type":"string"},"work":{"type":"string"}},"required":["work","report","evidence_key","source_sha","level"],)"
    R"("type":"object"},"name":"kiv_completion_prepare"}])";

// kGolden spells out the descriptions, limits and patterns as well as the names, so a deliberate
// change of wording or of a record's limits has to be made there too.
TEST(WorkManagementTools, AnnounceThePublishedRecordsEveryTime) {
  testing::expect_announced(kWorkManagementTools, kGolden);
}

// The prepare tool reads the command line's record: its members without the
// response view (which the catalogue adds to every answer), its goals
// published as "goals"; the budget's range is the context library's.
TEST(WorkManagementTools, PrepareSchemaIsThePrepareRecord) {
  // Stays empty if no record is named kiv_work_prepare. The loop then checks nothing, but the last
  // comparison still fails, because the other set must hold at least "goals".
  std::set<std::string> published;
  for (const Tool& tool : testing::records_named(kWorkManagementTools)) {
    if (tool.name != "kiv_work_prepare") continue;
    const Json& properties = tool.input_schema.at("properties");
    // Takes the top-level names only: branch, budget, goals, session, source_sha and work in
    // kGolden. Types, patterns and the required list are left to the golden text.
    for (const auto& [key, value] : properties.items()) published.insert(key);
    // kGolden writes the range as the plain numbers 1 and 100000. Comparing with the constants
    // ties the schema to the limits of the context library, so that changing a limit there without
    // the schema following fails here.
    EXPECT_EQ(properties.at("budget").at("minimum"), context::kMinTokenBudget);
    EXPECT_EQ(properties.at("budget").at("maximum"), context::kMaxTokenBudget);
  }
  std::set<std::string> command_line;
  // A default record is enough because only the keys are read. This relies on to_json writing
  // members that hold no value: if it left out an unset branch or session, the published set would
  // have names that this one lacks and the comparison would fail.
  const Json command_record = core::codec::to_json(runtime::workflow::PrepareArgs{});
  for (const auto& [key, value] : command_record.items()) command_line.insert(key);
  // Must come before the comparison, since the published schema has no such property. The count of
  // 1 also proves that the record still has the member; were it renamed, erase would return 0 and
  // the new name would stay in the set.
  EXPECT_EQ(command_line.erase("response_view"), 1u);
  // Checks the name in the record's own JSON form, so a renamed member is reported here by itself
  // and not just as a difference between two sets.
  EXPECT_TRUE(command_line.contains("goals"));
  // Equality works in both directions: a member added to the record but not published fails, and
  // so does a published property without a member. With the present schema both sides hold six
  // names, the record having seven before response_view is erased.
  EXPECT_EQ(published, command_line);
}

}  // namespace
}  // namespace kiv::mcp::schema
