/*
 * Exercises ref binding and merge verification against real repositories built in a temporary
 * folder, and against small shell scripts that take the place of `git` where output or timing must
 * be controlled. Every test starts from the fixture's two commits on "main", then moves branches,
 * edits files or writes reports, and compares the returned observation or error. Expected commit
 * ids come from a separate `git rev-parse` run, so no hash is fixed in the code. The hang test
 * reads /proc and so needs Linux.
 */
#include "runtime/branch/git_observation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::branch {
namespace {

namespace fs = std::filesystem;
using core::branch::BranchMergeInput;
using store::branch::BranchMergeObservation;

// A real repository in a private folder: "main" with two commits.
class GitRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-git-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // The tests compare `repository_root` with this path as plain text. Resolving symlinks first
    // keeps a temporary folder reached through a link from looking like a different place.
    root_ = fs::canonical(dir_.path()) / "repo";
    fs::create_directories(root_);
    // `-b main` fixes the branch name whatever the machine's Git configuration prefers; the tests
    // expect "refs/heads/main".
    git({"init", "-q", "-b", "main"});
    write("a.txt", "one\n");
    commit("first");
    // The second commit gives the tests a HEAD~1 that is an ancestor of "main" without being its
    // tip.
    write("a.txt", "two\n");
    commit("second");
  }

  // Runs the real git in `where`, or in the repository when that is empty, and returns its output
  // without the trailing newline, so that a `rev-parse` result compares directly with a commit id.
  // A failure is recorded but does not stop the test.
  std::string git(const std::vector<std::string>& args, const fs::path& where = {}) {
    std::vector<std::string> argv{"git", "-C", (where.empty() ? root_ : where).native()};
    argv.insert(argv.end(), args.begin(), args.end());
    // An inherited GIT_DIR or GIT_WORK_TREE would override the folder given with -C. The author
    // and committer are set here because a commit fails on a machine with no Git identity
    // configured.
    auto run = platform::run_captured(argv, {.env_remove = {"GIT_DIR", "GIT_WORK_TREE"},
                                             .env_set = {{"GIT_AUTHOR_NAME", "t"},
                                                         {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                                         {"GIT_COMMITTER_NAME", "t"},
                                                         {"GIT_COMMITTER_EMAIL", "t@example.com"}}});
    EXPECT_TRUE(run && run->status.success()) << args.front() << (run ? run->stderr_bytes : "");
    return run ? std::string(core::text::trim(run->stdout_bytes)) : std::string();
  }
  // Replaces the whole file and creates its parent folders. The path may climb out of the base:
  // "../outside.md" lands beside the repository. Binary mode keeps the bytes as given, which the
  // digest comparisons need.
  void write(const std::string& relative, const std::string& bytes, const fs::path& base = {}) {
    const fs::path path = (base.empty() ? root_ : base) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // `add -A` stages everything in the tree, so a file that a test wants untracked stays so only
  // until the next commit.
  void commit(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  // A `git` that is a script of the test's own.
  GitRunner fake_git(const std::string& body) {
    // The script lies outside the repository and is overwritten by each call, so an earlier runner
    // would run the latest body.
    const fs::path script = dir_.path() / "fake-git";
    write("fake-git", "#!/bin/sh\n" + body, dir_.path());
    fs::permissions(script, fs::perms::owner_all);
    return {.program = script.native(), .timeout = std::chrono::seconds(1)};
  }
  static BranchMergeInput git_merge(std::string source, std::string target) {
    return {BranchMergeInput::Git{std::move(source), std::move(target)}};
  }
  static BranchMergeInput report(std::string locator, std::string sha) {
    return {BranchMergeInput::Source{std::move(locator), std::move(sha)}};
  }

  // Besides the repository, this folder holds what must lie outside it: the second repository, the
  // fake git, the pid file and the report behind the symlink.
  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(GitRepositoryTest, BindsARefToItsCommitAndFullName) {
  auto bound = observe_git_ref(root_, "HEAD");
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->requested_ref, "HEAD");
  EXPECT_EQ(bound->resolved_ref, "refs/heads/main");
  EXPECT_EQ(bound->commit_sha, git({"rev-parse", "HEAD"}));
  EXPECT_EQ(bound->repository_root, root_.native());

  // A project root in a subfolder of the repository belongs to it.
  fs::create_directories(root_ / "sub" / "project");
  auto nested = observe_git_ref(root_ / "sub" / "project", "main");
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(nested->repository_root, root_.native());
  EXPECT_EQ(nested->resolved_ref, "refs/heads/main");

  // A detached HEAD holds a commit id instead of a branch name, so there is no full name to
  // report, yet the binding still succeeds.
  git({"checkout", "-q", "--detach"});
  auto detached = observe_git_ref(root_, "HEAD");
  ASSERT_TRUE(detached) << detached.error().display();
  EXPECT_FALSE(detached->resolved_ref);
}

TEST_F(GitRepositoryTest, RefusesWhatItCannotBind) {
  // A leading dash is refused before any git runs: this git does not exist.
  auto dashed = observe_git_ref(root_, "-x", {.program = "/nonexistent/git"});
  ASSERT_FALSE(dashed);
  EXPECT_EQ(
      dashed.error().display(),
      "invalid input: Git ref must contain 1..4096 bytes without outer whitespace, control characters or a "
      "leading dash");

  // The parent of the repository belongs to none, provided the temporary folder itself is not
  // inside one, since git searches upwards. The check stops at a prefix because git's message goes
  // on after it.
  auto outside = observe_git_ref(dir_.path(), "HEAD");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().starts_with(
      "invalid input: cannot resolve local Git binding: fatal: not a git repository"))
      << outside.error().display();

  // Git's wording for an unknown name is its own, so the kind of error is what gets checked.
  auto unknown = observe_git_ref(root_, "no-such-branch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, core::ErrorKind::InvalidInput);
}

TEST_F(GitRepositoryTest, IgnoresARepositoryChosenByTheEnvironment) {
  // The second repository has another file and message, hence another commit id. Had the variable
  // been obeyed, both the commit and the root below would differ.
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  git({"init", "-q", "-b", "main"}, other);
  write("b.txt", "b\n", other);
  git({"add", "-A"}, other);
  git({"commit", "-q", "-m", "other"}, other);

  ASSERT_EQ(::setenv("GIT_DIR", (other / ".git").c_str(), 1), 0);
  auto bound = observe_git_ref(root_, "HEAD");
  ::unsetenv("GIT_DIR");
  // The variable is unset before this check, because a failed ASSERT returns at once and would
  // leave it set for later tests in the process.
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->commit_sha, git({"rev-parse", "HEAD"}));
  EXPECT_EQ(bound->repository_root, root_.native());
}

TEST_F(GitRepositoryTest, JudgesWhatGitPrints) {
  struct Case {
    std::string script;
    std::string message;
  };
  // The first script prints 65537 letters, one byte past the 65536 cap, and valid UTF-8 so that
  // size is the one thing wrong. The second prints byte 0xFF, which never occurs in UTF-8. The
  // third fails with padded error text, which must come back trimmed to "boom".
  const Case cases[] = {
      {"head -c 65537 /dev/zero | tr '\\0' a\n", "invalid input: Git reference output exceeds 64 KiB"},
      {"printf '\\377\\n'\n", "invalid input: Git reference output is not UTF-8"},
      {"echo '  boom  ' >&2\nexit 3\n", "invalid input: cannot resolve local Git binding: boom"},
  };
  for (const Case& c : cases) {
    auto bound = observe_git_ref(root_, "HEAD", fake_git(c.script));
    ASSERT_FALSE(bound) << c.script;
    EXPECT_EQ(bound.error().display(), c.message);
  }
}

TEST_F(GitRepositoryTest, AHungGitIsEndedInTimeWithWhatItStarted) {
  const fs::path pids = dir_.path() / "pids";
  // The shell starts a background sleep, records its pid and waits for it. Ending the shell alone
  // would leave the sleep running, which is what the second half of the test looks for.
  const GitRunner hung = fake_git("sleep 30 &\necho $! > " + pids.native() + "\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto bound = observe_git_ref(root_, "HEAD", hung);
  // Five seconds leaves a slow machine room beyond the one-second limit, yet is far below the 30
  // seconds of the sleep, which inherits the shell's output and could hold it open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(bound.error().text, "Git: timed out after 1 s");

  std::string sleeper;
  std::ifstream(pids) >> sleeper;
  // With no pid the path below would become /proc//stat, the system-wide statistics, and say
  // nothing about the child.
  ASSERT_FALSE(sleeper.empty());
  // Gone, or a zombie waiting for whoever inherited it, once the kill has landed.
  const auto settled = [&sleeper] {
    std::string pid, name, state;
    std::ifstream stat("/proc/" + sleeper + "/stat");
    if (!stat) return true;
    // The file begins like "1234 (sleep) S". Splitting on spaces works because this program's name
    // contains none.
    stat >> pid >> name >> state;
    return state == "Z";
  };
  // A killed process does not vanish at once, so its state is polled every 10 ms for up to two
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(settled());
}

TEST_F(GitRepositoryTest, AMergeMustEndInTheCheckedOutHeadWithCleanTrackedFiles) {
  // The branch points at the first commit, already part of main's history. That counts as merged
  // although no merge commit exists.
  git({"branch", "feature", "HEAD~1"});
  auto merged = verify_merge_closure(root_, git_merge("feature", "main"));
  ASSERT_TRUE(merged) << merged.error().display();
  const auto& observed = std::get<BranchMergeObservation::Git>(merged->value);
  EXPECT_EQ(observed.head_sha, git({"rev-parse", "HEAD"}));
  EXPECT_EQ(observed.source.commit_sha, git({"rev-parse", "feature"}));
  EXPECT_EQ(observed.target.resolved_ref, "refs/heads/main");

  // An untracked file is not a change of the checkout.
  write("new.txt", "untracked\n");
  EXPECT_TRUE(verify_merge_closure(root_, git_merge("feature", "main")));

  // A commit is its own ancestor, so ancestry holds here and the refusal comes from the target not
  // being HEAD.
  auto not_head = verify_merge_closure(root_, git_merge("feature", "feature"));
  ASSERT_FALSE(not_head);
  EXPECT_EQ(not_head.error().text, "Git merge target must be the current project checkout HEAD");

  // This commit exists on feature alone, so its tip is no longer in main's history. It also takes
  // in new.txt, which therefore leaves the tree on the return to main.
  git({"checkout", "-q", "feature"});
  write("b.txt", "only on feature\n");
  commit("feature work");
  git({"checkout", "-q", "main"});
  auto ahead = verify_merge_closure(root_, git_merge("feature", "main"));
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().text,
            "Git source tip is not an ancestor of the checked-out target, or ancestry could not be verified");

  // Merging main into itself satisfies the ancestry and HEAD rules, leaving the uncommitted edit
  // of a tracked file as the reason for refusal.
  write("a.txt", "edited\n");
  auto dirty = verify_merge_closure(root_, git_merge("main", "main"));
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(dirty.error().text, "commit or resolve tracked Git changes before recording a Git merge closure");
}

TEST_F(GitRepositoryTest, AMergeReportIsAFileOfTheProjectWithTheClaimedDigest) {
  // Exactly kMergeReportCap bytes, the largest report accepted; "over.md" is one byte longer.
  const std::string full(1048576, 'r');
  write("reports/full.md", full);
  write("reports/over.md", full + "r");
  write("reports/empty.md", "");
  write("../outside.md", "outside\n");
  // The link's own path is relative and has no "..", so it is refused for where it leads, not for
  // how it is written.
  fs::create_symlink(dir_.path() / "outside.md", root_ / "reports" / "link.md");
  const std::string digest = core::hash::sha256_hex(full);

  auto accepted = verify_merge_closure(root_, report("./reports/full.md", core::text::to_lower(digest)));
  ASSERT_TRUE(accepted) << accepted.error().display();
  const auto& observed = std::get<BranchMergeObservation::Source>(accepted->value);
  EXPECT_EQ(observed.size, 1048576u);
  EXPECT_EQ(observed.sha256, digest);
  // The locator comes back as requested, with its leading "./" kept.
  EXPECT_EQ(observed.locator, "./reports/full.md");

  // The digest may be written in either letter case; the cast keeps `toupper` within the range it
  // is defined for.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_merge_closure(root_, report("reports/full.md", upper)));

  struct Case {
    std::string locator;
    std::string message;
  };
  // Every case claims the digest of full.md. The oversized and empty files must still fail on
  // size, so size is judged before the digest. The path with ".." is refused even though it leads
  // back to an acceptable file.
  const Case refused[] = {
      {"reports/over.md", "invalid input: source merge report must be a nonempty file of at most 1 MiB"},
      {"reports/empty.md", "invalid input: source merge report must be a nonempty file of at most 1 MiB"},
      {"reports/../reports/full.md", "invalid input: source merge report must be a relative project file"},
      {(root_ / "reports/full.md").native(),
       "invalid input: source merge report must be a relative project file"},
      {"reports/link.md", "invalid input: source merge report escapes project root"},
      {"reports", "invalid input: source merge report must be a nonempty file of at most 1 MiB"},
  };
  for (const Case& c : refused) {
    auto r = verify_merge_closure(root_, report(c.locator, digest));
    ASSERT_FALSE(r) << c.locator;
    EXPECT_EQ(r.error().display(), c.message) << c.locator;
  }
  // A well-formed path to a file that does not exist is an Io error, unlike the malformed ones
  // above.
  auto missing = verify_merge_closure(root_, report("reports/none.md", digest));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
  auto wrong = verify_merge_closure(root_, report("reports/full.md", std::string(64, '0')));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "source merge report SHA256 differs from the request");
}

TEST_F(GitRepositoryTest, TwoLooksAtTheSameMergeAreEqualWhateverTheirTimes) {
  write("r.md", "merged\n");
  const BranchMergeInput evidence = report("r.md", core::hash::sha256_hex("merged\n"));
  auto first = verify_merge_closure(root_, evidence);
  auto second = verify_merge_closure(root_, evidence);
  ASSERT_TRUE(first && second);
  // Both looks may fall on the same clock reading, so the time is moved by hand to be sure that it
  // differs.
  std::get<BranchMergeObservation::Source>(second->value).observed_at += 5;
  EXPECT_TRUE(same_merge_observation(*first, *second));
  EXPECT_TRUE(same_merge_observation(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_merge_observation(*first, std::nullopt));

  // r.md was never committed, so it is untracked and does not block a Git merge check.
  auto git_first = verify_merge_closure(root_, git_merge("HEAD~1", "main"));
  ASSERT_TRUE(git_first) << git_first.error().display();
  EXPECT_FALSE(same_merge_observation(*first, *git_first));
  // On a branch, "HEAD" resolves to the branch's full name: the same target, asked another way.
  auto git_again = verify_merge_closure(root_, git_merge("HEAD~1", "HEAD"));
  ASSERT_TRUE(git_again) << git_again.error().display();
  EXPECT_TRUE(same_merge_observation(*git_first, *git_again));
  // After a third commit, "HEAD~1" and "main" each name a newer commit. The request texts equal
  // those of the first look, but the merge observed is another one.
  write("a.txt", "three\n");
  commit("third");
  auto moved = verify_merge_closure(root_, git_merge("HEAD~1", "main"));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(same_merge_observation(*git_first, *moved));
}

}  // namespace
}  // namespace kiv::runtime::branch
