#include "runtime/onboarding/git_facts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "runtime/testing/intake_project.hpp"

namespace kiv::runtime::onboarding {
namespace {

using testing::IntakeProject;

// The standard output of `git <args>` in `root`, run by the test itself; nothing where git failed.
std::optional<std::string> git(const std::filesystem::path& root, std::vector<std::string> args) {
  // Identity and signing are given per command, so the commit does not depend on the user's own
  // Git configuration.
  std::vector<std::string> argv{
      "git", "-C", root.native(), "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, {}, {});
  if (!run || !run->status.success()) return std::nullopt;
  return run->stdout_bytes;
}

// A repository with one commit of `file`, and that commit; nothing where git is not available.
std::optional<std::string> committed_repository(const IntakeProject& project, std::string_view file) {
  project.write(file, "text\n");
  if (!git(project.root(), {"init", "-q"}) || !git(project.root(), {"add", "."}) ||
      !git(project.root(), {"commit", "-qm", "first"}))
    return std::nullopt;
  std::optional<std::string> head = git(project.root(), {"rev-parse", "--verify", "HEAD"});
  // Git ends the hash with a newline, while the fact is trimmed; dropping it here lets the two
  // compare equal.
  if (head && head->ends_with('\n')) head->pop_back();
  return head;
}

// Sets an environment variable for one scope, then puts back the old value, or unsets it if there
// was none. The name is kept as a bare pointer, so it must outlive the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GitFacts, OutsideARepositoryBothFactsAreNull) {
  IntakeProject project;
  const core::Json facts = git_facts(project.root());
  EXPECT_EQ(facts,
            (core::Json{{"head", nullptr}, {"meaning", kGitFactsMeaning}, {"tracked_changes", nullptr}}));
}

TEST(GitFacts, ACleanRepositoryHasNoTrackedChangesAndAnEditShowsOne) {
  IntakeProject project;
  auto head = committed_repository(project, "a.md");
  if (!head) GTEST_SKIP() << "git is not available";
  EXPECT_EQ(head->size(), 40u);
  core::Json facts = git_facts(project.root());
  EXPECT_EQ(facts["head"], *head);
  EXPECT_EQ(facts["tracked_changes"], "");
  project.write("a.md", "changed\n");
  project.write("untracked.md", "new\n");
  // The untracked file is left out, and the status line " M a.md" has lost its leading space to
  // trimming.
  EXPECT_EQ(git_facts(project.root())["tracked_changes"], "M a.md");
}

TEST(GitFacts, AnInheritedGitDirDoesNotRedirectTheFacts) {
  IntakeProject project;
  IntakeProject other;
  auto head = committed_repository(project, "a.md");
  auto other_head = committed_repository(other, "b.md");
  if (!head || !other_head) GTEST_SKIP() << "git is not available";
  // Equal commits would let the final check pass even if the facts came from the other repository;
  // the differing file names keep them apart.
  ASSERT_NE(*head, *other_head);
  // Set only once both repositories exist, so the setup commands run without these variables.
  ScopedEnv dir("GIT_DIR", (other.root() / ".git").native());
  ScopedEnv tree("GIT_WORK_TREE", other.root().native());
  EXPECT_EQ(git_facts(project.root())["head"], *head);
}

TEST(GitFacts, AGitThatFailsOrHangsGivesNullFacts) {
  IntakeProject project;
  const auto script = project.write("bin/git-hangs", "#!/bin/sh\nexec sleep 30\n");
  ::chmod(script.c_str(), 0700);
  // Prints text before exiting with 3, to show that output from a failed run is dropped.
  const auto failing = project.write("bin/git-fails", "#!/bin/sh\necho abc\nexit 3\n");
  ::chmod(failing.c_str(), 0700);
  const core::Json null_facts{{"head", nullptr}, {"meaning", kGitFactsMeaning}, {"tracked_changes", nullptr}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      git_facts(project.root(), {.program = script.native(), .timeout = std::chrono::milliseconds(200)}),
      null_facts);
  // Two runs limited to 200 ms each need about 0.4 s, while waiting out even one sleep would take
  // 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(git_facts(project.root(), {.program = failing.native()}), null_facts);
  EXPECT_EQ(git_facts(project.root(), {.program = (project.root() / "bin/missing").native()}), null_facts);
}

}  // namespace
}  // namespace kiv::runtime::onboarding
