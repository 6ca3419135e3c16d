/*
 * Runs project tools by name in a temporary folder that holds no project and pins which check gets
 * to answer first. A table pairs each call with its expected outcome, and one loop parses the
 * arguments, calls run_project_tool and compares. A case expects either a refusal with its exact
 * text or an answer marked as an error.
 */
#include "kiv-mcp/operations/project_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json/reader.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::mcp::operations {
namespace {

using core::Json;

// What each tool answers in a folder that holds no project: which check comes
// first decides the answer.
TEST(ProjectTools, CheckInTheirOrderWithoutAProject) {
  auto dir = platform::PrivateTempDir::create("kiv-mcp-tools-");
  ASSERT_TRUE(dir);
  // canonical throws for a path that does not exist, so the folder's creation is asserted first.
  const std::filesystem::path root = std::filesystem::canonical(dir->path());
  constexpr std::string_view kNoStore = "not found: KIV database; initialize this project first";
  struct Case {
    const char* tool;
    std::string arguments;
    std::string_view refusal;  // empty: an error-marked answer
  };
  // The paired append cases show the order: revision -1 is refused by the argument check, while 0
  // passes it and reaches the missing store. The unknown view is not refused for its name here;
  // the missing project answers first.
  const Case cases[] = {
      {"kiv_project_status", R"({"source_sha":"abc"})",
       "invalid input: source_sha must be a full source hash"},
      {"kiv_project_status", R"({"view":"bogus"})", ""},
      {"kiv_work_manage", R"({"x":1})", kNoStore},
      {"kiv_work_ready", R"({"limit":0})", kNoStore},
      {"kiv_event_append", R"({"expected_revision":0,"event_type":"a.b","summary":"s"})", kNoStore},
      {"kiv_event_append", R"({"expected_revision":-1,"event_type":"a.b","summary":"s"})",
       "invalid input: tool arguments do not match the tool schema"},
      {"kiv_work_transition",
       R"({"work":"W","action":"complete","session":"01J0000000000000000000SES1",)"
       R"("expected_revision":0,"reason":"r"})",
       kNoStore},
      {"kiv_completion_prepare", "{}", kNoStore},
      {"kiv_nope", "{}", kNoStore},
  };
  for (const Case& c : cases) {
    // Only the length is capped: substr returns a shorter text such as "{}" whole.
    SCOPED_TRACE(c.tool + std::string(" ") + c.arguments.substr(0, 80));
    auto arguments = core::json::parse(c.arguments);
    ASSERT_TRUE(arguments);
    auto answer = run_project_tool(root, c.tool, *arguments);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), c.refusal);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(answer->is_error);
    const Json& value = *answer->structured_content;
    EXPECT_EQ(value["ok"], false);
    // The total is null rather than 0, so a project that was not found cannot be read as an empty
    // one.
    EXPECT_EQ(value["total"], nullptr);
    EXPECT_EQ(value["read_only"], true);
    EXPECT_EQ(value["error"]["code"], "NotFound");
  }
}

}  // namespace
}  // namespace kiv::mcp::operations
