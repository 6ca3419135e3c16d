/*
 * Checks the listing, the companion rule, the limit and the locator text against real files and a
 * real git repository. One helper writes the same folder for the disk and the Git tests, so both
 * routes face the same distractors. Another reduces the found locations to short strings that can
 * be compared in order. The Git tests need a git program on the machine.
 */
#include "source/decisions/decision_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::decisions {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Folder "adr" of decisions with the usual distractors: another extension, a
// hidden file, a hidden folder, a link, a subfolder, and the folder's README
// and templates beside a numbered record whose name holds the word.
void write_folder(const ScratchDir& dir, const std::string& base) {
  // Written out of name order, so the expected lists also show that the result is sorted.
  dir.write(base + "/0002-b.md", "# B\n");
  dir.write(base + "/README.md", "# Decisions\n");
  dir.write(base + "/adr-template.md", "# Title\n");
  // Sits in the subfolder, so the companion rule is tested below the top level as well.
  dir.write(base + "/sub/0000-template.md", "# Title\n");
  dir.write(base + "/0005-template-engine.md", "# Use a template engine\n");
  // The upper-case extension checks that case is ignored when documents are picked.
  dir.write(base + "/0001-a.MD", "# A\n");
  dir.write(base + "/notes.txt", "x\n");
  dir.write(base + "/.d.md", "# hidden\n");
  dir.write(base + "/.drafts/0003-c.md", "# C\n");
  dir.write(base + "/sub/0004-d.markdown", "# D\n");
  // The link's name would pass as a document, so its type alone keeps it out; if links were
  // followed, the same record would appear twice. ASSERT_EQ returns from this helper, not from the
  // calling test.
  ASSERT_EQ(symlink("0002-b.md", (dir.path() / base / "link.md").c_str()), 0);
}

manifest::SourceSpec folder_spec(std::string where, bool git, core::Json options = core::Json::object()) {
  manifest::SourceSpec spec = testing::spec("decisions", "markdown-directory-v1", std::move(options));
  if (git)
    spec.locator = std::move(where);
  else
    spec.path = std::move(where);
  return spec;
}

// Disk locations are cut to the file name because the scratch folder's path differs between runs.
// Git paths are kept whole, since they are relative to the project root.
std::vector<std::string> keys(const std::vector<locator::SourceLocator>& found) {
  std::vector<std::string> out;
  for (const auto& l : found) {
    if (const auto* f = std::get_if<locator::FileLocator>(&l))
      out.push_back(f->path.filename().string());
    else
      out.push_back(std::get<locator::GitLocator>(l).path);
  }
  return out;
}

TEST(DecisionFolder, ListsDocumentsOnDisk) {
  ScratchDir dir;
  write_folder(dir, "adr");
  manifest::Manifest m{.project = {.name = "kiv"}};
  auto all = list_decision_files(dir.path(), m, folder_spec("adr", false));
  ASSERT_TRUE(all) << all.error().display();
  // "0004-d.markdown" comes last although its number is lower: the sort sees the full path, where
  // "sub/" follows the digits.
  EXPECT_EQ(keys(*all), (std::vector<std::string>{"0001-a.MD", "0002-b.md", "0005-template-engine.md",
                                                  "0004-d.markdown"}));
  auto flat = list_decision_files(dir.path(), m, folder_spec("adr", false, {{"recursive", false}}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(keys(*flat), (std::vector<std::string>{"0001-a.MD", "0002-b.md", "0005-template-engine.md"}));

  EXPECT_EQ(list_decision_files(dir.path(), m, folder_spec("adr/0002-b.md", false)).error().text,
            "decision source must be a directory");
  // An option name the adapter does not know is an error rather than being ignored.
  EXPECT_TRUE(list_decision_files(dir.path(), m, folder_spec("adr", false, {{"deep", true}}))
                  .error()
                  .text.starts_with("directory options: "));
  manifest::SourceSpec rules = folder_spec("adr", false);
  rules.domain = "rules";
  EXPECT_EQ(list_decision_files(dir.path(), m, rules).error().text,
            "directory adapter requires decisions domain");
}

TEST(DecisionFolder, CompanionsOfTheRecords) {
  for (const char* companion : {"README.md", "readme.markdown", "Index.md", "template.md", "adr-template.md",
                                "adr-template-bare-minimal.md", "TEMPLATE_adr.md", "0000-template.md"})
    EXPECT_TRUE(is_folder_companion(companion)) << companion;
  // The near misses: a word that merely contains "template", "readme" as part of a longer stem,
  // and a bare number.
  for (const char* record : {"0001-record-architecture-decisions.md", "0005-template-engine.md",
                             "0012-use-templates.md", "readme-first.md", "use-postgres.md", "12.md"})
    EXPECT_FALSE(is_folder_companion(record)) << record;
}

TEST(DecisionFolder, StopsAtTheDocumentLimit) {
  ScratchDir dir;
  // The loop includes the limit itself, so it writes 4097 files, "00000.md" to "04096.md", one
  // more than allowed.
  for (uint64_t i = 0; i <= kDecisionFolderLimit; ++i) dir.write(fmt::format("adr/{:05}.md", i), "");
  auto r = list_decision_files(dir.path(), manifest::Manifest{.project = {.name = "kiv"}},
                               folder_spec("adr", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::BudgetExceeded);
}

// Builds a fresh repository for each test, with the decisions under "sub/adr" and the project root
// at "sub", so that the two roots differ.
class GitDecisionFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q"});
    write_folder(repo_, "sub/adr");
    git({"add", "."});
    // The identity is passed on the command line, so the commit does not depend on the machine's
    // git settings.
    git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "one"});
    commit_ = git({"rev-parse", "HEAD"});
    while (!commit_.empty() && commit_.back() == '\n') commit_.pop_back();
  }
  // A failing command is recorded without stopping the test, and the output is empty if git could
  // not be run. The arguments must not be empty, as the first one labels the failure.
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo_.path().native()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = platform::run_captured(argv, {});
    EXPECT_TRUE(run && run->status.success()) << args.front();
    return run ? run->stdout_bytes : "";
  }
  fs::path root() const { return repo_.path() / "sub"; }

  ScratchDir repo_;
  std::string commit_;
  manifest::Manifest m_{.project = {.name = "kiv"}};
};

TEST_F(GitDecisionFolder, ListsTheTreeAtTheResolvedCommit) {
  // The project root is a subfolder of the repository: the prefix is put before the tree path.
  auto all = list_decision_files(root(), m_, folder_spec("git://HEAD:./adr", true));
  ASSERT_TRUE(all) << all.error().display();
  // The keys start at "adr/", without the repository's "sub/" and without the "./" of the
  // registered text.
  EXPECT_EQ(keys(*all), (std::vector<std::string>{"adr/0001-a.MD", "adr/0002-b.md",
                                                  "adr/0005-template-engine.md", "adr/sub/0004-d.markdown"}));
  // The location pins the commit, while the text checked further down says HEAD.
  EXPECT_EQ(std::get<locator::GitLocator>(all->front()).rev, commit_);
  auto flat = list_decision_files(root(), m_, folder_spec("git://HEAD:adr", true, {{"recursive", false}}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(keys(*flat),
            (std::vector<std::string>{"adr/0001-a.MD", "adr/0002-b.md", "adr/0005-template-engine.md"}));

  // The locator text keeps the revision as registered.
  auto text = resolve_directory_source(root(), m_, folder_spec("git://HEAD:adr", true), all->front());
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "git://HEAD:adr/0001-a.MD");

  // A path to a file resolves to a blob, which is refused before anything is listed.
  EXPECT_EQ(list_decision_files(root(), m_, folder_spec("git://HEAD:adr/0002-b.md", true)).error().text,
            "Git decision source must be a tree");
}

}  // namespace
}  // namespace kiv::source::decisions
