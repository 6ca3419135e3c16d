#include "source/decisions/decision_documents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::decisions {
namespace {

using core::DecisionStatus;

core::Result<core::Catalog> parse(std::string_view text) {
  return parse_decision_documents(testing::file_snapshot(text), testing::context(),
                                  testing::spec("decisions", "markdown-directory-v1"));
}

core::Decision decision_of(std::string_view text, std::vector<std::string>* warnings = nullptr) {
  auto c = parse(text);
  EXPECT_TRUE(c) << c.error().display();
  if (!c || c->decisions.size() != 1) return {};
  if (warnings) *warnings = c->warnings;
  return c->decisions[0];
}

TEST(DecisionDocuments, StatusVocabularyAndWarnings) {
  // Each warning of an unresolved status or a missing statement adds, after its published text, where the
  // reader looks, naming a heading that looks like the place but is not read.
  const std::string status_forms =
      "; the status is read from a status: field in the front matter or a Status: line under the title (as "
      "* Status: accepted), one of proposed, accepted, superseded or rejected";
  const std::string statement_forms =
      "; the statement is read from a decision: field (front matter, or a Decision: line under the title), "
      "the text under a Decision or Decisions heading, or the first paragraph after the title's field lines";
  const std::string no_statement = "no decision statement identified; consult the source reference";
  struct Case {
    std::string_view text;
    DecisionStatus status;
    std::string raw;
    std::vector<std::string> warnings;
  };
  for (const Case& c : {
           Case{"---\nstatus: 已采纳\n---\n# T\nWe do X.\n", DecisionStatus::Accepted, "已采纳", {}},
           Case{"---\nstatus: Pending\n---\n# T\nWe do X.\n",
                DecisionStatus::Unknown,
                "Pending",
                {"decision status unresolved: \"Pending\"" + status_forms}},
           Case{"# T\nWe do X.\n",
                DecisionStatus::Unknown,
                "",
                {"decision status unresolved: \"\"" + status_forms}},
           Case{"# T\n- **状态**：已拒绝\n",
                DecisionStatus::Rejected,
                "已拒绝",
                {no_statement + statement_forms}},
           // A Status section is no field: the word under it is not read.
           Case{"# Use Y\n\n## Status\n\nAccepted\n\n## Decision\n\nWe use Y.\n",
                DecisionStatus::Unknown,
                "",
                {"decision status unresolved: \"\"; the heading \"Status\" is not read" + status_forms}},
           // "Decision Outcome" and "Decision Drivers" are no Decision heading.
           Case{"# Use X\n\n* Status: accepted\n\n## Decision Drivers\n\nSpeed.\n\n## Decision Outcome\n\n"
                "Chosen option: X.\n",
                DecisionStatus::Accepted,
                "accepted",
                {no_statement + "; the headings \"Decision Drivers\", \"Decision Outcome\" are not read" +
                 statement_forms}},
       }) {
    std::vector<std::string> warnings;
    core::Decision d = decision_of(c.text, &warnings);
    EXPECT_EQ(d.status, c.status) << c.text;
    EXPECT_EQ(d.raw_status, c.raw) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

TEST(DecisionDocuments, BlockAndHeaderFieldsMerge) {
  // The same status in both places, in two languages, agrees.
  EXPECT_EQ(decision_of("---\nstatus: accepted\n---\n# T\n状态: 已接受\n").status, DecisionStatus::Accepted);
  auto conflict = parse("---\nstatus: accepted\n---\n# T\nStatus: Rejected\n");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(conflict.error().text, "conflicting ADR metadata declarations");

  EXPECT_EQ(parse("# T\nDate: 2024-01-01\nDate: 2024-02-02\n").error().text, "conflicting ADR header fields");
  EXPECT_TRUE(parse("# T\nDate: 2024-01-01\n- **Date**: 2024-01-01\n"));

  core::Decision d = decision_of("# T\nPaths: a.md, b.md；c.md\n\nWe use C.\n");
  EXPECT_EQ(d.paths, (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_EQ(d.decision, "We use C.");
}

TEST(DecisionDocuments, HeaderFieldForms) {
  using Field = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_header_field("Status: accepted"), (Field{{"status", "accepted"}}));
  EXPECT_EQ(parse_header_field("- **Status**: `accepted`"), (Field{{"status", "accepted"}}));
  EXPECT_EQ(parse_header_field("* **Status:** accepted"), (Field{{"status", "accepted"}}));
  EXPECT_EQ(parse_header_field("**日期**：2024-01-01"), (Field{{"date", "2024-01-01"}}));
  EXPECT_EQ(parse_header_field("Owner: Ann: Status: x"), Field{});
  EXPECT_EQ(parse_header_field("no colon here"), Field{});
}

TEST(DecisionDocuments, TitleDecisionRationaleAndKey) {
  core::Decision plain = decision_of("# Use SQLite\nWe store state in SQLite.\n");
  EXPECT_EQ(plain.title, "Use SQLite");
  EXPECT_EQ(plain.decision, "We store state in SQLite.");
  EXPECT_EQ(plain.meta.external_key, testing::kLocator);
  EXPECT_EQ(plain.meta.source_ref.pointer, "document");
  EXPECT_EQ(plain.meta.source_ref.start_line, 1u);
  EXPECT_EQ(plain.meta.source_ref.end_line, 2u);

  core::Decision nested = decision_of(
      "---\nid: ADR-7\n---\n# ADR 7\n## Decision\nUse X.\n### Details\nMore.\n## Context\nWhy.\n## "
      "Other\nNo.\n");
  EXPECT_EQ(nested.meta.external_key, "ADR-7");
  EXPECT_EQ(nested.decision, "Use X.\n\nDetails\n\nMore.");
  EXPECT_EQ(nested.rationale, "Why.");

  EXPECT_EQ(decision_of("\n").title, testing::kLocator);
  EXPECT_EQ(parse("").error().text, "empty decision document");
}

TEST(DecisionDocuments, MetadataRefusals) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  for (const Case& c : {
           Case{"---\nstatus: accepted\n# T\n", "unterminated ADR metadata block"},
           Case{"---\n- a\n---\n", "ADR metadata must be a mapping"},
           Case{"---\ntitle: 3\n---\n# T\n", "ADR title must be a string"},
           // The core schema reads an unquoted 0001 as a number.
           Case{"---\nid: 0001\n---\n# T\n", "ADR id must be a string"},
           Case{"---\npaths: a.md\n---\n# T\n", "ADR paths must be a list"},
           Case{"---\npaths: [1]\n---\n# T\n", "ADR paths must contain strings"},
           Case{"---\nstatus: a\nStatus: b\n---\n", "conflicting ADR metadata declarations"},
       }) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
  EXPECT_TRUE(parse("---\nkey: [unclosed\n---\n").error().text.starts_with("ADR metadata: "));
}

std::string adopted(std::string_view body, int version, std::string_view fingerprint) {
  return fmt::format(
      "---\nid: ADR-1\nstatus: accepted\nadoption:\n  version: {}\n  request_key: r1\n"
      "  actor: {{host: h, subject: s, origin: human}}\n  reason: ok\n"
      "  candidate: {{source_id: {}, external_key: ADR-1, source_fingerprint: \"sha256:{}\"}}\n"
      "  supersedes: null\n  content_fingerprint: \"{}\"\n---\n{}",
      version, testing::kSourceId, std::string(64, 'a'), fingerprint, body);
}

TEST(DecisionDocuments, AdoptionHoldsOnlyForItsOwnContent) {
  std::string body = "# ADR 1\nWe adopt it.\n";
  auto fingerprint = adoption_content_fingerprint(adopted(body, 1, "x"));
  ASSERT_TRUE(fingerprint) << fingerprint.error().display();
  // Status and adoption are outside the fingerprint, so it is stable across adoption.
  EXPECT_EQ(*fingerprint, *adoption_content_fingerprint(adopted(body, 1, "y")));

  std::vector<std::string> warnings;
  EXPECT_EQ(decision_of(adopted(body, 1, *fingerprint), &warnings).status, DecisionStatus::Accepted);
  EXPECT_TRUE(warnings.empty());

  core::Decision edited =
      decision_of(adopted("# ADR 1\nWe adopt something else.\n", 1, *fingerprint), &warnings);
  EXPECT_EQ(edited.status, DecisionStatus::Unknown);
  core::Decision v2 = decision_of(adopted(body, 2, *fingerprint), &warnings);
  EXPECT_EQ(v2.status, DecisionStatus::Unknown);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "adoption content or object identity changed; explicit review of this version is required",
                "decision status unresolved: \"accepted\""}));

  EXPECT_EQ(decision_front_matter("").error().text, "empty decision");
  EXPECT_EQ(decision_front_matter(" ---\n---\n").error().kind, core::ErrorKind::MutationUnsupported);
  EXPECT_EQ(decision_front_matter("---\nid: 1\n").error().text, "unterminated decision metadata");
  auto bounds = decision_front_matter("---\nid: a\n...\nbody");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->content_start, 4u);
  EXPECT_EQ(bounds->content_end, 10u);
  EXPECT_EQ(bounds->closing_end, 14u);
}

}  // namespace
}  // namespace kiv::source::decisions
