/*
 * Checks the thirteen project tool records and ties their schemas to the code that reads the
 * arguments. Two golden texts fix the full records; the other tests take single properties out of
 * the same records and compare them with the core payload schema, the limits of the context and
 * status libraries, and the keys of the input records. Those tests also read sample arguments
 * through read_tool_arguments, so the announced names, defaults and refusals are compared with
 * what the reader does. The tests share only constants and one helper, and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/event_payload/generic_payload_schema.hpp"
#include "core/json/reader.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/schema/testing/tool_schemas.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::mcp::schema {
namespace {

using testing::compact_tools;
using testing::input_schema_of;

// Records 1 to 8 of the catalogue: the project, query and record tools.
const std::vector<std::string_view> kProjectAndQueryTools = {
    "kiv_project_status",  "kiv_work_ready",   "kiv_work_get",        "kiv_context_compile",
    "kiv_work_transition", "kiv_event_append", "kiv_evidence_record", "kiv_search"};
// Records 16 to 20: the wait, request-receipt and reindex tools.
const std::vector<std::string_view> kWaitAndReceiptTools = {"kiv_session_wait", "kiv_session_reply",
                                                            "kiv_operation_get", "kiv_operation_recover",
                                                            "kiv_source_reindex"};

// Collects the member names of one object, top level only; names inside nested objects are not
// seen. Returning a set drops the order, so two objects compare equal here when they have the same
// names, whatever their values.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Reviewed against the published tables of the project, query and record tools
// (records 1 to 8 of the catalogue).
constexpr const char* kGoldenProjectAndQuery =
    R"([{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Daily action queue: continue, claimable, waiting,)"
    R"( blocked; history is aggregated. Use view=full for earlier diagnostics. Explicit source_sha verifies reports. Reindex changed sources first; this query never writes.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("goal":{"type":["string","null"]},"milestone":{"type":["string","null"]},)"
    R"("source_sha":{"pattern":"^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$","type":["string","null"]},)"
    R"("view":{"default":"action","enum":["action","full","summary"],"type":"string"},)"
    R"("work":{"items":{"type":"string"},"maxItems":100,"type":"array"}},"type":"object"},"name":"kiv_project_status"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Read work eligible for a new claim. Active/in-progress work is excluded; blocked_total means not selectable. Use kiv_project_status for continuation and waiting.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("limit":{"default":10,"maximum":100,"minimum":1,"type":"integer"}},"type":"object"},"name":"kiv_work_ready"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Read one work item, exact acceptance, dependencies and decision/evidence summaries.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("source_sha":{"pattern":"^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$","type":["string","null"]},)"
    R"("work":{"type":"string"}},"required":["work"],"type":"object"},"name":"kiv_work_get"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Compile the existing L1 context contract within budget. Incomplete context returns its gaps with isError. Explicit branch uses fork delta.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"after_revision":{"maximum":9223372036854775807,)"
    R"("minimum":0,"type":["integer","null"]},"agent":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":["string",)"
    R"("null"]},"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("budget":{"default":5000,"maximum":100000,"minimum":1,"type":["integer","null"]},)"
    R"("checkpoint":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]},)"
    R"("detached":{"default":false,"type":"boolean"},"goals":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"intent":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":["string",)"
    R"("null"]},"paths":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":["array","null"]},"session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string",)"
    R"("null"]},"source_sha":{"pattern":"^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$","type":["string","null"]},)"
    R"("tags":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":["array","null"]},"work":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":["string",)"
    R"("null"]}},"type":"object"},"name":"kiv_context_compile"},{"annotations":{"destructiveHint":true,)"
    R"("idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Apply one source work action through domain revision/fingerprint/claim gates. Complete requires every criterion's evidence mapping. Start sessions/claims via CLI.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"action":{"enum":["progress","block","unblock",)"
    R"("cancel","reopen","complete"],"type":"string"},"blocker":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":["string",)"
    R"("null"]},"completion":{"additionalProperties":false,)"
    R"("properties":{"acceptance":{"items":{"additionalProperties":false,"properties":{"criterion":{"type":"string"},)"
    R"("evidence":{"items":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("minItems":1,"type":"array"}},"required":["criterion","evidence"],"type":"object"},"minItems":1,"type":"array"},)"
    R"("minimum_level":{"enum":["locally_verified","real_environment_validated","release_candidate","released"],)"
    R"("type":"string"},"required_evidence":{"items":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"source_sha":{"pattern":"^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$","type":"string"},)"
    R"("version":{"const":1,"type":"integer"}},"required":["version","source_sha","acceptance"],"type":["object",)"
    R"("null"]},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("next_action":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":["string",)"
    R"("null"]},"reason":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},"summary":{"maxLength":16384,)"
    R"("minLength":1,"pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]",)"
    R"("type":["string","null"]},"work":{"type":"string"}},"required":["work","action","session","expected_revision",)"
    R"("reason"],"type":"object"},"name":"kiv_work_transition"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Append a bounded generic event. Reserved lifecycle events require their domain operation; payload is data,)"
    R"( never executed.","inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("event_type":{"maxLength":128,"minLength":1,)"
    R"("pattern":"^(?!(?:source\\.|checkpoint\\.|proposal\\.|branch\\.|client\\.|execution\\.|mcp\\.|management\\.|workstream\\.))(?!(?:work\\.claimed|work\\.handoff|work\\.blocked|work\\.reopened|work\\.unblocked|work\\.cancelled|work\\.completed|work\\.progressed|work\\.draft_activated|work\\.ordinary_confirmed|session\\.started|session\\.resumed|session\\.ended|session\\.interrupted|session\\.resumed_from|session\\.handoff_received|claim\\.expired|claim\\.released|artifact\\.recorded|evidence\\.recorded|project\\.root_rebound)$)[A-Za-z0-9_.:-]+$",)"
    R"("type":"string"},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("importance":{"enum":["low","normal","high","critical",null],"type":["string","null"]},)"
    R"("payload":{"additionalProperties":false,)"
    R"("description":"Generic payload schema v1. Encoded JSON is limited to 1 MiB. Fields are observations,)"
    R"( never lifecycle authority; body/stdout/stderr are excluded from default context and search.",)"
    R"("properties":{"artifact_id":{"description":"ULID of an existing object in this project.","maxLength":26,)"
    R"("minLength":26,"type":"string"},"attempt":{"minimum":0,"type":"integer"},)"
    R"("body":{"description":"At most 1048576 UTF-8 bytes.","maxLength":1048576,"type":"string"},)"
    R"("changed_entities":{"items":{"maxLength":512,"type":"string"},"maxItems":256,"type":"array"},)"
    R"("checkpoint_id":{"description":"ULID of an existing object in this project.","maxLength":26,"minLength":26,)"
    R"("type":"string"},"command":{"description":"At most 4096 UTF-8 bytes.","maxLength":4096,"type":"string"},)"
    R"("count":{"minimum":0,"type":"integer"},"detail":{"description":"At most 1048576 UTF-8 bytes.",)"
    R"("maxLength":1048576,"type":"string"},"duration_ms":{"minimum":0,"type":"integer"},)"
    R"("error_code":{"description":"At most 128 UTF-8 bytes.","maxLength":128,"type":"string"},)"
    R"("evidence_id":{"description":"ULID of an existing object in this project.","maxLength":26,"minLength":26,)"
    R"("type":"string"},"exit_code":{"type":"integer"},"metrics":{"additionalProperties":{"type":"number"},)"
    R"("maxProperties":32,"propertyNames":{"maxLength":64,"minLength":1,"pattern":"^[A-Za-z0-9_.-]+$","type":"string"},)"
    R"("type":"object"},"operation":{"description":"At most 256 UTF-8 bytes.","maxLength":256,"type":"string"},)"
    R"("report":{"description":"At most 4096 UTF-8 bytes.","maxLength":4096,"type":"string"},)"
    R"("source_id":{"description":"ULID of an existing object in this project.","maxLength":26,"minLength":26,)"
    R"("type":"string"},"status":{"description":"At most 128 UTF-8 bytes.","maxLength":128,"type":"string"},)"
    R"("stderr":{"description":"At most 1048576 UTF-8 bytes.","maxLength":1048576,"type":"string"},)"
    R"("stdout":{"description":"At most 1048576 UTF-8 bytes.","maxLength":1048576,"type":"string"},)"
    R"("tags":{"items":{"maxLength":128,"type":"string"},"maxItems":32,"type":"array"},)"
    R"("tool":{"description":"At most 256 UTF-8 bytes.","maxLength":256,"type":"string"}},"type":["object","null"]},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]},)"
    R"("summary":{"description":"Nonempty summary, at most 8192 UTF-8 bytes.","maxLength":8192,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("work":{"type":["string","null"]}},"required":["expected_revision","event_type","summary"],"type":"object"},)"
    R"("name":"kiv_event_append"},{"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,)"
    R"("readOnlyHint":false},)"
    R"("description":"Record evidence bindings and report reference. Verification fields are caller assertions; no report command is executed.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("command":{"type":["string","null"]},"evidence_type":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("external_key":{"maxLength":8174,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("level":{"enum":["designed","implemented","locally_verified","real_environment_validated","release_candidate",)"
    R"("released","unknown"],"type":"string"},"locator":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("scope":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("minItems":1,"type":"array"},"sha256":{"pattern":"^[0-9A-Fa-f]{64}$","type":["string","null"]},)"
    R"("source_sha":{"pattern":"^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$","type":["string","null"]},)"
    R"("summary":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("verified_at":{"minimum":0,"type":["integer","null"]},"work":{"type":["string","null"]}},)"
    R"("required":["expected_revision","external_key","evidence_type","level","summary","locator","scope"],)"
    R"("type":"object"},"name":"kiv_evidence_record"},{"annotations":{"destructiveHint":false,"idempotentHint":true,)"
    R"("openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Search bounded summaries with structured filters. Search cache is built only in RAM; event payloads and file bodies are excluded.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"kind":{"enum":["goal","plan","rule","work_item",)"
    R"("work","decision","evidence","event",null],"type":["string","null"]},"limit":{"default":10,"maximum":100,)"
    R"("minimum":1,"type":"integer"},"status":{"type":["string","null"]},"text":{"maxLength":500,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]",)"
    R"("type":["string","null"]},)"
    R"("work":{"type":["string","null"]}},"type":"object"},"name":"kiv_search"}])";

// Records 16 to 20: the wait, request-receipt and reindex tools.
constexpr const char* kGoldenWaitAndReceipt =
    R"([{"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Save a checkpoint with caller-supplied progress and consumed context hash,)"
    R"( then persist a user-input wait. The host collects input; KIV does not start a new model turn.",)"
    R"("inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},"required":["session"]},)"
    R"({"properties":{"conversation":{}},"required":["conversation"]}],)"
    R"("properties":{"context_hash":{"pattern":"^[0-9A-Fa-f]{64}$","type":"string"},"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":["string","null"]},"digest":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},"next_action":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("open_loops":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"question":{"maxLength":8192,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]}},)"
    R"("required":["expected_revision","question","context_hash","digest","next_action"],"type":"object"},)"
    R"("name":"kiv_session_wait"},{"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,)"
    R"("readOnlyHint":false},)"
    R"("description":"Record a user reply or explicit cancellation reason for this client's wait. Does not execute work. Query the session and compile current context before continuing.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"cancel":{"default":false,"type":"boolean"},)"
    R"("expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},"reply":{"maxLength":8192,)"
    R"("minLength":1,"pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]",)"
    R"("type":"string"},"wait":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"}},)"
    R"("required":["wait","expected_revision","reply"],"type":"object"},"name":"kiv_session_reply"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Read this client's durable request outcome and exactly correlated domain receipts,)"
    R"( including after disconnect or restart. A started request has unknown outcome; never replay it automatically.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"request_id":{"type":"string"}},)"
    R"("required":["request_id"],"type":"object"},"name":"kiv_operation_get"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Recover an unknown request only from its correlated committed terminal domain receipt. Never re-executes the operation; a request no event carries is settled not committed once no server runs it,)"
    R"( and partial receipts stay unknown. Compile fresh context after recovery.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"expected_revision":{"maximum":9223372036854775807,)"
    R"("minimum":0,"type":"integer"},"request_id":{"type":"string"}},"required":["request_id","expected_revision"],)"
    R"("type":"object"},"name":"kiv_operation_recover"},{"annotations":{"destructiveHint":false,"idempotentHint":false,)"
    R"("openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Explicitly refresh this registered project's source projections after authoritative files change. Does not edit source files; partial failures remain visible.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"expected_revision":{"maximum":9223372036854775807,)"
    R"("minimum":0,"type":"integer"}},"required":["expected_revision"],"type":"object"},"name":"kiv_source_reindex"}])";

// Both goldens hold patterns that look alike but differ. The one for free text needs a single
// non-blank character anywhere, so a text of two lines passes. The one for identifiers such as
// conversation refuses blank-only values and also every control character, so the same two lines
// fail. Keep them apart when editing the golden by hand.
TEST(ProjectTools, AnnounceThePublishedRecordsEveryTime) {
  // The event_type pattern in this golden has two lookaheads. The first refuses whole families by
  // prefix, so source.x fails. The second ends in a dollar sign and refuses exact names only:
  // work.claimed fails, while work.claimed_late passes it and then matches the allowed characters.
  // A reserved name added without care for that difference blocks either too much or too little.
  testing::expect_announced(kProjectAndQueryTools, kGoldenProjectAndQuery);
  // A separate call because the two runs are not adjacent in the catalogue: 1 to 8 above, 16 to 20
  // here. The session and conversation members of kiv_session_wait do accept null, yet its anyOf
  // still asks for one of the two to be present.
  testing::expect_announced(kWaitAndReceiptTools, kGoldenWaitAndReceipt);
}

// The payload schema is owned by the core library and the tool may change one thing only, its
// type. Deriving the expected value from the core function means a field added there needs no edit
// in this test, though the golden text above still has to follow.
TEST(ProjectTools, EventPayloadIsTheCoreDocumentWidenedToNull) {
  Json expected = core::event_payload::generic_payload_schema();
  // Overwrites the type in the local value only. Object comes first and null second because arrays
  // compare in order, and the announced record lists them that way.
  expected["type"] = Json::array({"object", "null"});
  const auto tools = testing::records_named(kProjectAndQueryTools);
  // Compared as text, nested bounds and descriptions included. The descriptions matter: maxLength
  // counts characters, while the stated limits are UTF-8 bytes. A status of 128 two-byte letters
  // fits a maxLength of 128 but takes 256 bytes, so the byte limit can only be told in words.
  EXPECT_EQ(core::json::compact(input_schema_of(tools, "kiv_event_append").at("properties").at("payload")),
            core::json::compact(expected));
}

// In JSON Schema a value has to satisfy type and enum together. With type string or null but no
// null in the enum, a null argument would pass the first and fail the second, so a nullable enum
// must list null itself.
TEST(ProjectTools, NullableEnumsEndWithNull) {
  const auto tools = testing::records_named(kProjectAndQueryTools);
  // A reference into the record, so tools above has to stay a named local for the rest of the
  // test.
  const Json& importance =
      input_schema_of(tools, "kiv_event_append").at("properties").at("importance").at("enum");
  const Json& kind = input_schema_of(tools, "kiv_search").at("properties").at("kind").at("enum");
  // Four levels, low to critical, plus null. The exact size catches a lost name or a second null,
  // which the look at the last element alone would miss.
  EXPECT_EQ(importance.size(), 5u);
  EXPECT_TRUE(importance.back().is_null());
  // Eight kinds plus null. The list holds both work_item and work, so dropping one of them as a
  // duplicate would change the count and fail here.
  EXPECT_EQ(kind.size(), 9u);
  EXPECT_TRUE(kind.back().is_null());
}

// The compile tool reads the command line's record: the schema publishes
// exactly the record's keys, and the budget's range and default are the
// context library's.
TEST(ProjectTools, ContextCompileSchemaIsTheCompileRecord) {
  using runtime::working_context::CompileInput;
  // Looked up once; the property references below, budget included, all point into these records.
  const auto tools = testing::records_named(kProjectAndQueryTools);
  const Json& properties = input_schema_of(tools, "kiv_context_compile").at("properties");
  std::set<std::string> published;
  for (const auto& [key, value] : properties.items()) published.insert(key);
  // A default-constructed record is enough because only its keys are used. This relies on the
  // codec writing members that are unset, as null or empty values; a codec that left them out
  // would make the key set too small and the comparison fail.
  const Json written = core::codec::to_json(CompileInput{});
  std::set<std::string> record;
  for (const auto& [key, value] : written.items()) record.insert(key);
  // Equality works in both directions: a member added to the record but not announced fails, and
  // so does a name announced without a member behind it. The keys are the written names, goals,
  // paths and tags, not the C++ members goal, path and tag.
  EXPECT_EQ(published, record);

  // The range and default are announced in the schema but owned by the context library. Taking the
  // constants from there keeps a changed limit from leaving clients with the old one; the golden
  // text currently shows 1, 100000 and 5000.
  const Json& budget = properties.at("budget");
  EXPECT_EQ(budget.at("minimum"), context::kMinTokenBudget);
  EXPECT_EQ(budget.at("maximum"), context::kMaxTokenBudget);
  EXPECT_EQ(budget.at("default"), context::kDefaultTokenBudget);
  // The default exists a second time in the record itself. If the two differed, leaving budget out
  // would give a value other than the one the schema promises.
  EXPECT_EQ(CompileInput{}.budget, context::kDefaultTokenBudget);

  // Published names fill the record's lists; a null intent and budget are the defaults.
  auto read = args::read_tool_arguments<CompileInput>(*core::json::parse(
      R"({"goals":["g"],"paths":["p"],"tags":[],"intent":null,"budget":null,"checkpoint":null})"));
  // An assertion and not an expectation, because the lines below dereference the result and must
  // not run when reading failed. The error text is printed to show which member was refused.
  ASSERT_TRUE(read) << read.error().display();
  // The plural name goals fills the singular member goal, and paths fills path in the same way.
  EXPECT_EQ(read->goal, (std::vector<std::string>{"g"}));
  EXPECT_EQ(read->path, (std::vector<std::string>{"p"}));
  // An empty list that was sent has to arrive as an empty list. This is separate from null, which
  // the schema also admits for tags and paths but not for goals.
  EXPECT_EQ(read->tag, std::vector<std::string>{});
  // The nulls are settled at this step and not while reading: context_request turns the record
  // into a request in which budget and intent have concrete values.
  const auto request = runtime::working_context::context_request(*read);
  EXPECT_EQ(request.token_budget, context::kDefaultTokenBudget);
  // The schema announces no default for intent, so a client cannot see that null ends up as
  // "work". This line is the place that fixes it.
  EXPECT_EQ(request.intent, "work");
  // The C++ member names are not accepted as arguments. An empty list is used for each, so the
  // refusal cannot come from an element and must come from the name.
  for (const char* own_name : {R"({"goal":[]})", R"({"path":[]})", R"({"tag":[]})"})
    EXPECT_FALSE(args::read_tool_arguments<CompileInput>(*core::json::parse(own_name))) << own_name;
}

// The status and ready tools read the records the command line reads: the
// schema publishes their keys less the command line's own members, their
// defaults and bounds are the command line's, and a call that names one of
// the command line's own members is refused as a member the tool does not
// have, in its array form as too long.
TEST(ProjectTools, StatusAndReadySchemasAreTheCommandLinesRecords) {
  using runtime::status::ReadyInput;
  using runtime::status::StatusInput;
  // Both tools are in the first run of the catalogue, so one lookup serves the whole test.
  const auto tools = testing::records_named(kProjectAndQueryTools);
  const Json& status = input_schema_of(tools, "kiv_project_status").at("properties");
  // Starts from all keys the record writes and then takes away those that only the command line
  // has, instead of listing the announced ones. A member added to the record therefore fails the
  // test until someone either announces it or adds it to the exceptions.
  std::set<std::string> status_keys = keys_of(core::codec::to_json(StatusInput{}));
  // Erase returns the number of keys removed, so the expected 1 also proves that the name was
  // there. If a member were renamed, its old name would give 0 and point to the stale exception.
  for (const char* own : {"queue", "offset", "page_size", "cached"}) EXPECT_EQ(status_keys.erase(own), 1u);
  // What is left are the six announced names: branch, goal, milestone, source_sha, view and work.
  EXPECT_EQ(keys_of(status), status_keys);
  // Compared with the record's own default, so the announced value, "action" in the golden, cannot
  // drift from what a call without view gets.
  EXPECT_EQ(status.at("view").at("default"), StatusInput{}.view);
  // The status tool has no required members, so an empty object is a complete call. It has to read
  // as a default-constructed record, including the members the tool does not announce.
  auto no_view = args::read_tool_arguments<StatusInput>(Json::object());
  ASSERT_TRUE(no_view) << no_view.error().display();
  EXPECT_EQ(*no_view, StatusInput{});

  // The same method for the smaller record: only cached belongs to the command line alone, which
  // leaves branch and limit.
  const Json& ready = input_schema_of(tools, "kiv_work_ready").at("properties");
  std::set<std::string> ready_keys = keys_of(core::codec::to_json(ReadyInput{}));
  EXPECT_EQ(ready_keys.erase("cached"), 1u);
  EXPECT_EQ(keys_of(ready), ready_keys);
  // The default and the maximum come from the status library, 10 and 100 in the golden text. The
  // minimum of 1 is held by the golden alone.
  EXPECT_EQ(ready.at("limit").at("default"), runtime::status::kDefaultReadyLimit);
  EXPECT_EQ(ready.at("limit").at("maximum"), runtime::status::kMaxReadyLimit);

  // Each row pairs a call with the exact details it must produce. The first names cached as an
  // object member. The second uses the array form and gives one element more than the two
  // announced members, which fails on the length and not on a name.
  const struct {
    const char* arguments;
    // The full compact text of the details, so the wording of expected and found is fixed too. In
    // the first row the message offers only branch and limit, which keeps the command line's own
    // member from being suggested to a client.
    const char* details;
  } refused[] = {
      {R"({"cached":true})",
       R"({"expected":"a member named `branch` or `limit`","found":"an unknown member","member":"/cached"})"},
      {R"(["main",3,true])", R"({"expected":"fewer elements in array","found":"3 elements","member":""})"},
  };
  // Both refusals must give the same message and differ only in their details, so a client can
  // recognise the kind of error without reading the member.
  for (const auto& c : refused) {
    auto read = args::read_tool_arguments<ReadyInput>(*core::json::parse(c.arguments));
    // Must stop the test on failure: the next line takes the error, which exists only when reading
    // was refused.
    ASSERT_FALSE(read) << c.arguments;
    const core::ErrorReport report = core::render_report(read.error());
    EXPECT_EQ(report.message, "invalid input: tool arguments do not match the tool schema");
    // The details are dereferenced right after this, so their presence is asserted first.
    ASSERT_TRUE(report.details);
    EXPECT_EQ(core::json::compact(*report.details), c.details) << c.arguments;
  }
  // The status record does have a queue member, so this refusal shows that the reader applies the
  // tool's view of the record and not the full one.
  auto queue = args::read_tool_arguments<StatusInput>(*core::json::parse(R"({"queue":"ready"})"));
  ASSERT_FALSE(queue);
  const core::ErrorReport queue_report = core::render_report(queue.error());
  ASSERT_TRUE(queue_report.details);
  // The member is given as a JSON Pointer, hence the leading slash. Only this field is checked,
  // because the rows above already fix the wording for unknown members.
  EXPECT_EQ(queue_report.details->at("member"), "/queue");
  // The array form gives members by position, with branch first and limit second. Two elements are
  // accepted, where the row of three above was refused.
  auto given = args::read_tool_arguments<ReadyInput>(*core::json::parse(R"(["b",3])"));
  ASSERT_TRUE(given) << given.error().display();
  // The initializer names limit before branch because C++20 designators must follow the
  // declaration order of the struct. That is the reverse of the array order, so the position of an
  // argument must not be read off the struct.
  EXPECT_EQ(*given, (ReadyInput{.limit = 3, .branch = "b"}));
}

}  // namespace
}  // namespace kiv::mcp::schema
