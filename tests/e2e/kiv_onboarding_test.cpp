// Bringing a project under care through the built `kiv`, as a new user does:
// the intake preview of a real-looking repository, the first look at its
// status and claim queue, and the way to a first claimable item using only
// what the outputs say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_run.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::TempDir;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json parsed(const ProcessRun& run) {
  return Json::parse(run.out, nullptr, false);
}

// A fresh Git repository in a private folder.
class Repository {
 public:
  Repository() {
    fs::create_directories(root_);
    const ProcessRun git = kiv_e2e::run_program("/usr/bin/git", {"init", "-q", root_.string()});
    EXPECT_EQ(git.exit, 0) << git.err;
  }
  ProcessRun kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv_e2e::run_program(KIV_BINARY, args);
  }
  void write(const std::string& path, const std::string& bytes) const { write_file(root_ / path, bytes); }
  const fs::path& root() const { return root_; }

 private:
  TempDir dir_{"kiv-onboard-"};
  fs::path root_ = dir_.path() / "repo";
};

// The findings of a preview as "path line category source".
std::vector<std::string> findings_of(const Json& preview) {
  std::vector<std::string> out;
  for (const Json& f : preview.value("content_findings", Json::array()))
    out.push_back(f.value("path", "") + " " + f["line"].dump() + " " + f.value("category", "") + " " +
                  (f.value("source", false) ? "source" : "left out"));
  return out;
}

// A README line that shows where a credential goes is no finding; a file
// with a real one is named with its line and category, and the preview still
// lists the sources it proposes.
TEST(KivOnboarding, TheInitPreviewNamesContentFindingsInsteadOfFailing) {
  struct Case {
    std::string readme_line;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"git clone https://<user>:<token>@github.com/o/r", {}},
      {"git clone https://${USER}:${TOKEN}@github.com/o/r", {}},
      {"git clone https://[redacted]:[redacted]@github.com/o/r", {}},
      // A well-known local default is still a password in a URL.
      {"postgres://postgres:postgres@localhost:5432/db", {"README.md 1 credential source"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readme_line);
    Repository repo;
    repo.write("README.md", c.readme_line + "\n");
    const ProcessRun preview = repo.kiv({"init", "--json"});
    ASSERT_EQ(preview.exit, 0) << preview.err;
    const Json shown = parsed(preview);
    EXPECT_EQ(shown.value("status", ""), "preview");
    EXPECT_EQ(findings_of(shown), c.findings);
    EXPECT_EQ(shown["authority_mapping"]["sources"].size(), 3u) << preview.out;
    EXPECT_EQ(shown["preview"].value("can_apply", true), c.findings.empty());
    EXPECT_FALSE(fs::exists(repo.root() / ".kiv"));
  }

  // A file that is no source is left out of what kiv reads, and says so.
  Repository repo;
  repo.write("README.md", "# Service\n");
  repo.write("docker-compose.yml", "services:\n  api:\n    environment:\n      - NODE_ENV=development\n");
  const ProcessRun preview = repo.kiv({"init"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const Json shown = parsed(preview);
  EXPECT_EQ(findings_of(shown), std::vector<std::string>{"docker-compose.yml 4 environment_dump left out"});
  EXPECT_NE(shown["content_findings"][0].value("next_action", "").find("out of what it reads"),
            std::string::npos);
  EXPECT_TRUE(shown["preview"].value("can_apply", false));
  EXPECT_EQ(repo.kiv({"init", "--accept"}).exit, 0);
}

}  // namespace
