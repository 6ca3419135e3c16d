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
    R"("observation":{"additionalProperties":false,"properties":{"active_elapsed_ms":{"minimum":0,)"
    R"("type":["integer","null"]},"bounded_scope":{"type":["boolean","null"]},)"
    R"("completed_rework_cycles":{"minimum":0,"type":["integer","null"]},)"
    R"("independently_schedulable_units":{"minimum":1,"type":["integer","null"]},)"
    R"("no_deferred_wait":{"type":["boolean","null"]},"note":{"type":"string"},"observed_at":{"minimum":0,)"
    R"("type":"integer"},"outcome_known":{"type":["boolean","null"]},"plan_valid":{"type":["boolean","null"]},)"
    R"("single_executor":{"type":["boolean","null"]},"single_outcome":{"type":["boolean","null"]}},)"
    R"("required":["observed_at","note"],"type":"object"},"request_key":{"type":"string"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},"work":{"type":"string"}},"required":["work","session","expected_revision",)"
    R"("request_key","contract_fingerprint","observation"],"type":"object"},"name":"kiv_work_manage"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Prepare readiness and required context. Consume context before checkpointing; no claim or completion-policy change.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("budget":{"maximum":100000,"minimum":1,"type":"integer"},"goals":{"items":{"type":"string"},"type":"array"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]},"source_sha":{"type":["string","null"]},"work":{"type":"string"}},)"
    R"("required":["work"],"type":"object"},"name":"kiv_work_prepare"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Validate actual report bytes and current acceptance coverage; derive hash/evidence mapping. No verification execution or completion. Level is caller asserted.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("evidence_key":{"type":"string"},"level":{"enum":["designed","implemented","locally_verified",)"
    R"("real_environment_validated","release_candidate","released","unknown"],"type":"string"},)"
    R"("report":{"type":"string"},"source_sha":{"type":"string"},"work":{"type":"string"}},"required":["work",)"
    R"("report","evidence_key","source_sha","level"],"type":"object"},"name":"kiv_completion_prepare"}])";

TEST(WorkManagementTools, AnnounceThePublishedRecordsEveryTime) {
  testing::expect_announced(kWorkManagementTools, kGolden);
}

// The prepare tool reads the command line's record: its members without the
// response view (which the catalogue adds to every answer), its goals
// published as "goals"; the budget's range is the context library's.
TEST(WorkManagementTools, PrepareSchemaIsThePrepareRecord) {
  std::set<std::string> published;
  for (const Tool& tool : testing::records_named(kWorkManagementTools)) {
    if (tool.name != "kiv_work_prepare") continue;
    const Json& properties = tool.input_schema.at("properties");
    for (const auto& [key, value] : properties.items()) published.insert(key);
    EXPECT_EQ(properties.at("budget").at("minimum"), context::kMinTokenBudget);
    EXPECT_EQ(properties.at("budget").at("maximum"), context::kMaxTokenBudget);
  }
  std::set<std::string> command_line;
  const Json command_record = core::codec::to_json(runtime::workflow::PrepareArgs{});
  for (const auto& [key, value] : command_record.items()) command_line.insert(key);
  EXPECT_EQ(command_line.erase("response_view"), 1u);
  EXPECT_TRUE(command_line.contains("goals"));
  EXPECT_EQ(published, command_line);
}

}  // namespace
}  // namespace kiv::mcp::schema
