/*
 * Drives branch creation, switching and closing against a project store and checks results and
 * refusals, above all the order in which a closure's guards run. The helpers build requests with
 * the revision read at that moment, so a test that wants a stale one lowers it or lets the store
 * move afterwards. Closures meant to stop early, or to need no Git, get a git program that does
 * not exist: reaching it would turn the expected answer into an Io error. The merge tests first
 * make the project a real repository, and the last one counts git calls to move a ref between two
 * verifications.
 */
#include "runtime/branch/branch_operations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "runtime/testing/management_project.hpp"

namespace kiv::runtime::branch {
namespace {

namespace fs = std::filesystem;
using core::branch::BranchCloseOutcome;
using core::branch::CloseBranchInput;

// A git that is not there: an operation that reaches git fails with Io.
const GitRunner kNoGit{.program = "/nonexistent/git"};

class BranchTest : public testing::ManagementProject {
 protected:
  uint64_t created_count() {
    // Counts the event log, where count(*) yields one row even when nothing matches, so the
    // dereference has a value unless the query itself fails.
    return *project.store.connection.query_value<uint64_t>(
        "SELECT count(*) FROM events WHERE event_type='branch.created'");
  }
  // Returns the new branch's id, or an empty string once the failure is recorded; gtest's ASSERT
  // macros need a function returning void, hence EXPECT. No parent is set, so the branch forks
  // from whichever one is current at the call.
  std::string create(const std::string& name, std::optional<std::string> git_ref = std::nullopt) {
    auto created = create_branch(project.store, project.root(),
                                 {.name = name,
                                  .actor = "lead",
                                  .reason = "try it",
                                  .git_ref = std::move(git_ref),
                                  .expected_revision = revision()});
    EXPECT_TRUE(created) << created.error().display();
    return created ? created->value.id : std::string();
  }
  // Leaves `into` at its default, main, and reads the revision when called: build the request
  // after any setup that writes to the store.
  CloseBranchRequest closing(const std::string& reference,
                             BranchCloseOutcome outcome = BranchCloseOutcome::Abandoned,
                             std::optional<core::branch::BranchMergeInput> merge = std::nullopt) {
    return {
        .input =
            CloseBranchInput{.version = 1, .outcome = outcome, .summary = "done", .merge = std::move(merge)},
        .reference = reference,
        .actor = "lead",
        .reason = "finished",
        .expected_revision = revision()};
  }
  void git(const std::vector<std::string>& args) {
    // The identity is passed on the command line so that commit also works on a machine without a
    // Git configuration.
    std::vector<std::string> argv{"git",         "-C", project.root().native(),   "-c",
                                  "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    // An inherited GIT_DIR or GIT_WORK_TREE, as set inside a Git hook, would override the
    // directory given with -C and aim these commands at another repository.
    auto run = platform::run_captured(argv, {.env_remove = {"GIT_DIR", "GIT_WORK_TREE"}});
    ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : run.error().display());
  }
  // The project as a repository whose one commit holds the ledger.
  void make_repository() {
    // The branch name is fixed because a test below expects refs/heads/main; init would otherwise
    // take it from the machine's configuration.
    git({"init", "-q", "-b", "main"});
    git({"add", "work.yaml"});
    git({"commit", "-q", "-m", "ledger"});
  }
  // Source first, then target: the verification asks whether the source is an ancestor of the
  // target, so swapped arguments ask the opposite question.
  static core::branch::BranchMergeInput git_merge(std::string source, std::string target) {
    return {core::branch::BranchMergeInput::Git{std::move(source), std::move(target)}};
  }
};

TEST_F(BranchTest, MainIsNeitherCreatedNorLookedUp) {
  auto created =
      create_branch(project.store, project.root(),
                    {.name = "main", .actor = "lead", .reason = "r", .expected_revision = revision()});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_NE(created.error().text.find("main is the existing baseline"), std::string::npos);

  // Without a parent a branch forks from the current branch, main here; "main" selects it without a lookup.
  const std::string first = create("first");
  auto switched = switch_branch(project.store, project.root(), "first", revision(), "lead", "work there");
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(switched->value.current_branch_id, first);
  auto back = switch_branch(project.store, project.root(), "main", revision(), "lead", "back");
  ASSERT_TRUE(back) << back.error().display();
  // Main has no branch id, so being back on it shows as no current branch.
  EXPECT_FALSE(back->value.current_branch_id);

  // The same selector was accepted above; only the revision is one behind, which pins the refusal
  // to it.
  auto stale = switch_branch(project.store, project.root(), "first", revision() - 1, "lead", "again");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
}

// The created branch is read back through its receipt, and the selection it
// reports is the project's, which creating never moves.
TEST_F(BranchTest, ACreatedBranchIsItsReceiptAndLeavesTheSelection) {
  const std::string first = create("first");
  // Moving the selection off main gives the later checks their meaning: the new branch must take
  // first as its parent, and the selection must still be first, not second or main.
  ASSERT_TRUE(switch_branch(project.store, project.root(), "first", revision(), "lead", "work there"));
  auto created =
      create_work_branch(project.store, project.root(),
                         {.name = "second", .actor = "lead", .reason = "r", .expected_revision = revision()});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->verified.branch.name, "second");
  EXPECT_EQ(created->verified.branch.parent_branch_id, first);
  EXPECT_EQ(created->verified.creation_event_id, created->event.id);
  EXPECT_FALSE(created->verified.git_binding);
  EXPECT_EQ(created->current_branch_id, first);
  // The creation event carries the project's current revision, so reading the branch back has not
  // moved it.
  EXPECT_EQ(created->event.project_revision, revision());
}

TEST_F(BranchTest, AGitRefOutsideAnyRepositoryCreatesNothing) {
  const uint64_t before = created_count();
  // The default runner starts the real git here; with a missing program the error would be Io and
  // not this refusal.
  auto created = create_branch(
      project.store, project.root(),
      {.name = "bound", .actor = "lead", .reason = "r", .git_ref = "HEAD", .expected_revision = revision()});
  ASSERT_FALSE(created);
  // Only the prefix is compared, since the rest is git's own stderr text.
  EXPECT_TRUE(created.error().display().starts_with("invalid input: cannot resolve local Git binding: "))
      << created.error().display();
  EXPECT_EQ(created_count(), before);
}

TEST_F(BranchTest, RefusesClosingMainOrIntoItself) {
  const std::string id = create("side");
  struct Case {
    std::string reference;
    std::string into;
    std::string message;
  };
  // The first row names main on both sides and still gets the main refusal, which fixes the order
  // of the two checks. The last two pair the branch's name with its id, so comparing the selector
  // texts would miss them: both have to be resolved first.
  const Case cases[] = {
      {"main", "main", "invalid input: main is the persistent baseline and cannot close"},
      {"side", "side", "invalid input: branch cannot close into itself"},
      {"side", id, "invalid input: branch cannot close into itself"},
      {id, "side", "invalid input: branch cannot close into itself"},
  };
  for (const Case& c : cases) {
    CloseBranchRequest request = closing(c.reference);
    request.into = c.into;
    auto closed = close_branch(project.store, project.root(), request, kNoGit);
    ASSERT_FALSE(closed) << c.reference << " into " << c.into;
    EXPECT_EQ(closed.error().display(), c.message);
  }
  CloseBranchRequest blank = closing("side");
  // One space has a length within 1..256, so a bare length check would let it through; blank text
  // has to count as missing.
  blank.actor = " ";
  auto closed = close_branch(project.store, project.root(), blank, kNoGit);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(),
            "invalid input: branch closure needs actor (1..256 bytes) and reason (1..4096 bytes)");
}

TEST_F(BranchTest, BlockersStopTheClosureBeforeGitOrARefresh) {
  const std::string id = create("busy");
  // One claiming session raises two blockers, the session itself and its claim on W-1, and the
  // expected message joins both with a semicolon.
  auto started = store::sessions::start_session_entry(
      project.store, project_id, revision(),
      {.branch_id = id, .agent_id = "agent", .provider = "p", .model = "m", .work = "W-1", .claim = true});
  ASSERT_TRUE(started) << started.error().display();
  // Edited sources would move the revision at the refresh; the blockers come first.
  project.write("work.yaml", "goals: {}\nwork_items:\n  W-9: {title: Nine, status: ready}\n");
  // Verifying this merge evidence would start git, and the missing program would then answer Io
  // instead of InvalidTransition.
  auto closed = close_branch(project.store, project.root(),
                             closing("busy", BranchCloseOutcome::Merged, git_merge("HEAD", "HEAD")), kNoGit);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(closed.error().text,
            "end or hand off active sessions explicitly before closing; release or expire all active-status "
            "claims through their owning sessions before closing");
}

TEST_F(BranchTest, AnAbandonedClosureRunsNoGit) {
  create("dropped");
  auto closed = close_branch(project.store, project.root(), closing("dropped"), kNoGit);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->receipt.outcome, BranchCloseOutcome::Abandoned);
  // The closure succeeded with no git to run, so the receipt holds no merge, yet it still lists
  // the source version it was made against.
  EXPECT_FALSE(closed->receipt.merge);
  EXPECT_EQ(closed->receipt.source_versions.size(), 1u);
}

TEST_F(BranchTest, ASourceEditedAfterThePlanMovesTheRevision) {
  create("late");
  // Kept in a variable because the refresh moves the revision: the message must show this older
  // number as expected and the new one as actual.
  const CloseBranchRequest request = closing("late");
  // The edit reaches the store only through the closure's own refresh.
  project.write("work.yaml", std::string(testing::kGoals) +
                                 "work_items:\n  W-1: {title: Edited, status: ready}\n" +
                                 std::string(testing::kOtherWork));
  auto closed = close_branch(project.store, project.root(), request, kNoGit);
  ASSERT_FALSE(closed);
  ASSERT_EQ(closed.error().kind, core::ErrorKind::RevisionConflict);
  // The refused closure still leaves the refreshed sources in the store, hence the higher
  // revision.
  EXPECT_GT(revision(), request.expected_revision);
  EXPECT_EQ(closed.error().display(),
            fmt::format("revision conflict: expected {}, actual {}", request.expected_revision, revision()));
}

TEST_F(BranchTest, AGitMergeClosureRecordsWhatItObserved) {
  make_repository();
  create("merged");
  // Source, target and HEAD are one commit here. Git counts a commit as its own ancestor, so the
  // ancestry check passes.
  auto closed = close_branch(project.store, project.root(),
                             closing("merged", BranchCloseOutcome::Merged, git_merge("main", "HEAD")));
  ASSERT_TRUE(closed) << closed.error().display();
  ASSERT_TRUE(closed->receipt.merge);
  const auto& observed = std::get<store::branch::BranchMergeObservation::Git>(closed->receipt.merge->value);
  // The target was requested as HEAD and is recorded under the branch HEAD points to.
  EXPECT_EQ(observed.target.resolved_ref, "refs/heads/main");
  EXPECT_EQ(observed.head_sha, observed.source.commit_sha);
}

TEST_F(BranchTest, ARefThatMovesBetweenTheTwoChecksIsRefused) {
  make_repository();
  create("raced");
  // A git that moves main on the first call of the second verification (each takes 14 runs).
  const fs::path counter = project.root() / ".kiv" / "git-calls";
  const fs::path script = project.root() / ".kiv" / "racing-git";
  // Fourteen runs are four for each of source, target and HEAD, plus merge-base and diff: 3 x 4 +
  // 2. Run 15 therefore opens the second verification, and the number must follow any change in
  // the git calls made. The script's own commit calls git directly and is not counted. Being
  // empty, it keeps the work tree clean, and all three refs move together, so the second
  // verification passes by itself and only comparing it with the first reveals the move.
  std::ofstream(script)
      << "#!/bin/sh\nn=$(cat '" << counter.native() << "' 2>/dev/null || echo 0)\nn=$((n+1))\n"
      << "echo $n > '" << counter.native() << "'\n"
      << "if [ \"$n\" = 15 ]; then git -C '" << project.root().native()
      << "' -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m moved; fi\n"
      << "exec git \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  auto closed = close_branch(project.store, project.root(),
                             closing("raced", BranchCloseOutcome::Merged, git_merge("main~0", "main")),
                             {.program = script.native()});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(),
            "source fingerprint conflict: external merge references moved during source refresh");
}

}  // namespace
}  // namespace kiv::runtime::branch
