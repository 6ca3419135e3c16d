/*
 * Checks the announced records of the work graph tool and the four source-change tools, and the
 * change schema that preview and apply share. The first test compares the five records with a
 * golden text, in which the shared schema is written once as a macro and expanded twice. The
 * second compares the change property of both tools with the builder's own result. The third walks
 * the nested oneOf forms and counts their pinned discriminators, so that losing one fails as
 * surely as loosening one.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kiv-mcp/schema/change_union.hpp"
#include "kiv-mcp/schema/testing/tool_schemas.hpp"

namespace kiv::mcp::schema {
namespace {

using testing::compact_tools;
using testing::input_schema_of;

// Listed in the order of the golden array: graph, preview, apply, status, recover. Both tests that
// look records up by name start from this list.
const std::vector<std::string_view> kGraphAndChangeTools = {
    "kiv_work_graph", "kiv_change_preview", "kiv_change_apply", "kiv_change_status", "kiv_change_recover"};

// The input schema of the preview and the apply, up to the end of their shared `change`.
#define KIV_CHANGE_INPUT_SCHEMA_GOLDEN                                                                                                                                        \
  R"("inputSchema":{"additionalProperties":false,"properties":{"change":{"oneOf":[{"additionalProperties":false,)"                                                            \
  R"("properties":{"fields":{"additionalProperties":false,"properties":{"next_action":{"maxLength":65536,"type":"string"},)"                                                  \
  R"("priority":{"maxLength":65536,"type":"string"},"summary":{"maxLength":65536,"type":"string"},)"                                                                          \
  R"("title":{"maxLength":65536,"type":"string"}},"type":"object"},)"                                                                                                         \
  R"("kind":{"const":"work_edit"},"source_fingerprint":{"type":["string","null"]},"work":{"type":"string"}},)"                                                                \
  R"("required":["kind","work","fields"],"type":"object"},{"additionalProperties":false,)"                                                                                    \
  R"("properties":{"fields":{"description":"No identity/lifecycle/evidence writes.","type":"object"},)"                                                                       \
  R"("kind":{"const":"create"},"source_id":{"type":["string","null"]},)"                                                                                                      \
  R"("title":{"maxLength":4096,"minLength":1,)"                                                                                                                               \
  R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$","type":"string"}},)"                                     \
  R"("required":["kind","title"],"type":"object"},{"additionalProperties":false,)"                                                                                            \
  R"("properties":{"change":{"description":"BatchChange: ledger(source_id,source_fingerprint,operations:fields/import/archive) or related(changes:document/adopt/ledger).",)" \
  R"("type":"object"},"kind":{"const":"batch"}},"required":["kind","change"],"type":"object"},)"                                                                              \
  R"({"additionalProperties":false,"properties":{"change":{"oneOf":[{"additionalProperties":false,)"                                                                          \
  R"("properties":{"fields":{"description":"No identity/lifecycle/evidence writes.","type":"object"},)"                                                                       \
  R"("kind":{"const":"work_item"},"operation":{"const":"fields"},"source_fingerprint":{"type":"string"},)"                                                                    \
  R"("target":{"type":"string"}},"required":["operation","kind","target","source_fingerprint","fields"],)"                                                                    \
  R"("type":"object"},{"additionalProperties":false,"properties":{"operation":{"const":"activate_draft"},)"                                                                   \
  R"("source_fingerprint":{"type":"string"},"work":{"type":"string"}},"required":["operation","work",)"                                                                       \
  R"("source_fingerprint"],"type":"object"}]},"kind":{"const":"edit"}},"required":["kind","change"],)"

// Reviewed against the published tables of the graph and change tools.
constexpr const char* kGraphAndChangeToolsGolden =
    R"([{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Read dependencies, dependents, readiness and claims. Roots include required ancestors; no silent closure truncation. Host owns execution/concurrency.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"branch":{"description":"Name/ID; main=baseline; default=current.","type":["string","null"]},)"
    R"("limit":{"default":100,"maximum":1000,"minimum":1,"type":"integer"},"roots":{"items":{"type":"string"},)"
    R"("maxItems":100,"type":"array"}},"type":"object"},"name":"kiv_work_graph"},{"annotations":{"destructiveHint":false,)"
    R"("idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Preview source change without writing. work_edit shows only changed fields. Keep request_id; review before apply/status/recover.",)" KIV_CHANGE_INPUT_SCHEMA_GOLDEN
    R"("type":"object"}]},"reason":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("request_id":{"maxLength":256,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$","type":"string"}},)"
    R"("required":["request_id","reason","change"],"type":"object"},"name":"kiv_change_preview"},)"
    R"({"annotations":{"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Apply reviewed preview at expected_revision. Query kiv_change_status for outcome. Changed sources/revisions or occupied contracts conflict; drafts remain non-executable.",)" KIV_CHANGE_INPUT_SCHEMA_GOLDEN
    R"("type":"object"}]},"expected_preview":{"type":"string"},"expected_revision":{"maximum":9223372036854775807,)"
    R"("minimum":0,"type":"integer"},"reason":{"maxLength":4096,"minLength":1,)"
    R"("pattern":"[^\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]","type":"string"},)"
    R"("request_id":{"maxLength":256,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$","type":"string"}},"required":["request_id","reason","change","expected_revision","expected_preview"],)"
    R"("type":"object"},"name":"kiv_change_apply"},{"annotations":{"destructiveHint":false,"idempotentHint":true,)"
    R"("openWorldHint":false,"readOnlyHint":true},)"
    R"("description":"Inspect this client's source-change outcome even with stale sources. Use original kind/request_id. Missing receipt does not prove no effect.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"kind":{"enum":["create","batch","edit",)"
    R"("work_edit"],"type":"string"},"request_id":{"maxLength":256,"minLength":1,)"
    R"("pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$","type":"string"}},)"
    R"("required":["request_id","kind"],"type":"object"},"name":"kiv_change_status"},)"
    R"({"annotations":{"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
    R"("description":"Recover inspected source change with the same client/kind/request_id. No Agent launch. Related-file writes are recoverable, not atomic.",)"
    R"("inputSchema":{"additionalProperties":false,)"
    R"("properties":{"expected_revision":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},)"
    R"("kind":{"enum":["create","batch","edit","work_edit"],"type":"string"},"request_id":{"maxLength":256,)"
    R"("minLength":1,"pattern":"^(?![ \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*$)[^\\x00-\\x1f\\x7f-\\x9f]*$","type":"string"}},)"
    R"("required":["request_id","kind","expected_revision"],"type":"object"},)"
    R"("name":"kiv_change_recover"}])";

#undef KIV_CHANGE_INPUT_SCHEMA_GOLDEN

// The shared part is a macro because adjacent string literals are joined only when they are
// literals; a constexpr pointer could not be spliced in. It stops inside the last form, right
// after that form's required list. The piece that follows each expansion closes the form, the
// oneOf and the change property, then goes on with the next key in sorted order: reason for
// preview, expected_preview for apply.
TEST(GraphAndChangeTools, AnnounceThePublishedRecordsEveryTime) {
  // The records also fix what separates the two tools. Preview requires request_id, reason and
  // change; apply requires those three plus expected_revision and expected_preview, and it swaps
  // the read-only hint for the destructive one.
  testing::expect_announced(kGraphAndChangeTools, kGraphAndChangeToolsGolden);
}

// The golden text repeats the schema by macro, so a wrong edit there would hit both tools alike.
// This test needs no golden: it compares the two announced properties with each other and with the
// builder.
TEST(GraphAndChangeTools, PreviewAndApplyCarryTheSameChangeUnion) {
  const auto tools = testing::records_named(kGraphAndChangeTools);
  // Reduced to compact text, so a failure prints both schemas in the same form as the golden.
  const std::string preview =
      core::json::compact(input_schema_of(tools, "kiv_change_preview").at("properties").at("change"));
  EXPECT_EQ(preview,
            core::json::compact(input_schema_of(tools, "kiv_change_apply").at("properties").at("change")));
  // Since preview already equals apply, this one comparison ties both to the builder. Without it
  // the two could agree with each other and still differ from change_union_schema.
  EXPECT_EQ(preview, core::json::compact(change_union_schema()));
}

// A discriminator with a `type` beside its `const` changes what hosts accept.
TEST(GraphAndChangeTools, DiscriminatorsCarryOnlyConst) {
  // Counts the discriminators the walk really checked. Without the count, a form that lost its
  // const would simply be skipped below and the test would still pass.
  size_t pinned = 0;
  // The lambda receives itself as self because it cannot use its own name while its type is still
  // being deduced. The explicit void return type is needed as well: the recursive call would
  // otherwise use a return type that is not yet known.
  const auto check_forms = [&pinned](const Json& union_schema, const auto& self) -> void {
    for (const Json& form : union_schema.at("oneOf")) {
      for (const char* key : {"kind", "operation"}) {
        // Most forms have only one of the two keys: the outer forms have no operation, and the
        // draft activation has no kind.
        if (!form.at("properties").contains(key)) continue;
        const Json& member = form.at("properties").at(key);
        if (member.contains("const")) {
          // Size one means const stands alone. A member such as {"const":"edit","type":"string"}
          // would have size two and fail here.
          EXPECT_EQ(member.size(), 1u) << core::json::compact(member);
          ++pinned;
        }
      }
      // Forms without a change member, work_edit and create, yield an empty object and end the
      // walk. The change of the batch form is an open object without oneOf, so it ends there too,
      // and only the edit form leads one level deeper.
      const Json& inner = form.at("properties").value("change", Json::object());
      if (inner.contains("oneOf")) self(inner, self);
    }
  };
  check_forms(change_union_schema(), check_forms);
  // A new form, or a new variant inside the edit form, changes this number. A new kind also has to
  // appear in the kind enums of the status and recover records in the golden text, which list the
  // same four names in another order.
  EXPECT_EQ(pinned, 7u);  // four kinds, then kind and operation of the field edit, operation of the draft
}

}  // namespace
}  // namespace kiv::mcp::schema
