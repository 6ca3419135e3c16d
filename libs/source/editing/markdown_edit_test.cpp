#include "source/editing/markdown_edit.hpp"

#include <gtest/gtest.h>

#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::editing {
namespace {

using core::Json;

const manifest::SourceSpec kSpec = testing::spec("ledger", "markdown-ledger-v1");

std::string outcome(const core::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().text;
}

TEST(MarkdownCreate, AppendsOneDraftLine) {
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  const Case cases[] = {
      {"# Tasks\n\n- [ ] a <!-- kiv:id=\"A\" -->\n\n- [x] b\n\nMore text.\n",
       "# Tasks\n\n- [ ] a <!-- kiv:id=\"A\" -->\n\n- [x] b\n- [ ] New <!-- kiv:id=\"K\" --> "
       "<!-- kiv:status=\"draft\" -->\n\nMore text.\n"},
      {"* [ ] a", "* [ ] a\n* [ ] New <!-- kiv:id=\"K\" --> <!-- kiv:status=\"draft\" -->\n"},
      {"- [ ] a\r\n- [ ] b\n",
       "- [ ] a\r\n- [ ] b\n- [ ] New <!-- kiv:id=\"K\" --> <!-- kiv:status=\"draft\" -->\r\n"},
      {"| id | title | status | owner |\n|---|---|---|---|\n| A | a | ready | me |\n",
       "| id | title | status | owner |\n|---|---|---|---|\n| A | a | ready | me |\n| K | New | draft |  "
       "|\n"},
      {"- [ ] a\n\n\n- [ ] b\n",
       "error: creation requires one unambiguous table or contiguous checklist; select a separate source for "
       "another group"},
      {"| title |\n|---|\n| a |\n\n- [ ] b\n",
       "error: creation requires one unambiguous table or contiguous checklist; select a separate source for "
       "another group"},
      {"| title | id |\n|---|---|\n| a | A |\n",
       "error: table creation needs explicit id, title and status columns"},
      {"  - [ ] a\n", "error: creation requires a top-level checklist"},
      {"1. [ ] a\n", "error: creation requires a top-level checklist"},
      {"- [ ] x <!-- kiv:id=\"K\" -->\n", "error: new Markdown ID already exists"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(create_markdown_task(c.text, kSpec, "K", "New")), c.result) << c.text;
  // A record without an explicit id is known by the key its title gives.
  EXPECT_EQ(outcome(create_markdown_task("- [ ] a\n", kSpec, "md-" + core::hash::sha256_hex("a"), "New")),
            "error: new Markdown ID already exists");
}

TEST(MarkdownCreate, TableStatusUsesTheDraftSpelling) {
  auto spec =
      testing::spec("ledger", "markdown-ledger-v1", Json::parse(R"({"status_map":{"idea":"draft"}})"));
  EXPECT_EQ(
      outcome(create_markdown_task("| id | title | status |\n|--|--|--|\n| A | a | idea |", spec, "K", "T")),
      "| id | title | status |\n|--|--|--|\n| A | a | idea |\n| K | T | idea |\n");
}

TEST(MarkdownEdit, ChangesOnlyItsSpans) {
  struct Case {
    std::string_view text;
    std::string_view changes;
    std::string_view result;
  };
  const Case cases[] = {
      // Completing sets the checkbox and adds a status comment at the end of the line content.
      {"- [ ] Ship it <!-- kiv:id=\"K\" -->\r\n- [ ] other\r\n", R"({"status":"completed"})",
       "- [x] Ship it <!-- kiv:id=\"K\" --> <!-- kiv:status=\"completed\" -->\r\n- [ ] other\r\n"},
      {"- [X] t <!-- kiv:id=\"K\" --> <!-- kiv:status=\"completed\" -->\n", R"({"status":"ready"})",
       "- [ ] t <!-- kiv:id=\"K\" --> <!-- kiv:status=\"ready\" -->\n"},
      // Title, status and a new field: three separate edits.
      {"- [ ] *Old* <!-- kiv:id=\"K\" -->\n", R"({"title":"New","status":"completed","owner":"me"})",
       "- [x] New <!-- kiv:id=\"K\" --> <!-- kiv:owner=\"me\" --> <!-- kiv:status=\"completed\" -->\n"},
      {"| id | title | owner |\n|---|---|---|\n| K | a | `x` |\n", R"({"owner":"p|q","priority":2})",
       "| id | title | owner |\n|---|---|---|\n| K | a <!-- kiv:priority=2 --> | `p\\|q` |\n"},
      {"| id | title | owner |\n|---|---|---|\n| K | a | `x` |\n", R"({"owner":3})",
       "error: code-styled cells require text"},
      {"- [ ] a <!-- kiv:id=\"K\" -->\n", R"({"title":"a"})", "- [ ] a <!-- kiv:id=\"K\" -->\n"},
      {"- [ ] a <!-- note --> <!-- kiv:id=\"K\" -->\n", R"({"title":"b"})",
       "error: editing this field would discard an unrelated HTML comment"},
      {"- [ ] a <!-- kiv:id=\"K\" -->\n  more\n", R"({"title":"b"})",
       "error: multiline or complex checklist title requires manual editing"},
      {"- [ ] a\n", R"({"title":"b"})",
       "error: Markdown writes require one explicit stable ID; add an ID before editing"},
      {"- [ ] a <!-- kiv:id=\"K\" -->\n- [ ] b <!-- kiv:id=\"K\" -->\n", R"({"title":"b"})",
       "error: Markdown writes require one explicit stable ID; add an ID before editing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(edit_markdown_task(c.text, kSpec, "K", Json::parse(c.changes))), c.result) << c.text;
}

TEST(MarkdownEdit, SizeAndSecretGuard) {
  EXPECT_TRUE(reject_secret_edit_text(std::string(kMarkdownEditCap, 'a'), kMarkdownEditCap));
  auto over = reject_secret_edit_text(std::string(kMarkdownEditCap + 1, 'a'), kMarkdownEditCap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "source exceeds 2097152 byte read cap");
  auto secret = reject_secret_edit_text("key: AKIAIOSFODNN7EXAMPLE\n", kMarkdownEditCap);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, core::ErrorKind::RuleViolation);
}

}  // namespace
}  // namespace kiv::source::editing
