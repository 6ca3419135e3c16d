#include "context/compile/compiled_context.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::context::compile
