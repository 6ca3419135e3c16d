/*
 * Runs target resolution, edits and drafts against a project on disk and compares results and
 * error texts exactly where the wording matters. The fixture's helpers supply a matching source
 * row or a fixed key, so each case varies only the input under test. Successful preparations are
 * also checked for leaving the disk as it was. The last test needs no project and builds a catalog
 * by hand.
 */
#include "source/document/document_edit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "source/testing/document_project.hpp"

namespace kiv::source::document {
namespace {

using core::EntityKind;
using core::ErrorKind;
using core::Json;

// The cases rely on how often its pieces occur: "Use SQLite" stands in both the title and the
// heading, while "It is small." and "status: accepted" occur once.
constexpr std::string_view kAccepted =
    "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n## Rationale\n\nIt is "
    "small.\n";

// Reads in binary mode so that the comparison covers the exact bytes.
std::string read_file(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// Gives an empty string for a success, so an unexpected success fails the comparison with the
// expected message.
std::string error_text(const auto& result) {
  return result ? std::string() : result.error().text;
}

class DocumentEditTest : public ::testing::Test {
 protected:
  // Folds both outcomes into one string, the mapping's domain or the error text, so that one table
  // can list them side by side.
  std::string resolve(std::string_view relative) {
    auto spec = resolve_document_target(project_.root(), project_.root() / relative);
    return spec ? spec->domain : spec.error().text;
  }
  // Stores the decision and edits it under the row's own fingerprint unless the caller passes
  // another, which is how a stale edit is simulated.
  core::Result<PreparedDocument> edit_decision(std::string_view bytes, DocumentEdit edit,
                                               std::optional<std::string> expected = std::nullopt) {
    store::records::Source row = project_.decision("adr/0001-sqlite.md", bytes);
    KnownIds ids{{{EntityKind::Decision, "ADR-1"}, "01BX5ZZKBKACTAV9WEVGEMMVRZ"}};
    return prepare_document_edit(project_.root(), row, expected.value_or(row.fingerprint), edit, ids);
  }
  // The external key is always ADR-9; path, title and body are what the cases vary.
  core::Result<PreparedDocument> draft(std::string_view path, std::string_view title,
                                       std::string_view body = "Why.\n") {
    return prepare_document_draft(project_.root(), testing::kProject, path, title, body, "ADR-9");
  }

  // GoogleTest builds a new fixture object for each test, so files and manifest changes made
  // through it belong to one test.
  testing::DocumentProject project_;
};

TEST_F(DocumentEditTest, TargetIsCoveredByExactlyOneDocumentMapping) {
  project_.write("adr/sub/0002.md", "x\n");
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  // The folder covers entries at both depths, but neither one below a hidden directory nor itself.
  // The ledger has exactly one mapping and fails only on its adapter, hence the different message.
  const Case cases[] = {
      {"adr/0001.md", "decisions"},
      {"adr/sub/0002.md", "decisions"},
      {"adr/.drafts/0003.md", "document target requires exactly one registered mapping; found 0"},
      {"adr", "document target requires exactly one registered mapping; found 0"},
      {"goals.md", "goal"},
      {"rules.md", "rules"},
      {"notes.md", "document target requires exactly one registered mapping; found 0"},
      {"ledger.yaml", "document editing excludes work ledgers and unrecognized adapters"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.path), c.expected) << c.path;

  // A second mapping of the same file makes the target ambiguous even though both mappings use a
  // document adapter.
  project_.manifest(
      "\n[[sources]]\ndomain = \"plan\"\nrole = \"supporting\"\npath = \"goals.md\"\n"
      "adapter = \"markdown-heading-v1\"\n");
  EXPECT_EQ(resolve("goals.md"), "document target requires exactly one registered mapping; found 2");
}

TEST_F(DocumentEditTest, FolderRegisteredAsNotRecursiveCoversOnlyItsOwnEntries) {
  std::string text(testing::kDocumentManifest);
  // The option goes in just before the blank line that precedes the goal source, so it ends the
  // table above it. If that text left the manifest, find would return npos and insert would throw.
  text.insert(text.find("\n\n[[sources]]\ndomain = \"goal\""), "\noptions = { recursive = false }");
  project_.write(".kiv/project.toml", text);
  EXPECT_EQ(resolve("adr/0001.md"), "decisions");
  EXPECT_EQ(resolve("adr/sub/0002.md"), "document target requires exactly one registered mapping; found 0");
}

TEST_F(DocumentEditTest, FragmentEditChangesOnlyTheFragment) {
  auto edited = edit_decision(kAccepted, ReplaceFragment{"It is small.", "It is small and fast."});
  ASSERT_TRUE(edited) << edited.error().display();
  std::string expected(kAccepted);
  // 12 is the length of "It is small.".
  expected.replace(expected.find("It is small."), 12, "It is small and fast.");
  EXPECT_EQ(edited->after.bytes, expected);
  EXPECT_EQ(edited->after.locator, edited->before->locator);
  EXPECT_EQ(edited->after.fingerprint, core::hash::sha256_fingerprint(expected));
  // The new text is not flagged, so no review is carried into the snapshot.
  EXPECT_FALSE(edited->after.review);
  EXPECT_EQ(edited->path, (project_.root() / "adr/0001-sqlite.md").string());
  EXPECT_EQ(edited->spec.adapter, "markdown-directory-v1");
  // The file still holds the old bytes: preparing an edit does not write it.
  EXPECT_EQ(read_file(project_.root() / "adr/0001-sqlite.md"), kAccepted);
}

TEST_F(DocumentEditTest, EditsThatTouchLifecycleOrMatchBadlyAreRefused) {
  constexpr std::string_view kRetained =
      "document body edits must retain object keys, status and rule constraints; adoption and lifecycle "
      "changes require explicit domain actions";
  constexpr std::string_view kFragment =
      "document fragment must match exactly once; use an explicit longer fragment";
  struct Case {
    DocumentEdit edit;
    ErrorKind kind;
    std::string_view text;
  };
  // The first three change the status or the key, which shows only when the catalogs are compared.
  // The next three match zero or two times, or are empty. The added "Status: rejected" line
  // contradicts the block's "accepted" and so fails in the metadata check, before the comparison,
  // with another error kind. The last is stopped by the secret check.
  const Case cases[] = {
      {ReplaceFragment{"status: accepted", "status: rejected"}, ErrorKind::RuleViolation, kRetained},
      {ReplaceFragment{"id: ADR-1\n", ""}, ErrorKind::RuleViolation, kRetained},
      {ReplaceText{"---\nid: ADR-2\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n"},
       ErrorKind::RuleViolation, kRetained},
      {ReplaceFragment{"", "x"}, ErrorKind::SourceConflict, kFragment},
      {ReplaceFragment{"Use SQLite", "Use Postgres"}, ErrorKind::SourceConflict, kFragment},
      {ReplaceFragment{"absent", "x"}, ErrorKind::SourceConflict, kFragment},
      {ReplaceFragment{"# Use SQLite\n\n", "# Use SQLite\n\nStatus: rejected\n\n"}, ErrorKind::SourceConflict,
       "conflicting ADR metadata declarations"},
      {ReplaceFragment{"It is small.", "api_key: sk-live-0123456789abcdefghijklmnop"},
       ErrorKind::RuleViolation,
       "sensitive content is not accepted; remove secret values or use explicit redacted placeholders"},
  };
  for (const Case& c : cases) {
    auto edited = edit_decision(kAccepted, c.edit);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().kind, c.kind) << edited.error().text;
    // Only the start is compared, so a message may go on with further detail.
    EXPECT_TRUE(edited.error().text.starts_with(c.text)) << edited.error().text;
  }
  // The added run alone is as long as the cap, so together with the document it exceeds it.
  auto too_long = edit_decision(kAccepted, ReplaceText{std::string(kAccepted) + std::string(2097152, 'x')});
  EXPECT_EQ(error_text(too_long), "source exceeds 2097152 byte read cap");
  // The byte 0xff occurs in no valid UTF-8 text.
  auto not_utf8 = edit_decision(kAccepted, ReplaceText{std::string(kAccepted) + "\xff"});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::InvalidInput);
}

TEST_F(DocumentEditTest, AStaleFingerprintRefusesEvenAValidEdit) {
  // The fragment matches exactly once and touches no retained property, so the fingerprint is the
  // only reason to refuse.
  auto edited = edit_decision(kAccepted, ReplaceFragment{"It is small.", "It is tiny."},
                              core::hash::sha256_fingerprint("older"));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(edited.error().text, "document source changed since the edit was prepared");
}

TEST_F(DocumentEditTest, HeadingDocumentMetadataStatusMustBeTheDeclaredOne) {
  // The heading sets an anchor but no status attribute, so the declared status falls back to
  // "unknown". The row is built from the bytes just written, which keeps the fingerprints equal.
  auto edit_goals = [&](std::string_view status) {
    std::string bytes = "---\nstatus: " + std::string(status) + "\n---\n# Ship {#ship}\nSoon.\n";
    project_.write("goals.md", bytes);
    auto row = project_.row("goals.md", bytes, "goal", "markdown-heading-v1");
    return prepare_document_edit(project_.root(), row, row.fingerprint, ReplaceFragment{"Soon.", "Later."},
                                 {});
  };
  // The edit touches only the body; the refusal comes from the status the document already had.
  EXPECT_EQ(error_text(edit_goals("accepted")),
            "document metadata status differs from the registered heading declaration; select and reconcile "
            "the locations first");
  // "unknown" equals the fallback, so the same edit passes.
  auto passes = edit_goals("unknown");
  ASSERT_TRUE(passes) << passes.error().display();
  EXPECT_TRUE(passes->after.bytes.ends_with("Later.\n"));

  // A rule's severity is one of its constraints.
  constexpr std::string_view kRules = "# Tests {severity=hard}\nRun them.\n";
  auto rules = project_.row("rules.md", kRules, "rules", "markdown-rules-v1");
  // Severity goes from hard to soft under an unchanged key, so the retained values differ.
  auto softened = prepare_document_edit(project_.root(), rules, rules.fingerprint,
                                        ReplaceFragment{"severity=hard", "severity=soft"}, {});
  // The first 40 characters are enough to tell this refusal from the others.
  EXPECT_EQ(error_text(softened).substr(0, 40), "document body edits must retain object k");
  // Rewording the rule's body leaves key, severity and scope alone, so it is accepted.
  auto reworded = prepare_document_edit(project_.root(), rules, rules.fingerprint,
                                        ReplaceFragment{"Run them.", "Run them all."}, {});
  EXPECT_TRUE(reworded) << error_text(reworded);
}

TEST_F(DocumentEditTest, DraftIsExactlyTheTemplate) {
  auto made = draft("adr/0009-queue.md", "Use a \"queue\"", "Because.");
  ASSERT_TRUE(made) << made.error().display();
  // The title is escaped in the block but plain in the heading, and no line break is added after
  // the body.
  EXPECT_EQ(made->after.bytes,
            "---\nid: \"ADR-9\"\ntitle: \"Use a \\\"queue\\\"\"\nstatus: proposed\n---\n# Use a \"queue\"\n\n"
            "Because.");
  EXPECT_EQ(made->path, (project_.root() / "adr/0009-queue.md").string());
  EXPECT_FALSE(made->before);
  // The snapshot names the file by its URL, and the source row below must carry the same locator.
  EXPECT_EQ(made->after.locator, *locator::file_url_for_path(project_.root() / "adr/0009-queue.md"));
  EXPECT_EQ(made->source.revision, 0u);
  EXPECT_EQ(made->source.fingerprint, "");
  EXPECT_EQ(made->source.format, "markdown");
  EXPECT_EQ(made->source.domain, "decisions");
  EXPECT_EQ(made->source.locator, made->after.locator);
  EXPECT_EQ(made->source.freshness, core::SourceFreshness::Fresh);
  EXPECT_EQ(made->source.project_id, testing::kProject);
  // The draft exists only in the result; creating the file is left to the writer.
  EXPECT_FALSE(std::filesystem::exists(project_.root() / "adr/0009-queue.md"));
}

TEST_F(DocumentEditTest, DraftRefusals) {
  project_.write("adr/0001.md", "taken\n");
  // A link to a missing target: following it would report that nothing is there, yet the name is
  // taken.
  ASSERT_EQ(::symlink("nowhere.md", (project_.root() / "adr/0002.md").c_str()), 0);
  constexpr std::string_view kPath =
      "draft path must be a visible relative path inside its registered directory";
  constexpr std::string_view kTitle = "draft requires a bounded single-line title";
  constexpr std::string_view kExists =
      "draft destination already exists; existing files are never overwritten";
  struct Case {
    std::string path;
    std::string title;
    std::string_view text;
  };
  // Each path or title fails one check, in roughly the order the checks run. The title of 4097
  // bytes is one over the limit. The bytes c2 85 encode U+0085, a control character outside ASCII,
  // so a test of ASCII controls alone would let it through. "goals.md" has a mapping, but not a
  // folder, and "0009.md" in the root has none.
  const Case cases[] = {
      {"adr/.hidden/0009.md", "T", kPath},
      {"adr/../adr/0009.md", "T", kPath},
      {"/adr/0009.md", "T", kPath},
      {"", "T", kPath},
      {"adr/0009.txt", "T", "draft requires a Markdown file extension"},
      {"adr/0009", "T", "draft requires a Markdown file extension"},
      {"adr/README.md", "T",
       "draft path names a README, index or template, which a decisions folder does not list as a decision; "
       "name the draft like its records (as 0007-use-a-queue.md)"},
      {"adr/0009.md", "  ", kTitle},
      {"adr/0009.md", std::string(4097, 't'), kTitle},
      {"adr/0009.md", "two\nlines", kTitle},
      {"adr/0009.md", "a\ttab", kTitle},
      {"adr/0009.md", "c1 \xc2\x85 control", kTitle},
      {"adr/0001.md", "T", kExists},
      {"adr/0002.md", "T", kExists},
      {"goals.md", "T", "new drafts require an explicitly registered Markdown decisions directory"},
      {"missing/0009.md", "T", ""},
      {"0009.md", "T", "document target requires exactly one registered mapping; found 0"},
  };
  for (const Case& c : cases) {
    auto made = draft(c.path, c.title);
    ASSERT_FALSE(made) << c.path;
    // An empty expected text means that only the refusal is checked, not its wording; the missing
    // parent directory uses this.
    if (!c.text.empty()) {
      EXPECT_EQ(made.error().text, c.text) << c.path;
    }
  }
  // The refused draft left the existing file untouched.
  EXPECT_EQ(read_file(project_.root() / "adr/0001.md"), "taken\n");
  // The accepted side of two limits: the extension in capitals and a title of exactly 4096 bytes.
  EXPECT_TRUE(draft("adr/0009.MARKDOWN", std::string(4096, 't')));
}

TEST_F(DocumentEditTest, DraftWhoseBodyDeclaresAnotherStatusIsRefused) {
  // The body directly follows the heading, so its first line is read as a header field and
  // contradicts the template's "proposed".
  auto made = draft("adr/0009.md", "Queue", "Status: accepted\n");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(made.error().text, "conflicting ADR metadata declarations: status \"proposed\" and \"accepted\"");
}

TEST(RetainedProperties, ListTheLifecycleFactsOfEachKind) {
  core::Catalog catalog;
  catalog.goals.push_back({.meta = {.external_key = "g"}, .status = "active"});
  catalog.plans.push_back({.meta = {.external_key = "p"}, .status = "draft"});
  catalog.rules.push_back({.meta = {.external_key = "r"}, .severity = core::Severity::Hard});
  catalog.decisions.push_back(
      {.meta = {.external_key = "d"}, .status = core::DecisionStatus::Accepted, .raw_status = "已采纳"});
  // Work items carry no retained properties, so this entry must not appear in the expected map.
  catalog.work_items.push_back({.meta = {.external_key = "w"}});
  // A value that is not set appears as null and keeps its place, as with the plan's kind and the
  // rule's scope. The decision lists its parsed status first and then the written one unchanged.
  RetainedProperties expected{
      {{EntityKind::Goal, "g"}, {Json("active")}},
      {{EntityKind::Plan, "p"}, {Json("draft"), Json(nullptr)}},
      {{EntityKind::Rule, "r"}, {Json("hard"), Json(nullptr)}},
      {{EntityKind::Decision, "d"}, {Json("accepted"), Json("已采纳")}},
  };
  EXPECT_EQ(retained_properties(catalog), expected);
}

}  // namespace
}  // namespace kiv::source::document
