/*
 * Runs snapshot loading, screening, line slicing and file identity against real scratch folders
 * and real Git repositories. For Git, load_source_snapshot is the reference: a SnapshotReader has
 * to give the same snapshots, and the same error kind and text, as single runs do. Wrapper scripts
 * stand in for git where a test counts processes or needs one to hang. The file tests write
 * archives below .kiv/content-reviews and load again, so each step depends on the folder state the
 * steps before it left behind.
 */
#include "source/locator/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "platform/process.hpp"
#include "source/review_archive/review_archive.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::locator {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A scratch repository whose project root is its subfolder `sub`.
class GitSnapshotTest : public ::testing::Test {
 protected:
  // The project root is a subfolder, so a path below it needs the "sub/" prefix before Git can
  // find it in the commit. big.md is exactly 11 bytes so that caps of 10 and 11 fall on either
  // side of it.
  void SetUp() override {
    git({"init", "-q"});
    repo_.write("sub/ledger/plan.md", "plan v1\n");
    repo_.write("sub/ledger/big.md", std::string(11, 'b'));
    git({"add", "."});
    // The author is given on the command line, so the commit does not depend on a user being
    // configured on the machine.
    git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "one"});
    // rev-parse ends its output with a newline; it is stripped below because the tests join
    // commit_ into expected locators.
    commit_ = git({"rev-parse", "HEAD"});
    while (!commit_.empty() && commit_.back() == '\n') commit_.pop_back();
  }
  // Runs at the top of the repository, not in the project root. A failed run is recorded without
  // ending the test, and a run that could not be captured gives an empty string.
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
};

TEST_F(GitSnapshotTest, BlobAtTheCommitUnderTheRootPrefix) {
  // The untidy path checks the normal form as well: "./ledger//plan.md" under HEAD must come back
  // as "ledger/plan.md" behind the full commit id.
  auto snap = load_source_snapshot(GitLocator{"HEAD", "./ledger//plan.md"}, root(), 100);
  ASSERT_TRUE(snap) << snap.error().text;
  ASSERT_EQ(commit_.size(), 40u);
  EXPECT_EQ(snap->locator, "git://" + commit_ + ":ledger/plan.md");
  EXPECT_EQ(snap->bytes, "plan v1\n");
  // The separating zero byte is built with a count, since a "\0" literal would be taken as an
  // empty C string and add nothing.
  EXPECT_EQ(snap->fingerprint,
            core::hash::sha256_fingerprint(snap->locator + std::string(1, '\0') + "plan v1\n"));
  EXPECT_FALSE(snap->review);
  EXPECT_TRUE(review_matches_snapshot(*snap));

  // The cap is inclusive: 11 bytes load under a cap of 11 and are refused under 10.
  EXPECT_TRUE(load_source_snapshot(GitLocator{"HEAD", "ledger/big.md"}, root(), 11));
  auto big = load_source_snapshot(GitLocator{"HEAD", "ledger/big.md"}, root(), 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "Git source exceeds 10 byte read cap");

  auto missing = load_source_snapshot(GitLocator{"no-such-branch", "ledger/plan.md"}, root(), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::SourceUnavailable);
}

TEST_F(GitSnapshotTest, InheritedRepositoryVariablesAreIgnored) {
  ScratchDir other;
  // The other repository has no commit, so a load that followed the variables set below could not
  // resolve HEAD there.
  auto init = platform::run_captured({"git", "-C", other.path().native(), "init", "-q"}, {});
  ASSERT_TRUE(init && init->status.success());
  ::setenv("GIT_DIR", (other.path() / ".git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.path().c_str(), 1);
  auto snap = load_source_snapshot(GitLocator{"HEAD", "ledger/plan.md"}, root(), 100);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  // Asserted only after the variables are unset: a failing ASSERT returns at once and would
  // otherwise leave them set for later tests in this process.
  ASSERT_TRUE(snap) << snap.error().text;
  EXPECT_EQ(snap->bytes, "plan v1\n");
}

TEST_F(GitSnapshotTest, AHangingGitIsKilledWithinTheTimeout) {
  ScratchDir bin;
  // Sleeps far longer than both the 200 ms timeout and the 5 s bound below, so a load that waited
  // for the child to end would fail the test.
  const auto fake = bin.write("git", "#!/bin/sh\nsleep 30\n");
  fs::permissions(fake, fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  auto snap = load_source_snapshot(GitLocator{"HEAD", "ledger/plan.md"}, root(), 100,
                                   {.program = fake.native(), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, core::ErrorKind::SourceUnavailable);
  EXPECT_EQ(snap.error().text, "Git: timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A program that cannot be started must surface the system's own reason behind the "Git: "
  // prefix, not look like a timeout.
  auto absent = run_git(root(), {"status"}, {.program = (bin.path() / "none").native()});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().text.starts_with("Git: No such file or directory")) << absent.error().text;
}

TEST_F(GitSnapshotTest, TheBatchReaderGivesWhatSingleRunsGive) {
  repo_.write("sub/ledger/deep/a.md", "a\n");
  repo_.write("sub/ledger/empty.md", "");
  git({"add", "."});
  // With a second commit HEAD~1 names the first one, so the cases can ask for one path at two
  // versions and for a path that only the later commit has.
  git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "two"});
  // One reader serves all the cases, so whatever an earlier case leaves in the child's pipe or in
  // the reader's maps would show up in the later ones.
  SnapshotReader reader(root());
  const struct {
    GitLocator locator;
    uint64_t cap;
  } cases[] = {
      {{"HEAD", "./ledger//plan.md"}, 100},
      {{"HEAD", "ledger/deep/a.md"}, 100},
      {{"HEAD", "ledger/empty.md"}, 100},
      {{"HEAD~1", "ledger/plan.md"}, 100},
      {{commit_, "ledger/plan.md"}, 100},
      {{"HEAD", "ledger/big.md"}, 11},
      {{"HEAD", "ledger/big.md"}, 10},        // over the cap
      {{"HEAD", "ledger/none.md"}, 100},      // no such path
      {{"HEAD~1", "ledger/deep/a.md"}, 100},  // not yet at that commit
      {{"HEAD", "ledger"}, 100000},           // a tree
      {{"HEAD", "ledger/../../x"}, 100},      // escapes the root
      {{"no-such-branch", "ledger/plan.md"}, 100},
      {{"HEAD", "ledger/plan.md"}, 100},  // after failures, the child still answers
  };
  // Read ahead under the largest cap: a blob read ahead still meets its own load's cap.
  SnapshotReader ahead(root());
  std::vector<SourceLocator> all;
  // Locations that cannot load, such as the tree and the path escaping the root, are passed too:
  // reading ahead must skip them silently and leave the error to load().
  for (const auto& c : cases) all.push_back(c.locator);
  ahead.prefetch(all, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator.rev + " " + c.locator.path);
    auto single = load_source_snapshot(c.locator, root(), c.cap);
    for (SnapshotReader* r : {&reader, &ahead}) {
      auto batched = r->load(c.locator, c.cap);
      // Both must agree on success before either side is opened below. When they differ, the
      // message shown is that of the side that failed.
      ASSERT_EQ(single.has_value(), batched.has_value())
          << (single ? batched.error().text : single.error().text);
      if (single) {
        // Compares whole snapshots, so locator, fingerprint, bytes and review all have to match.
        EXPECT_EQ(*single, *batched);
      } else {
        EXPECT_EQ(single.error().kind, batched.error().kind);
        EXPECT_EQ(single.error().text, batched.error().text);
      }
    }
  }
}

// A git that logs its arguments, one run per line, before running the real one.
fs::path logging_git(ScratchDir& bin, const fs::path& log, std::string_view before_batch = "") {
  // The case arm matches only the long-lived cat-file child, so `before_batch` can delay that
  // child while the rev-parse runs answer normally. The exec replaces the shell, so the process
  // the caller started, with its pipes, becomes the real git.
  const auto fake = bin.write("git", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n"
                                                 "case \"$*\" in *--batch-command*) {} ;; esac\n"
                                                 "exec git \"$@\"\n",
                                                 log.native(), before_batch));
  // The script is started directly as a program, so it needs the execute permission.
  fs::permissions(fake, fs::perms::owner_all);
  return fake;
}

TEST_F(GitSnapshotTest, ABatchReaderResolvesEachRevisionOnceAndStartsOneChild) {
  ScratchDir bin;
  const fs::path log = bin.path() / "runs";
  SnapshotReader reader(root(), {.program = logging_git(bin, log).native()});
  // Twenty loads alternate between two blobs of one revision, so any work repeated per load would
  // add lines to the log.
  for (int i = 0; i < 20; ++i) {
    auto snap = reader.load(GitLocator{"HEAD", i % 2 ? "ledger/plan.md" : "ledger/big.md"}, 100);
    ASSERT_TRUE(snap) << snap.error().text;
  }
  std::ifstream in(log);
  std::vector<std::string> runs;
  // Drops everything up to the project root and the space after it: "-C <scratch>/sub rev-parse
  // --show-prefix" is kept as "rev-parse --show-prefix".
  for (std::string line; std::getline(in, line);) runs.push_back(line.substr(line.find("sub") + 4));
  // The order is part of the check: the revision is fixed to a commit before anything else runs,
  // and the child starts last.
  EXPECT_EQ(runs, (std::vector<std::string>{"rev-parse --verify --end-of-options HEAD^{commit}",
                                            "rev-parse --show-prefix", "cat-file --batch-command --buffer"}));
}

TEST_F(GitSnapshotTest, ReadingAheadGivesEveryDocumentFromOneChild) {
  // More documents than one group of questions holds.
  std::vector<SourceLocator> locations;
  // Each document has its own text, so an answer matched to the wrong question would show as wrong
  // bytes and not pass unnoticed.
  for (int i = 0; i < 300; ++i) {
    const std::string path = fmt::format("ledger/many/doc-{:03}.md", i);
    repo_.write("sub/" + path, fmt::format("document {}\n", i));
    locations.push_back(GitLocator{"HEAD", path});
  }
  git({"add", "."});
  git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "many"});
  ScratchDir bin;
  const fs::path log = bin.path() / "runs";
  SnapshotReader reader(root(), {.program = logging_git(bin, log).native()});
  reader.prefetch(locations, 100);
  for (int i = 0; i < 300; ++i) {
    auto snap = reader.load(locations[static_cast<size_t>(i)], 100);
    ASSERT_TRUE(snap) << snap.error().text;
    EXPECT_EQ(snap->bytes, fmt::format("document {}\n", i));
  }
  std::ifstream in(log);
  size_t runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  // A document that fell back to single runs would add lines here, so the count holds only if all
  // 300 came through the one child.
  EXPECT_EQ(runs, 3u);  // the revision, the prefix, one cat-file child
}

TEST_F(GitSnapshotTest, ABatchChildThatStopsAnsweringIsKilledWithinTheTimeout) {
  ScratchDir bin;
  const fs::path log = bin.path() / "runs";
  // Only the batch child sleeps. The revision and prefix runs before it answer, so the timeout is
  // met while waiting for the child.
  const auto fake = logging_git(bin, log, "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  SnapshotReader reader(root(), {.program = fake.native(), .timeout = std::chrono::milliseconds(2000)});
  auto snap = reader.load(GitLocator{"HEAD", "ledger/plan.md"}, 100);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, core::ErrorKind::SourceUnavailable);
  // The timeout is worded in the largest fitting unit: 2000 ms reads "2 s" here, while 200 ms
  // stays "200 ms" in the single-run test.
  EXPECT_EQ(snap.error().text, "Git: timed out after 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FileSnapshot, ReadsExactlyAndFingerprintsTheBytes) {
  ScratchDir project;
  // Three lines, the last without a terminator, so the slices below cover both a line that keeps
  // its newline and one that has none.
  const auto plan = project.write("ledger/plan.md", "a\nb\nc");
  auto snap = load_source_snapshot(FileLocator{plan}, project.path(), 100);
  ASSERT_TRUE(snap) << snap.error().text;
  EXPECT_EQ(snap->locator, "file://" + plan.native());
  EXPECT_EQ(snap->fingerprint, core::hash::sha256_fingerprint("a\nb\nc"));

  EXPECT_EQ(*section_text(*snap, 2, 3), "b\nc");
  EXPECT_EQ(*section_text(*snap, 3, 3), "c");
  EXPECT_EQ(*section_fingerprint(*snap, 1, 1), core::hash::sha256_fingerprint("a\n"));
  // In turn: a line number below the 1-based start, a range that runs backwards, and an end past
  // the third and last line.
  for (auto [first, last] : {std::pair{0, 1}, std::pair{2, 1}, std::pair{1, 4}})
    EXPECT_EQ(section_text(*snap, first, last).error().text, "section line range is outside the source");
  SourceSnapshot two_lines = *snap;
  two_lines.bytes = "a\n\n";
  two_lines.fingerprint = core::hash::sha256_fingerprint(two_lines.bytes);
  EXPECT_EQ(*section_text(two_lines, 2, 2), "\n");
  EXPECT_FALSE(section_text(two_lines, 3, 3));

  // The fingerprint is left stale on purpose of the case: without a review the screen is the plain
  // scan, which does not compare it, so the UTF-8 check is what refuses.
  SourceSnapshot bad = *snap;
  bad.bytes = "\xFF";
  EXPECT_EQ(screened_text(bad).error().text,
            "source must be UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

// A filled review of the file version that clears each of its findings.
core::content_review::SourceContentReview review_clearing_findings(const ScratchDir& project,
                                                                   const std::string& locator,
                                                                   const std::string& content) {
  // The locator goes into the scan, so it must be the same one the archive name is made from: a
  // file URL for the earlier form, a relative path for the portable one.
  auto assessment = core::content_review::scan_source_content(content, locator);
  EXPECT_TRUE(assessment) << assessment.error().text;
  core::content_review::SourceContentReview review{
      .project_root = project.path().native(), .reviewer = "alice", .reviewed_at = 1};
  // Without an assessment there is nothing to decide on; returning here keeps the failed result
  // from being dereferenced.
  if (!assessment) return review;
  review.assessment = *assessment;
  for (const auto& f : assessment->findings) review.decisions.push_back({f.id, "a documented example"});
  return review;
}

TEST(FileSnapshot, AnArchivedReviewLetsReviewedFindingsPass) {
  ScratchDir project;
  const std::string content = "notes\npassword=hunter2\n";
  const auto file = project.write("notes.md", content);
  auto refused = load_source_snapshot(FileLocator{file}, project.path(), 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::SensitiveSource);

  const std::string locator = "file://" + file.native();
  core::content_review::SourceContentReview review = review_clearing_findings(project, locator, content);
  const std::string name = review_archive::review_file_name(locator, content);
  EXPECT_EQ(name.size(), 137u);
  // The name is derived from locator and content, which is how a load finds the review for exactly
  // this version without any index.
  project.write(".kiv/content-reviews/" + name, review_archive::write_source_content_review(review));

  auto loaded = load_source_snapshot(FileLocator{file}, project.path(), 1000);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_TRUE(loaded->review);
  EXPECT_TRUE(screened_text(*loaded));

  // A tampered fingerprint no longer fits the review.
  SourceSnapshot forged = *loaded;
  // The bytes still fit the review; the altered fingerprint alone must be enough to refuse the
  // snapshot.
  forged.fingerprint = core::hash::sha256_fingerprint("other");
  EXPECT_EQ(screen_snapshot(forged).error().text, "reviewed snapshot fingerprint is inconsistent");

  // One byte changed: another archive name, so no review, and the finding is refused again.
  project.write("notes.md", "Notes\npassword=hunter2\n");
  auto edited = load_source_snapshot(FileLocator{file}, project.path(), 1000);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind, core::ErrorKind::SensitiveSource);

  // An archive that is not a review document.
  project.write("notes.md", content);
  // A broken archive under the right name fails the load. It is not treated as if no review
  // existed, which would report the finding instead.
  project.write(".kiv/content-reviews/" + name, "[]");
  EXPECT_EQ(load_source_snapshot(FileLocator{file}, project.path(), 1000).error().text,
            "invalid archived content review");
  // Well formed and correctly named, but made for another root: the name alone does not make a
  // review apply.
  review.project_root = "/elsewhere";
  project.write(".kiv/content-reviews/" + name, review_archive::write_source_content_review(review));
  EXPECT_EQ(load_source_snapshot(FileLocator{file}, project.path(), 1000).error().text,
            "review belongs to another project root");
}

// A pass looks archives up below a folder it opened once; an archive written
// while the pass runs, into an archive folder that did not exist when it
// began, is found by the next load (also when the caller hands over the
// file's URL), and a changed byte still loses it.
TEST(FileSnapshot, APassFindsAReviewArchivedWhileItRuns) {
  ScratchDir project;
  const std::string content = "notes\npassword=hunter2\n";
  const auto file = project.write("notes.md", content);
  // Creates .kiv without the archive folder, so the reader can open the parent on its first load
  // while content-reviews does not exist yet.
  project.write(".kiv/project.toml", "");
  SnapshotReader reader(project.path());
  auto refused = reader.load(FileLocator{file}, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::SensitiveSource);

  const std::string locator = "file://" + file.native();
  // The portable form names the file by its place below the root, "notes.md", and holds a fixed
  // marker for the root, so both the scan and the archive name use the relative path.
  core::content_review::SourceContentReview review = review_clearing_findings(project, "notes.md", content);
  review.project_root = core::content_review::kPortableProjectRoot;
  project.write(".kiv/content-reviews/" + review_archive::review_file_name("notes.md", content),
                review_archive::write_source_content_review(review));
  auto loaded = reader.load(FileLocator{file}, 1000);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(loaded->review);
  // The reader's lookup through its open folder must end in the same snapshot as a single load's.
  EXPECT_EQ(*loaded, *load_source_snapshot(FileLocator{file}, project.path(), 1000));
  // A caller holding the file's URL hands it over: the archive it names is the same one.
  auto given_url = reader.load(FileLocator{file}, 1000, locator);
  ASSERT_TRUE(given_url) << given_url.error().text;
  EXPECT_EQ(*given_url, *loaded);

  project.write("notes.md", "Notes\npassword=hunter2\n");
  auto edited = reader.load(FileLocator{file}, 1000);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind, core::ErrorKind::SensitiveSource);
}

// A file known by the identity it had when it was read: any write moves its
// change time, so only the very version read, with no review archived for
// it, is known unchanged without reading it again.
TEST(FileSnapshot, AFileIsKnownUnchangedOnlyByTheIdentityItWasReadAs) {
  ScratchDir project;
  const std::string content = "# Plan\nMake it.\n";
  const auto file = project.write("plan.md", content);
  const std::string url = "file://" + file.native();
  SnapshotReader reader(project.path());
  FileIdentity read_as;
  auto loaded = reader.load(FileLocator{file}, 100, std::nullopt, &read_as);
  ASSERT_TRUE(loaded) << loaded.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Taken after the load, yet equal to the identity from before the read: reading does not disturb
  // what the identity records.
  EXPECT_EQ(read_as, file_identity(st));
  EXPECT_EQ(read_as.size, content.size());
  EXPECT_TRUE(reader.file_unchanged(FileLocator{file}, 100, loaded->fingerprint, read_as));

  // Smaller than the file, the cap makes a read refuse it: so does this.
  EXPECT_FALSE(reader.file_unchanged(FileLocator{file}, 10, loaded->fingerprint, read_as));
  EXPECT_FALSE(reader.file_unchanged(FileLocator{file}, 100, "not a fingerprint", read_as));
  // Rewritten with the same size and its modification time put back: the change time still moved.
  project.write("plan.md", "# Plan\nMake IT.\n");
  // `st` still holds the times from before the rewrite. Size and modification time now match the
  // old version, and utimensat cannot set the change time, so that alone tells them apart.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(reader.file_unchanged(FileLocator{file}, 100, loaded->fingerprint, read_as));
  // Gone, or a link where the file was: the exact open refuses both.
  const auto now = reader.load(FileLocator{file}, 100, std::nullopt, &read_as);
  ASSERT_TRUE(now);
  // The load above took a fresh identity, so the refusals that follow come from the rename and the
  // link, not from the earlier rewrite.
  EXPECT_TRUE(reader.file_unchanged(FileLocator{file}, 100, now->fingerprint, read_as));
  std::filesystem::rename(file, project.path() / "moved.md");
  EXPECT_FALSE(reader.file_unchanged(FileLocator{file}, 100, now->fingerprint, read_as));
  std::filesystem::create_symlink(project.path() / "moved.md", file);
  EXPECT_FALSE(reader.file_unchanged(FileLocator{file}, 100, now->fingerprint, read_as));
  std::filesystem::remove(file);
  // Renaming may move the file's change time, so the identity is taken again by the next load
  // before it is relied on.
  std::filesystem::rename(project.path() / "moved.md", file);

  // A review archived for these bytes since would be applied by a load: the file must be read.
  auto again = reader.load(FileLocator{file}, 100, std::nullopt, &read_as);
  ASSERT_TRUE(again);
  EXPECT_TRUE(reader.file_unchanged(FileLocator{file}, 100, again->fingerprint, read_as));
  // "{}" is no valid review, but its presence under the matching name is enough: the answer must
  // be false so that a load gets to judge it.
  project.write(".kiv/content-reviews/" + review_archive::review_file_name("plan.md", "# Plan\nMake IT.\n"),
                "{}");
  EXPECT_FALSE(reader.file_unchanged(FileLocator{file}, 100, again->fingerprint, read_as));
  // So would one of the earlier form, named by a file URL, that a pass finds there.
  std::filesystem::remove_all(project.path() / ".kiv");
  project.write(".kiv/content-reviews/" + review_archive::review_file_name(url, "# Plan\nMake IT.\n"), "{}");
  // A reader lists the archive folder's names once, so a new one is needed to see the archive just
  // written.
  SnapshotReader next(project.path());
  EXPECT_FALSE(next.file_unchanged(FileLocator{file}, 100, again->fingerprint, read_as));
}

TEST(FileSnapshot, AnIdentityCountsOnceItsTimesHaveSettled) {
  // A fixed clock keeps the boundary exact. The product needs 64 bits, hence the typed first
  // factor.
  const int64_t now = int64_t{1'800'000'000} * 1'000'000'000;
  const FileIdentity old{.modified_ns = now - kSettledAfterNs, .changed_ns = now - kSettledAfterNs};
  // The limit is inclusive: times exactly kSettledAfterNs old count as settled, and one nanosecond
  // younger, as below, does not.
  EXPECT_TRUE(identity_settled(old, now));
  FileIdentity changed_lately = old;
  changed_lately.changed_ns = now - kSettledAfterNs + 1;
  EXPECT_FALSE(identity_settled(changed_lately, now));
  // A modification time set ahead of the clock settles no sooner.
  FileIdentity ahead = old;
  ahead.modified_ns = now + 1;
  EXPECT_FALSE(identity_settled(ahead, now));
}

}  // namespace
}  // namespace kiv::source::locator
