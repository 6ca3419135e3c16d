/*
 * Pins what the seven session tools announce. The first test compares their complete wire form
 * with a stored text, so a changed description, bound, hint or required list shows up as a
 * difference. The second states the rule behind the session and conversation pair, which is hard
 * to see in that text: some tools accept either one, while start and resume demand a conversation.
 * Both tests take the records as the builders make them, before the catalogue adds arguments such
 * as project and request_id, so those names are absent from the expected text.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kiv-mcp/schema/testing/tool_schemas.hpp"

namespace kiv::mcp::schema {
namespace {

using testing::compact_tools;
using testing::input_schema_of;

// The names decide both which records are fetched and the order they are written in, so this order
// must match the order of the objects in the expected text below. Name a tool once only, because
// the lookup moves its record out of the list it searches. A name the catalogue does not know is
// reported as a failure and skipped, which also leaves the written array one record short.
const std::vector<std::string_view> kSessionTools = {
    "kiv_session_start", "kiv_session_get",    "kiv_session_list", "kiv_session_checkpoint",
    "kiv_session_end",   "kiv_session_resume", "kiv_session_claim"};

// Reviewed against the published tables of the seven session tools.
constexpr const char* kSessionToolsGolden =
    R"([{"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Atomically bind this client's conversation to work; optionally claim. Identical bindings reuse the session. Inspect current claims/status.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"agent":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("claim":{"default":false,"type":"boolean"},"conversation":{"maxLength":512,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("model":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("provider":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("ttl_ms":{"maximum":9223362813482738953,"minimum":1,"type":["integer","null"]},"work":{"type":"string"}},)"
    R"("required":["work","conversation","agent","provider","model","expected_revision"],"type":"object"},)"
    R"("name":"kiv_session_start"},{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,)"
    R"("readOnlyHint":true},"description":"Read session, binding, claims, checkpoints,)"
    R"( interrupted saves and successor. Runtime-only; available with stale sources.",)"
    R"("inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},"required":["session"]},)"
    R"({"properties":{"conversation":{}},"required":["conversation"]}],"properties":{"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":["string","null"]},"session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string",)"
    R"("null"]}},"type":"object"},"name":"kiv_session_get"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"List this client's persistent sessions newest first. Use next_before_revision to read older entries; transport connections are not work sessions.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"before_revision":{"maximum":9223372036854775807,)"
    R"("minimum":0,"type":["integer","null"]},"limit":{"default":20,"maximum":100,"minimum":1,"type":"integer"}},)"
    R"("type":"object"},"name":"kiv_session_list"},{"annotations":{"destructiveHint":false,"idempotentHint":false,)"
    R"("openWorldHint":false,"readOnlyHint":false},"description":"Save actual progress,)"
    R"( including failures and context gaps,)"
    R"( without changing source work. Never invent a context hash. expected_revision is the project revision,)"
    R"( not session.revision. Supply agent to record an unverified caller declaration; changing agents requires kiv_session_resume. Omission retains compatibility and records an undeclared caller,)"
    R"( not the session agent.","inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},)"
    R"("required":["session"]},{"properties":{"conversation":{}},"required":["conversation"]}],)"
    R"("properties":{"agent":{"maxLength":256,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"changed_entities":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"context_hash":{"pattern":"^[0-9A-Fa-f]{64}$","type":"string"},"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":["string","null"]},"digest":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},"next_action":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("open_loops":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]}},)"
    R"("required":["expected_revision","context_hash","digest","next_action"],"type":"object"},)"
    R"("name":"kiv_session_checkpoint"},{"annotations":{"destructiveHint":false,"idempotentHint":false,)"
    R"("openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Explicitly close a work session and release its claims. A transport disconnect does not perform this action. Available with stale sources.",)"
    R"("inputSchema":{"additionalProperties":false,"anyOf":[{"properties":{"session":{}},"required":["session"]},)"
    R"({"properties":{"conversation":{}},"required":["conversation"]}],"properties":{"conversation":{"maxLength":512,)"
    R"("minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":["string","null"]},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("outcome":{"enum":["ended","interrupted","incomplete"],"type":"string"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]}},)"
    R"("required":["expected_revision","outcome"],"type":"object"},"name":"kiv_session_end"},)"
    R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Resume a predecessor into a bound conversation: refresh context,)"
    R"( inherit checkpoint and transfer/acquire claims through resume gates.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"agent":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("budget":{"maximum":100000,"minimum":1,"type":["integer","null"]},"claim":{"default":"inherit",)"
    R"("enum":["inherit","acquire","none"],"type":"string"},"conversation":{"maxLength":512,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":"string"},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("goals":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":"array"},"model":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("paths":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":["array","null"]},"provider":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},)"
    R"("source_sha":{"type":["string","null"]},"tags":{"items":{"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("type":["array","null"]},"ttl_ms":{"maximum":9223362813482738953,"minimum":1,"type":["integer","null"]}},)"
    R"("required":["session","conversation","agent","provider","model","expected_revision"],"type":"object"},)"
    R"("name":"kiv_session_resume"},{"annotations":{"destructiveHint":false,"idempotentHint":false,)"
    R"("openWorldHint":false,"readOnlyHint":false},"description":"Acquire a work claim with optional TTL,)"
    R"( or release an explicitly identified claim owned by the session.","inputSchema":{"additionalProperties":false,)"
    R"("anyOf":[{"properties":{"session":{}},"required":["session"]},{"properties":{"conversation":{}},)"
    R"("required":["conversation"]}],"properties":{"action":{"enum":["acquire","release"],"type":"string"},)"
    R"("claim":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]},)"
    R"("conversation":{"maxLength":512,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$",)"
    R"("type":["string","null"]},"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":["string","null"]},)"
    R"("ttl_ms":{"maximum":9223362813482738953,"minimum":1,"type":["integer","null"]}},"required":["action",)"
    R"("expected_revision"],"type":"object"},"name":"kiv_session_claim"}])";

// The expected text is compact JSON, with object keys sorted and arrays in their own order, so
// required follows the record and not the alphabet. It is split into raw strings that join with
// nothing between them: a piece that continues a sentence starts with its space, as in the one
// beginning with " including failures". Backslashes stand as JSON writes them, so the doubled one
// before x85 is a single one in the pattern itself. When a tool changes on purpose, edit its
// object here and keep these three points.
TEST(SessionTools, AnnounceThePublishedRecordsEveryTime) {
  // The helper builds the records twice. The first build must equal the expected text, and the
  // second must equal the first, so a builder that used up or altered shared state on its first
  // run would fail even with the right text the first time.
  testing::expect_announced(kSessionTools, kSessionToolsGolden);
}

// The pair has two forms among these tools. Get, checkpoint, end and claim publish both members as
// nullable and leave the choice to anyOf. Start and resume take conversation as an ordinary
// required member, because there it names the conversation to bind and not a way to find a
// session. List has neither member.
TEST(SessionTools, SelectorAsksForSessionOrConversationWithoutRequiringEither) {
  // This vector has to outlive the schemas read below, since input_schema_of returns a reference
  // into it. For a name it cannot find it records a failure and returns an empty value instead.
  const auto tools = testing::records_named(kSessionTools);
  const Json& get = input_schema_of(tools, "kiv_session_get");
  // session is the only member this tool's record requires, and the selector removes it. With
  // nothing left the key is omitted altogether and not written as an empty list. Claim, by
  // contrast, still has action and expected_revision to name.
  EXPECT_FALSE(get.contains("required"));
  // Each alternative asks only for the presence of its key, and the empty schema beside it adds no
  // condition; type and pattern are checked by the top-level properties. Giving both keys passes
  // as well, because anyOf accepts one match or more.
  EXPECT_EQ(
      core::json::compact(get.at("anyOf")),
      R"([{"properties":{"session":{}},"required":["session"]},{"properties":{"conversation":{}},"required":["conversation"]}])");
  // A selector property given by the caller is replaced by the nullable one.
  const Json schema = session_selector_schema(Json{{"session", string_property()}}, {"x"});
  // The property passed in was plain text, with neither the identifier pattern nor null. Getting
  // the nullable identifier back shows that the selector's own definition wins over the caller's,
  // so a tool cannot loosen it by accident.
  EXPECT_EQ(schema.at("properties").at("session"), nullable_property(ulid_property()));
  // The caller's required list goes through as given: x stays, and neither session nor
  // conversation is added to it.
  EXPECT_EQ(core::json::compact(schema.at("required")), R"(["x"])");
  // Start and resume bind a conversation of their own: required, plain, no anyOf.
  for (const char* name : {"kiv_session_start", "kiv_session_resume"}) {
    // A reference is enough here too, as the records live until the test ends.
    const Json& s = input_schema_of(tools, name);
    // An anyOf would have no purpose for these two. Start has no session member at all, and resume
    // requires both: session for the predecessor and conversation for the one it continues in.
    EXPECT_FALSE(s.contains("anyOf")) << name;
    // Equality with the plain property means that null is refused, whereas the selector's
    // conversation has the same length limits and pattern but takes null. This compares the
    // property alone; that conversation is also listed in required is held by the expected text in
    // the test above.
    EXPECT_EQ(s.at("properties").at("conversation"), conversation_property()) << name;
  }
}

}  // namespace
}  // namespace kiv::mcp::schema
