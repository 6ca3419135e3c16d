#include "runtime/onboarding/authority_candidates.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/record.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;

struct Layout {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

TEST(AuthorityCandidates, TableOrderAmbiguityAndTheProposedManifest) {
  struct Case {
    std::string name;
    Layout layout;
    std::vector<std::string> paths;  // candidates found, in order
    std::vector<std::string> ambiguous;
    bool manifest;
    std::string error;
  };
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
       {{"PLAN.md"}, {"docs/architecture"}},
       {"PLAN.md", "docs/architecture"},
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
    ASSERT_TRUE(dir);
    const fs::path root = fs::canonical(dir->path());
    for (const std::string& d : c.layout.directories) fs::create_directories(root / d);
    for (const std::string& f : c.layout.files) {
      fs::create_directories((root / f).parent_path());
      std::ofstream(root / f) << "x";
    }
    const AuthorityCandidates found = collect_authority_candidates(root);
    std::vector<std::string> paths;
    for (const auto& candidate : found.candidates) paths.push_back(candidate.path);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(found.ambiguous_domains, c.ambiguous);
    EXPECT_EQ(found.manifest.has_value(), c.manifest);
    if (!c.error.empty()) {
      EXPECT_EQ(ambiguous_candidates_message(found.ambiguous_domains).text, c.error);
    }
  }
}

TEST(AuthorityCandidates, ProposedSourcesAndTheirJsonForm) {
  auto dir = platform::PrivateTempDir::create("kiv-candidates-");
  ASSERT_TRUE(dir);
  const fs::path root = fs::canonical(dir->path()) / "my project";
  fs::create_directories(root / "docs/adr");
  std::ofstream(root / "PLAN.md") << "# Plan\n";
  // A link to a file counts as a file.
  fs::create_symlink(root / "PLAN.md", root / "RULES.md");
  const AuthorityCandidates found = collect_authority_candidates(root);
  ASSERT_TRUE(found.manifest);
  EXPECT_EQ(found.manifest->project.name, "my project");
  const auto& sources = found.manifest->sources;
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0],
            (source::manifest::SourceSpec{
                .domain = "plan", .role = "primary", .path = "PLAN.md", .adapter = "markdown-heading-v1"}));
  EXPECT_EQ(sources[1].adapter, "markdown-rules-v1");
  EXPECT_EQ(sources[2].role, "supporting");
  EXPECT_EQ(core::json::compact(core::codec::to_json(found.candidates[0])),
            R"({"adapter":"markdown-heading-v1","domain":"plan","path":"PLAN.md"})");

  EXPECT_EQ(collect_authority_candidates("/").manifest, std::nullopt);
}

}  // namespace
}  // namespace kiv::runtime::onboarding
