/*
 * Runs the authority-candidate scan on small project trees built in temporary directories and
 * compares the whole result with what is expected. A test writes files and folders under a
 * canonical root, passes that root to the scan, then reads back the candidates in order, the
 * ambiguous domains, the proposed manifest and the decision folders passed over. Two of the tests
 * are tables that build a new tree for each row, so no row sees the files of another. The other
 * two build one tree each, to check which record folders a given mapping leaves unread and how
 * proposed sources and their JSON look.
 */
#include "runtime/onboarding/authority_candidates.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/record.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;

// A row lists a directory only when it must exist without a listed file in it, since the parents
// of files are made on demand. The files get the single byte "x", which declares no status, so
// here names and kinds decide, not content.
struct Layout {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

// Two files for one of the domains goal, plan or ledger make it ambiguous and hold the manifest
// back, while several decision folders may stand side by side.
TEST(AuthorityCandidates, TableOrderAmbiguityAndTheProposedManifest) {
  struct Case {
    std::string name;
    Layout layout;
    std::vector<std::string> paths;  // candidates found, in order
    std::vector<std::string> ambiguous;
    // True in just the rows whose error is empty: a manifest needs at least one candidate and no
    // ambiguous domain.
    bool manifest;
    // Empty means the message is not checked. The "no source candidates" text comes from the same
    // function as the others, called with an empty list of domains.
    std::string error;
  };
  // Creating "docs/architecture/decisions/old" also creates its parents, so that row has
  // "docs/architecture" and "docs/architecture/decisions" on disk too, and only the latter is
  // expected. The last row lists the ledgers before the plans but expects the plans first: the
  // order is that of the scan, not of creation.
  const std::vector<Case> cases = {
      {"two goals",
       {{"GOALS.md", "docs/GOALS.md"}, {}},
       {"GOALS.md", "docs/GOALS.md"},
       {"goal"},
       false,
       "multiple authority candidates for goal; supply an explicit --manifest"},
      {"plan, ledger and two decision folders",
       {{"PLAN.md", "work-ledger.yml"}, {"docs/adr", "adr"}},
       {"PLAN.md", "work-ledger.yml", "docs/adr", "adr"},
       {},
       true,
       ""},
      // The folders ADR tools name by default; a folder inside another is taken once, the inner one.
      {"decision folders of other tools, nested",
       {{"PLAN.md"}, {"doc/adr", "docs/architecture/decisions/old"}},
       {"PLAN.md", "doc/adr", "docs/architecture/decisions"},
       {},
       true,
       ""},
      {"an architecture folder of records",
       {{"PLAN.md", "docs/architecture/0001-use-kotlin.md"}, {}},
       {"PLAN.md", "docs/architecture"},
       {},
       true,
       ""},
      // Taken only for what it holds, unlike the folders named for decisions.
      {"an empty architecture folder",
       {{"PLAN.md"}, {"docs/architecture", "docs/adr"}},
       {"PLAN.md", "docs/adr"},
       {},
       true,
       ""},
      {"wrong kinds",
       {{"adr"}, {"GOALS.md"}},
       {},
       {},
       false,
       "no source candidates; supply an explicit --manifest"},
      {"ledger and plan ambiguous in table order",
       {{"work-ledger.yaml", "ledger.yaml", "PLAN.md", "docs/PLAN.md"}, {}},
       {"PLAN.md", "docs/PLAN.md", "work-ledger.yaml", "ledger.yaml"},
       {"plan", "ledger"},
       false,
       "multiple authority candidates for plan, ledger; supply an explicit --manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = platform::PrivateTempDir::create("kiv-candidates-");
    // ASSERT leaves the test on failure, which is needed because dir is dereferenced on the next
    // line.
    ASSERT_TRUE(dir);
    // Resolves links in the temporary path itself, as the folder survey expects a canonical root.
    const fs::path root = fs::canonical(dir->path());
    for (const std::string& d : c.layout.directories) fs::create_directories(root / d);
    for (const std::string& f : c.layout.files) {
      // An ofstream does not create missing folders, so the parents must come first; folders that
      // already exist are no error.
      fs::create_directories((root / f).parent_path());
      // The temporary stream closes at the end of the statement, so the byte is on disk before the
      // scan runs.
      std::ofstream(root / f) << "x";
    }
    const AuthorityCandidates found = collect_authority_candidates(root);
    std::vector<std::string> paths;
    for (const auto& candidate : found.candidates) paths.push_back(candidate.path);
    // Comparing whole vectors checks the order and also that nothing extra was found.
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(found.ambiguous_domains, c.ambiguous);
    EXPECT_EQ(found.manifest.has_value(), c.manifest);
    if (!c.error.empty()) {
      EXPECT_EQ(ambiguous_candidates_message(found.ambiguous_domains).text, c.error);
    }
  }
}

// Folders of the documentation folders are proposed for what they hold: mostly decision records, by
// their names or by a status, some of them their own. A folder of other documents is not taken; one with
// decision records that no proposed folder reads is named.
TEST(AuthorityCandidates, DocumentationFoldersOfDecisionRecordsAreProposed) {
  // Has a title but no status, so a file with this text can count as a decision record only by its
  // name.
  constexpr std::string_view kProse = "# Module structure\n\nHow modules are laid out.\n";
  // The status line stands under the first heading, where header lines still count; below a second
  // heading it would not.
  constexpr std::string_view kBulletStatus =
      "# Switch to Kotlin\n\n- Status: accepted\n\n## Decision\n\nKotlin.\n";
  constexpr std::string_view kFrontMatter = "---\nstatus: accepted\n---\n# Use Postgres\n\nPostgres.\n";
  // Carries no "Status:" line: the heading named Status is what marks it.
  constexpr std::string_view kStatusHeading = "# Use REST\n\n## Status\n\nAccepted\n\n## Decision\n\nREST.\n";
  using Passed = std::vector<std::string>;  // "path decision_like/records [around]"
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string_view>> files;
    std::vector<std::string> decisions;
    Passed passed;
    // Set only by the last row. There "docs/a/b/c/d" is at depth 5, the deepest surveyed, and
    // still holds the subfolder "e", so the survey reports that it did not see everything.
    bool truncated = false;
  };
  // Counts take in subfolders. "docs 3/3 docs/adr" is one record directly in docs, one in docs/adr
  // and one in docs/adr/old, with docs/adr as the proposed folder it lies around. "docs/notes 1/3"
  // is not taken because twice 1 is less than 3, while a folder with half its records
  // decision-like would pass that test.
  const std::vector<Case> cases = {
      {"the ADR folder beside a folder of prose pages",
       {{"docs/architecture/module-structure.md", kProse},
        {"docs/engineering/adr/0001-kotlin.md", kBulletStatus}},
       {"docs/engineering/adr"},
       {"docs/architecture 0/1"}},
      {"records by their status alone",
       {{"docs/design/use-postgres.md", kFrontMatter},
        {"docs/design/use-rest.md", kStatusHeading},
        {"docs/design/README.md", kProse},
        {"docs/guide/intro.md", kProse}},
       {"docs/design"},
       {}},
      {"adr- names in doc, and a numbered folder of chapters that is none",
       {{"doc/records/ADR-7-queues.md", kProse},
        {"doc/records/adr_8_cache.markdown", kProse},
        {"documentation/guide/01-intro.md", kProse},
        {"documentation/guide/02-setup.md", kProse},
        {"docs/meetings/2024-05-01-standup.md", kProse}},
       {"doc/records"},
       {}},
      {"a folder of prose with one record is named, not taken",
       {{"docs/notes/a.md", kProse}, {"docs/notes/b.md", kProse}, {"docs/notes/0003-x.md", kProse}},
       {},
       {"docs/notes 1/3"}},
      {"records beside the named folder, and one inside it",
       {{"docs/adr/0001-a.md", kProse}, {"docs/adr/old/0002-b.md", kProse}, {"docs/0003-c.md", kProse}},
       {"docs/adr"},
       {"docs 3/3 docs/adr"}},
      {"two folders of records, never their container",
       {{"docs/api/adr/0001-a.md", kProse},
        {"docs/web/adr/0001-b.md", kProse},
        {"docs/web/guide.md", kProse}},
       {"docs/api/adr", "docs/web/adr"},
       {}},
      // Beside the documentation folders: the layouts adr-tools and other templates make at the root.
      {"architecture/decisions beside prose about the architecture",
       {{"architecture/decisions/0001-use-kotlin.md", kProse}, {"architecture/overview.md", kProse}},
       {"architecture/decisions"},
       {}},
      {"a folder of records in the architecture folder",
       {{"architecture/records/use-postgres.md", kFrontMatter},
        {"architecture/records/use-rest.md", kStatusHeading}},
       {"architecture/records"},
       {}},
      {"a top-level decisions folder of records",
       {{"decisions/use-postgres.md", kFrontMatter}},
       {"decisions"},
       {}},
      // A folder named decisions may be a package of code or notes: taken for what it holds only.
      {"a top-level decisions folder of other documents",
       {{"decisions/engine.md", kProse}, {"decisions/rules.md", kProse}},
       {},
       {"decisions 0/2"}},
      {"the folder .adr-dir names, before the folders named by default",
       {{".adr-dir", "records/adr\n"}, {"records/adr/0001-a.md", kProse}, {"docs/adr/0001-b.md", kProse}},
       {"records/adr", "docs/adr"},
       {}},
      {"the folder .adr-dir names is also one named by default",
       {{".adr-dir", "./doc/architecture/decisions/\n"}, {"doc/architecture/decisions/0001-a.md", kProse}},
       {"doc/architecture/decisions"},
       {}},
      {"a .adr-dir that leaves the project, or names no folder",
       {{".adr-dir", "../elsewhere\n"}, {"elsewhere/0001-a.md", kProse}},
       {},
       {}},
      {"hidden folders and folders below the survey's depth are not read",
       {{"docs/.drafts/0001-a.md", kProse}, {"docs/a/b/c/d/e/0001-deep.md", kProse}},
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = platform::PrivateTempDir::create("kiv-candidates-");
    ASSERT_TRUE(dir);
    const fs::path root = fs::canonical(dir->path());
    for (const auto& [path, text] : c.files) {
      // For ".adr-dir" the parent is the root itself, which exists, so the call changes nothing.
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
    const AuthorityCandidates found = collect_authority_candidates(root);
    std::vector<std::string> decisions;
    for (const auto& candidate : found.candidates)
      if (candidate.domain == "decisions") decisions.push_back(candidate.path);
    EXPECT_EQ(decisions, c.decisions);
    Passed passed;
    // Flattens each entry into one string so that a failed comparison prints readably. The last
    // part is added only when around is set, which keeps "docs/notes 1/3" free of a trailing
    // blank.
    for (const PassedDecisionFolder& p : found.passed_decision_folders)
      passed.push_back(p.path + " " + std::to_string(p.decision_like) + "/" + std::to_string(p.records) +
                       (p.around ? " " + *p.around : ""));
    EXPECT_EQ(passed, c.passed);
    // Checked in every row, so a small tree that wrongly ran into a bound would fail too.
    EXPECT_EQ(found.decision_survey_truncated, c.truncated);
  }
  // A link to a folder of records is not followed.
  auto dir = platform::PrivateTempDir::create("kiv-candidates-");
  ASSERT_TRUE(dir);
  const fs::path root = fs::canonical(dir->path());
  fs::create_directories(root / "records");
  // The name alone would make this a decision record, and "records" is not a folder the survey
  // walks. The link under docs is therefore the only way to it, and an empty result shows that the
  // link was not followed.
  std::ofstream(root / "records/0001-a.md") << kProse;
  fs::create_directories(root / "docs");
  fs::create_directory_symlink(root / "records", root / "docs/adr-records");
  EXPECT_TRUE(collect_authority_candidates(root).candidates.empty());
}

// A mapping made before the scan knew some folders of records, or chosen without them: the folders the
// scan proposes that no mapped decisions source reads a record of. A folder a mapped one reads (inside
// it, or the same one named otherwise) and a proposed folder without records say nothing.
TEST(AuthorityCandidates, FoldersOfRecordsAMappingLeavesUnread) {
  auto dir = platform::PrivateTempDir::create("kiv-candidates-");
  ASSERT_TRUE(dir);
  const fs::path root = fs::canonical(dir->path());
  for (const char* file : {"docs/architecture/overview.md", "docs/architecture/decisions/0001-a.md",
                           "architecture/decisions/0001-b.md", "architecture/decisions/0002-c.md",
                           "records/0001-d.md", "decisions/0001-e.md"}) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "# Title\n\nText.\n";
  }
  // Left without a file, so it must not turn up in the lists below.
  fs::create_directories(root / "docs/rfc");
  // Makes "records" a proposed folder, though it is not among the surveyed names, and puts it
  // first in the expected list.
  std::ofstream(root / ".adr-dir") << "records\n";
  // Builds a manifest whose only sources are decision folders. The list is taken by value so that
  // the paths can be moved out of it.
  const auto mapping = [&](std::vector<std::string> folders) {
    source::manifest::Manifest manifest{.project = {.name = "p"}};
    for (std::string& folder : folders)
      manifest.sources.push_back({.domain = "decisions",
                                  .role = "supporting",
                                  .path = std::move(folder),
                                  .adapter = "markdown-directory-v1"});
    return manifest;
  };
  // Joins path and record count, so one comparison covers folders, order and counts.
  const auto unread = [&](const source::manifest::Manifest& manifest) {
    std::vector<std::string> out;
    for (const UnmappedDecisionFolder& f : unmapped_decision_folders(root, manifest))
      out.push_back(f.path + " " + std::to_string(f.records));
    return out;
  };
  // "docs/architecture" also reads the "decisions" folder inside it, so that one is not reported.
  // "architecture/decisions" is a different tree despite the similar ending and is reported with
  // its two records.
  EXPECT_EQ(unread(mapping({"docs/architecture"})),
            (std::vector<std::string>{"records 1", "decisions 1", "architecture/decisions 2"}));
  // Covers the proposed folders in different ways: the leading "./" must not hide that the path is
  // the same folder, and "architecture" reads "architecture/decisions" as its parent.
  EXPECT_EQ(unread(mapping({"./docs/architecture/decisions", "architecture", "records", "decisions"})),
            std::vector<std::string>{});
  // Needs no tree, as the text is made from the path and count alone. The path must appear twice,
  // at the start and in the table to be added.
  EXPECT_EQ(
      unmapped_decision_folder_text({.path = "architecture/decisions", .records = 2}),
      "architecture/decisions is a folder init proposes for decision records (2 Markdown records), and "
      "no decisions source of .kiv/project.toml reads it. To read it as decisions, add it with kiv "
      "source configure --manifest <copy>, the copy of .kiv/project.toml with one more [[sources]] "
      "table: domain = \"decisions\", role = \"supporting\", path = \"architecture/decisions\", adapter "
      "= \"markdown-directory-v1\".");
}

TEST(AuthorityCandidates, ProposedSourcesAndTheirJsonForm) {
  auto dir = platform::PrivateTempDir::create("kiv-candidates-");
  ASSERT_TRUE(dir);
  // A named folder inside the temporary one, because the project name is taken from the last path
  // component and the test has to know it. The blank shows that the name is kept as it is.
  const fs::path root = fs::canonical(dir->path()) / "my project";
  // Also creates the project folder itself, which the files written next depend on.
  fs::create_directories(root / "docs/adr");
  std::ofstream(root / "PLAN.md") << "# Plan\n";
  // A link to a file counts as a file.
  fs::create_symlink(root / "PLAN.md", root / "RULES.md");
  const AuthorityCandidates found = collect_authority_candidates(root);
  ASSERT_TRUE(found.manifest);
  EXPECT_EQ(found.manifest->project.name, "my project");
  const auto& sources = found.manifest->sources;
  // Stops the test on a wrong count, so the indexes below stay in range. The three are PLAN.md,
  // RULES.md and docs/adr.
  ASSERT_EQ(sources.size(), 3u);
  // Compares the whole spec, so a change in its other fields would show here as well.
  EXPECT_EQ(sources[0],
            (source::manifest::SourceSpec{
                .domain = "plan", .role = "primary", .path = "PLAN.md", .adapter = "markdown-heading-v1"}));
  EXPECT_EQ(sources[1].adapter, "markdown-rules-v1");
  EXPECT_EQ(sources[2].role, "supporting");
  EXPECT_EQ(core::json::compact(core::codec::to_json(found.candidates[0])),
            R"({"adapter":"markdown-heading-v1","domain":"plan","path":"PLAN.md"})");

  // The filesystem root has an empty last path component, and no manifest is expected for it.
  EXPECT_EQ(collect_authority_candidates("/").manifest, std::nullopt);
}

}  // namespace
}  // namespace kiv::runtime::onboarding
