/*
 * Runs the locator parser, the file path resolver and the canonical renderer over small inputs.
 * Git locators are parsed without a repository being set up, while the file cases build real
 * directories, a symbolic link and a look-alike sibling, since file paths are canonicalised on
 * disk. The project settings start without authorized roots, so the project root alone counts as
 * inside until a test adds another.
 */
#include "source/locator/source_locator.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "source/testing/scratch_dir.hpp"

namespace kiv::source::locator {
namespace {

namespace fs = std::filesystem;
using manifest::ProjectConfig;
using manifest::SourceSpec;
using testing::ScratchDir;

// `path` stays unset, because parse_locator prefers a path and would then ignore this text.
SourceSpec with_locator(std::string text) {
  return SourceSpec{
      .domain = "ledger", .role = "primary", .locator = std::move(text), .adapter = "yaml-ledger-v1"};
}

TEST(SourceLocator, GitLocatorsParseAndRenderCanonically) {
  ScratchDir dir;
  const ProjectConfig config{.name = "kiv"};
  auto parsed = parse_locator(dir.path(), config, with_locator("git://main:./ledger//plan.md"));
  ASSERT_TRUE(parsed) << parsed.error().text;
  // The parsed value keeps `./` and the doubled slash as written; they go in
  // check_source_location, which turns `./ledger//plan.md` into `ledger/plan.md`.
  EXPECT_EQ(std::get<GitLocator>(*parsed), (GitLocator{"main", "./ledger//plan.md"}));
  EXPECT_EQ(*check_source_location(*parsed), "git://main:ledger/plan.md");
  EXPECT_EQ(
      *check_source_location(*parse_locator(dir.path(), config, with_locator("git://HEAD:ledger/plan.md"))),
      "git://HEAD:ledger/plan.md");

  struct Case {
    std::string text;
    core::ErrorKind kind;
    std::string_view message;
  };
  const std::string_view revision = "invalid Git revision";
  const std::string_view inside = "Git source path must stay inside the project";
  for (const Case& c : std::initializer_list<Case>{
           {"git://:a.md", core::ErrorKind::InvalidInput, revision},
           {"git://-x:a.md", core::ErrorKind::InvalidInput, revision},
           {"git://a b:a.md", core::ErrorKind::InvalidInput, revision},
           {"git://a\u3000b:a.md", core::ErrorKind::InvalidInput, revision},
           {"git://main", core::ErrorKind::InvalidInput,
            "Git locator syntax is git://<ref>:<project-relative-path>"},
           {"git://main:", core::ErrorKind::RuleViolation, inside},
           {"git://main:../a.md", core::ErrorKind::RuleViolation, inside},
           {"git://main:/a.md", core::ErrorKind::RuleViolation, inside},
           {"svn://x", core::ErrorKind::Unsupported, "V1 supports file:// and git:// sources"},
           {"file:a.md", core::ErrorKind::Unsupported, "V1 supports file:// and git:// sources"},
           {"file:///a.md?x=1", core::ErrorKind::InvalidInput,
            "file locator must not contain query or fragment"},
           {"file:///a.md#top", core::ErrorKind::InvalidInput,
            "file locator must not contain query or fragment"},
       }) {
    auto r = parse_locator(dir.path(), config, with_locator(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
  EXPECT_EQ(parse_locator(dir.path(), config, SourceSpec{.domain = "goal"}).error().text, "missing locator");
}

TEST(SourceLocator, FilesMustResolveInsideAnAuthorizedRoot) {
  ScratchDir project;
  ScratchDir other;
  const auto plan = project.write("ledger/plan.md", "x");
  const auto outside = other.write("notes/n.md", "y");
  // `notes/n.md` now looks like a project path but resolves into the other directory, which
  // canonicalising has to reveal.
  fs::create_symlink(other.path() / "notes", project.path() / "notes");
  // A sibling whose name only starts like the root is not inside it.
  const fs::path sibling = project.path().native() + "-sibling";
  fs::create_directories(sibling);
  std::ofstream(sibling / "s.md") << "z";
  ProjectConfig config{.name = "kiv"};

  SourceSpec spec{
      .domain = "ledger", .role = "primary", .path = "ledger/plan.md", .adapter = "yaml-ledger-v1"};
  auto file = parse_locator(project.path(), config, spec);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(std::get<FileLocator>(*file).path, plan);
  EXPECT_EQ(*check_source_location(*file), "file://" + plan.native());

  // The path wins over a locator given as well.
  spec.locator = "svn://ignored";
  EXPECT_TRUE(parse_locator(project.path(), config, spec));

  auto via_url = parse_locator(project.path(), config, with_locator("file://" + plan.native()));
  ASSERT_TRUE(via_url) << via_url.error().text;
  EXPECT_EQ(std::get<FileLocator>(*via_url).path, plan);

  for (const fs::path& p : {fs::path("notes/n.md"), sibling / "s.md"}) {
    auto refused = resolve_file_path(project.path(), config, p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().text, "source is outside authorized roots") << p;
  }
  // Authorizing the target of the link makes the refused path acceptable; the result is the real
  // file's path, not the one through the link.
  config.authorized_roots = {(other.path() / "notes").native()};
  EXPECT_EQ(resolve_file_path(project.path(), config, "notes/n.md")->path, outside);

  // This would resolve to the existing plan file, yet a `..` component is refused as written.
  EXPECT_EQ(resolve_file_path(project.path(), config, "ledger/../ledger/plan.md").error().text,
            "source path contains parent traversal");
  EXPECT_EQ(resolve_file_path(project.path(), config, "missing.md").error().kind,
            core::ErrorKind::SourceUnavailable);
  // The sibling lies beside the scratch directory, not in it, so the test removes it itself.
  fs::remove_all(sibling);
}

}  // namespace
}  // namespace kiv::source::locator
