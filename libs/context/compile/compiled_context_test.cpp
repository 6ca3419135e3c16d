#include "context/compile/compiled_context.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::context::compile {
namespace {

CompiledContext no_work_context() {
  CompiledContext context;
  context.selection_basis = "none";
  context.goal_selection_basis = "project_primary_goal_sources";
  context.completeness.status = "CONTEXT INCOMPLETE";
  context.diagnostic_text = "CONTEXT INCOMPLETE\n";
  return context;
}

TEST(CompiledContext, ValueFormWritesAbsentValuesAsNull) {
  CompiledContext context = no_work_context();
  core::Result<core::Json> value = serialize_compiled_context(context);
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ((*value)["level"], "L1");
  EXPECT_TRUE((*value)["work_context"].is_null());
  EXPECT_TRUE((*value)["session_id"].is_null());
  EXPECT_TRUE((*value)["delta_after_revision"].is_null());
  EXPECT_EQ((*value)["omitted_refs"], core::Json::array());
  EXPECT_EQ((*value)["diagnostic_text"], "CONTEXT INCOMPLETE\n");
  EXPECT_EQ((*value)["completeness"]["status"], "CONTEXT INCOMPLETE");

  context.omitted_refs = {{.reference = "r", .kind = "rule", .reason = "why", .count = 1}};
  context.delta_after_revision = 4;
  value = serialize_compiled_context(context);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["delta_after_revision"], 4);
  EXPECT_EQ((*value)["omitted_refs"][0]["kind"], "rule");
}

TEST(CompiledContext, ScreenWithholdsSecretsAndPassesErrors) {
  core::Result<CompiledContext> clean = screen_compiled_context(no_work_context());
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->diagnostic_text, "CONTEXT INCOMPLETE\n");

  CompiledContext leaking = no_work_context();
  leaking.diagnostic_text = "token ghp_abcdefghijklmnopqrstuvwxyz0123";
  core::Result<CompiledContext> withheld = screen_compiled_context(leaking);
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_EQ(withheld.error().text, std::string(kSensitiveContext));

  core::Result<CompiledContext> failed =
      screen_compiled_context(std::unexpected(core::Error::not_found("project root /x")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::ErrorKind::NotFound);
}

// A compiled context with every part of the budgeted context filled in.
CompiledContext worked_context() {
  CompiledContext context = no_work_context();
  context.selection_basis = "source_current";
  context.session_id = "01J00000000000000000000001";
  context.checkpoint_id = "01J00000000000000000000002";
  context.delta_after_revision = 7;
  context.diagnostic_text.reset();
  budget::BudgetedContext work;
  work.identity = {.project_id = "01J00000000000000000000003",
                   .project_key = "demo",
                   .project_revision = 9,
                   .work_item_id = "01J00000000000000000000004",
                   .work_item_key = "W-1",
                   .work_item_revision = 2,
                   .branch_id = std::nullopt,
                   .source_versions = {{.id = "01J00000000000000000000005",
                                        .revision = 3,
                                        .fingerprint = "sha256:00",
                                        .freshness = core::SourceFreshness::Fresh,
                                        .locator = "ledger.yaml"}}};
  work.rendered_context = "# KIV work context\n[identity]\nquote \" and tab\t\n";
  work.context_hash = std::string(64, 'a');
  work.token_estimate = 40;
  work.required_tokens = 30;
  work.token_budget = 100;
  work.policy = "whole_chunks";
  const budget::EntityRef rule{"rule", "01J00000000000000000000006", 1};
  work.selected_chunks = {{"identity", budget::ChunkSection::Metadata, true, {}},
                          {"rule:R-1", budget::ChunkSection::Rules, false, {rule}}};
  work.selected_entities = {rule};
  work.omitted_chunks = {{"evidence:E-\"1\"", budget::ChunkSection::Evidence, {rule}}};
  context.work_context = std::move(work);
  context.omitted_refs = {{.reference = "r", .kind = "rule", .reason = "why", .count = 1}};
  return context;
}

// The final review check reads the text instead of the value: the two must hold the same members.
TEST(CompiledContext, ReviewedOutputTextHoldsTheReviewedValue) {
  CompiledContext scoped = worked_context();
  scoped.work_context->workstream_identity =
      budget::WorkstreamBinding{.version = 1,
                                .workstream_id = "01J00000000000000000000007",
                                .authority_version = 2,
                                .ownership_revision = 3,
                                .reader_binding = "reader"};
  for (const CompiledContext& context : {no_work_context(), worked_context(), scoped}) {
    core::Result<core::Json> value = reviewed_output_value(context);
    ASSERT_TRUE(value) << value.error().text;
    if (context.work_context) {
      EXPECT_FALSE((*value)["work_context"].contains("rendered_context"));
      EXPECT_EQ((*value)["work_context"]["policy"], "whole_chunks");
    }
    core::Result<std::string> text = reviewed_output_text(context);
    ASSERT_TRUE(text) << text.error().text;
    core::Result<core::Json> read = core::codec::parse_text(*text);
    ASSERT_TRUE(read) << read.error().text << "\n" << *text;
    EXPECT_TRUE(core::json::json_equal(*read, *value)) << *text << "\n" << core::json::compact(*value);
  }
}

}  // namespace
}  // namespace kiv::context::compile
