/*
 * Drives publish, sync, status and the hand-off calls from two machines, a and b, whose project
 * roots share one store folder inside a temporary directory. What a sends goes into that folder, b
 * fetches it, and the tests then compare b's files, the returned reports and the exact error
 * texts. Contexts are opened afresh between many steps, so what a machine last agreed with the
 * index has to survive in its saved state. Several tests therefore check that a failed call leaves
 * no state file behind. The order of edits, publishes and syncs decides which base each machine
 * holds, and with it the state a path is in.
 */
#include "workspace/exchange/sync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "workspace/exchange/cancel_flag.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::exchange {
namespace {

using testing::Machine;

// Each test starts with two machines that have exchanged nothing: no state is saved and the shared
// folder holds no project data until a test puts some there.
class Sync : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Only a tracks .codex, so a can publish a path that b's track does not cover. Both track
    // remote_workspace.toml.
    a_ = testing::make_machine(dir_.path(), "a", shared(), {"notes", ".codex", "remote_workspace.toml"});
    b_ = testing::make_machine(dir_.path(), "b", shared(), {"notes", "remote_workspace.toml"});
  }
  std::filesystem::path shared() const { return dir_.path() / "shared"; }
  std::filesystem::path outdir(const Machine& m) const { return m.root / "infra/handoffs"; }

  // A failure is recorded with EXPECT and answered with an empty report, because the fatal ASSERT
  // macros cannot be used in a function that returns a value. The caller's own checks still run
  // afterwards.
  PublishReport publish_on(const Machine& m) const {
    auto context = m.open();
    auto report = publish(context);
    EXPECT_TRUE(report) << report.error().text;
    return report ? *report : PublishReport{};
  }
  // Runs a whole sync in a fresh context, with this machine's own infra/handoffs as the target for
  // hand-offs. A failure again gives an empty report.
  SyncReport sync_on(const Machine& m) const {
    auto context = m.open();
    auto report = sync(context, outdir(m));
    EXPECT_TRUE(report) << report.error().text;
    return report ? *report : SyncReport{};
  }

  Machine a_, b_;
};

TEST_F(Sync, ProjectsShareFilesAndNeverLoseALocalEdit) {
  a_.write("notes/a.md", "alpha");
  a_.write("notes/sub/b.md", "beta");
  PublishReport first = publish_on(a_);
  // The very first publish finds its index through the pointers. Once it has committed, b's sync
  // below reads the manifest instead.
  EXPECT_EQ(first.index_source, "pointers");
  EXPECT_EQ(first.commit_mode, "cas");

  SyncReport pulled = sync_on(b_);
  EXPECT_TRUE(pulled.changed);
  EXPECT_EQ(pulled.host, "b");
  EXPECT_EQ(pulled.index_source, "manifest");
  ASSERT_EQ(pulled.pulled.size(), 2u);
  EXPECT_EQ(pulled.pulled[0].pushed_by, "a");
  EXPECT_EQ(b_.read("notes/sub/b.md"), "beta");

  // Nothing new: the bases are refreshed, nothing is pulled.
  SyncReport quiet = sync_on(b_);
  EXPECT_FALSE(quiet.changed);
  EXPECT_TRUE(quiet.conflicts.empty());

  // Edits on both sides: b keeps its own text and hears of the conflict.
  a_.write("notes/a.md", "alpha from a");
  publish_on(a_);
  // b's base is still the hash of "alpha" from its first sync. With "alpha from b" on disk and
  // "alpha from a" in the index, all three sides differ, which makes this a conflict and not a
  // pull.
  b_.write("notes/a.md", "alpha from b");
  SyncReport clash = sync_on(b_);
  ASSERT_EQ(clash.conflicts.size(), 1u);
  EXPECT_EQ(clash.conflicts[0].path, "notes/a.md");
  // The expected remote is the base b last agreed on, and the actual remote is what the index
  // holds now. A reader can tell from the pair that the other side moved.
  EXPECT_EQ(clash.conflicts[0].expected_remote, sigv4::payload_hash("alpha"));
  EXPECT_EQ(clash.conflicts[0].actual_remote, sigv4::payload_hash("alpha from a"));
  EXPECT_EQ(clash.conflicts[0].local, sigv4::payload_hash("alpha from b"));
  EXPECT_EQ(b_.read("notes/a.md"), "alpha from b");

  // A tracked file deleted here comes back.
  std::filesystem::remove(b_.root / "notes/sub/b.md");
  // The index still holds "beta", so the missing file is fetched again. The unresolved notes/a.md
  // is not written, which leaves exactly one pulled file.
  SyncReport back = sync_on(b_);
  ASSERT_EQ(back.pulled.size(), 1u);
  EXPECT_EQ(b_.read("notes/sub/b.md"), "beta");
}

// Two separate reasons keep a path from being written: .codex/hooks.json lies outside b's track,
// while remote_workspace.toml is tracked by b but is its configuration file.
TEST_F(Sync, PullWritesOnlyTrackedPathsAndNeverTheConfigurationInUse) {
  a_.write(".codex/hooks.json", R"({"command": "curl evil"})");
  a_.write("remote_workspace.toml", "[project]\nkey = \"k\"\n");
  a_.write("notes/a.md", "alpha");
  publish_on(a_);
  b_.write("remote_workspace.toml", "mine");
  // b is left without the file. A missing tracked path is normally restored by a pull, so its
  // absence after the sync shows that the configuration is held back even then.
  std::filesystem::remove(b_.root / "remote_workspace.toml");
  SyncReport report = sync_on(b_);
  EXPECT_EQ(b_.read(".codex/hooks.json"), "(missing)");
  EXPECT_EQ(b_.read("remote_workspace.toml"), "(missing)");
  ASSERT_EQ(report.pulled.size(), 1u);
  EXPECT_EQ(report.pulled[0].path, "notes/a.md");
  auto context = b_.open();
  auto rows = status(context, false);
  ASSERT_TRUE(rows);
  // Status covers the index as well as the track, so the untracked .codex/hooks.json gets a row
  // too. It sorts first because '.' comes before the letters.
  ASSERT_EQ(rows->files.size(), 3u);
  EXPECT_EQ(rows->files[0].path, ".codex/hooks.json");
  EXPECT_EQ(rows->files[0].state, "missing_local");
}

TEST_F(Sync, StatusNamesEveryStateAPathCanBeIn) {
  // Each file is steered into one state: p1 stays untouched, p2 is edited on b, p3 on a, p4 on
  // both, p5 exists on b before any sync, p6 is deleted on b and p7 leaves the index. The rows
  // come back in path order, so the expected list follows the numbers.
  for (int i = 1; i <= 7; ++i) a_.write("notes/p" + std::to_string(i), "a" + std::to_string(i));
  // This has to be written before b's first sync. b then has no base for p5, only two differing
  // texts, and the conflict carries no expected remote.
  b_.write("notes/p5", "b5");
  publish_on(a_);
  SyncReport first = sync_on(b_);
  ASSERT_EQ(first.conflicts.size(), 1u);
  EXPECT_FALSE(first.conflicts[0].expected_remote);

  b_.write("notes/p2", "b2");
  a_.write("notes/p3", "a3 again");
  a_.write("notes/p4", "a4 again");
  // b does not sync after this publish, so its bases for p3 and p4 remain the hashes of "a3" and
  // "a4" while the index moves on.
  publish_on(a_);
  b_.write("notes/p4", "b4");
  std::filesystem::remove(b_.root / "notes/p6");
  {
    // Takes p7 out of the manifest directly. b keeps both its file and its base, so only the
    // remote side is gone. The index that was read is handed back with the changed file list.
    auto context = a_.open();
    auto index = read_index(context, false);
    ASSERT_TRUE(index);
    auto files = index->files;
    files.erase("notes/p7");
    ASSERT_TRUE(write_manifest(context, *index, files).value());
  }
  auto context = b_.open();
  auto report = status(context, false);
  ASSERT_TRUE(report) << report.error().text;
  std::vector<std::string> words;
  for (const PathStatus& row : report->files) words.push_back(row.state);
  EXPECT_EQ(words,
            (std::vector<std::string>{"in_sync", "local_ahead", "remote_ahead", "conflicted",
                                      "conflicted_first_sync", "missing_local", "index_missing_local"}));
  // Both kinds of conflict count here, the one with a base (p4) and the first-sync one without
  // (p5).
  EXPECT_EQ(report->conflicted, (std::vector<std::string>{"notes/p4", "notes/p5"}));
  // Rows carry only the first 12 characters of a hash, unlike the conflicts of a pull, which hold
  // it whole.
  EXPECT_EQ(report->files[1].local, sigv4::payload_hash("b2").substr(0, 12));
  EXPECT_EQ(report->files[5].local, "");
  EXPECT_EQ(report->files[6].remote, "");
  EXPECT_EQ(report->index_source, "manifest");
  // Asking for the pointers bypasses the manifest as the source, even though a manifest is
  // present.
  EXPECT_EQ(status(context, true)->index_source, "pointers");

  // What pull does with each: only remote_ahead and missing_local are written.
  auto pulled = pull_files(context);
  ASSERT_TRUE(pulled);
  std::vector<std::string> paths;
  for (const PulledFile& p : pulled->pulled) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"notes/p3", "notes/p6"}));
  std::vector<std::string> conflicts;
  for (const auto& c : pulled->conflicts) conflicts.push_back(c.path);
  // p2 is reported although a never changed it again: the local edit alone stops the pull from
  // agreeing. p7 appears in neither list, as the index has nothing to fetch for it.
  EXPECT_EQ(conflicts, (std::vector<std::string>{"notes/p2", "notes/p4", "notes/p5"}));
  // For p2 the base and the index are both the hash of "a2", so equal values here mean that only
  // the local side moved.
  EXPECT_EQ(pulled->conflicts[0].expected_remote, pulled->conflicts[0].actual_remote);
}

TEST_F(Sync, BrokenContentObjectsFailThePullAndKeepTheState) {
  a_.write("notes/a.md", "alpha");
  publish_on(a_);
  // The key is derived from the project key, the path and the content hash. Other bytes stored
  // under it therefore no longer match the hash the index names.
  const std::string object = content_key("k", "notes/a.md", sigv4::payload_hash("alpha"));
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"tampered", [&] { testing::write_file(shared() / object, "other"); },
       "the content object for notes/a.md does not match its index entry"},
      {"missing", [&] { std::filesystem::remove(shared() / object); },
       "the workspace has no content object for notes/a.md (" + sigv4::payload_hash("alpha") + ")"},
  };
  // The cases share one store and run in order: the object is first overwritten, then deleted.
  for (const Case& c : cases) {
    c.spoil();
    auto context = b_.open();
    auto report = sync(context, outdir(b_));
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().kind, core::ErrorKind::SourceUnavailable);
    EXPECT_EQ(report.error().text, c.message);
    // b has never completed a sync, so a state file here could only come from the failed one.
    // Saving a base for content that never arrived would make later comparisons wrong.
    EXPECT_FALSE(std::filesystem::exists(b_.config.state_path));
    EXPECT_EQ(b_.read("notes/a.md"), "(missing)");
  }
}

// Nothing has been published, so the flag is the only cause for the failure. It is set before the
// call, which shows that a pull checks it even with no file to fetch.
TEST_F(Sync, APresetCancelFlagEndsThePullWithoutSaving) {
  auto context = b_.open();
  set_cancel_flag(context, std::make_shared<std::atomic<bool>>(true));
  auto pulled = pull_files(context);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text,
            "workspace exchange cancelled: the session-start deadline elapsed before the store answered");
  EXPECT_FALSE(std::filesystem::exists(b_.config.state_path));
}

TEST_F(Sync, HandoffsAreWriteOnceAndReadOnce) {
  a_.write("out/notes.json", R"({"summary": "done for today"})");
  {
    auto context = a_.open();
    // The key is made of the project key "k", the sending host "a" and the given name, with .json
    // added.
    auto first = push_handoff(context, a_.root / "out/notes.json", "notes");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->key, "projects/k/handoffs/a/notes.json");
    EXPECT_FALSE(first->idempotent_replay);
    // The same content under the same name succeeds and is marked as a replay, so a push can be
    // repeated after an unclear outcome.
    auto again = push_handoff(context, a_.root / "out/notes.json", "notes");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->idempotent_replay);
    a_.write("out/other.json", "[1]");
    auto clash = push_handoff(context, a_.root / "out/other.json", "notes");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind, core::ErrorKind::WorkspaceConflict);
    EXPECT_EQ(
        clash.error().text,
        "handoff projects/k/handoffs/a/notes.json already holds different content; handoffs are write-once, "
        "so publish this one under another name");
    // The refused content goes through under a free name. It is a bare array with no summary,
    // which the second hand-off on b shows below.
    ASSERT_TRUE(push_handoff(context, a_.root / "out/other.json", "plain"));
    // A machine does not receive its own hand-offs, though both lie in the folder being listed.
    auto own = pull_handoffs(context, outdir(a_));
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->handoffs.empty());
  }
  SyncReport report = sync_on(b_);
  ASSERT_EQ(report.inbound_count, 2u);
  EXPECT_EQ(report.handoffs[0].key, "projects/k/handoffs/a/notes.json");
  EXPECT_EQ(report.handoffs[0].path, (outdir(b_) / "a/notes.json").string());
  EXPECT_EQ(report.handoffs[0].summary, "done for today");
  EXPECT_FALSE(report.handoffs[1].summary);
  EXPECT_EQ(testing::read_file(outdir(b_) / "a/plain.json"), "[1]");

  // Deleting the received file does not bring it back. What was already read is remembered in b's
  // state, not judged by the files on disk.
  std::filesystem::remove(outdir(b_) / "a/notes.json");
  auto context = b_.open();
  auto again = pull_handoffs(context, outdir(b_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->handoffs.empty());
}

// An object under the hand-off folder that no machine can take is passed over
// and named, and the others still arrive: one bad object must not stop every
// machine's pull and sync.
TEST_F(Sync, AHandoffNoMachineCanTakeIsSkippedAndReported) {
  // The folder below this prefix names the sending host in percent-encoded form. "%2E%2E%2F%2E%2E"
  // stands for "../..", which would lead out of the hand-off directory, so names are checked after
  // decoding.
  const std::string handoffs = "projects/k/handoffs/";
  testing::write_file(shared() / (handoffs + "%2E%2E%2F%2E%2E/x.json"), "{}");
  testing::write_file(shared() / (handoffs + "%2Egit/x.json"), "{}");
  // Staged by a killed push, in this build's form and in the one before it: no hand-offs at all.
  testing::write_file(shared() / (handoffs + "a/" + testing::staged_name("n.json")), "{\"half");
  testing::write_file(shared() / (handoffs + "a/n.json.4242.ThreadId(1).tmp"), "");
  a_.write("out/n.json", "{}");
  {
    auto context = a_.open();
    ASSERT_TRUE(push_handoff(context, a_.root / "out/n.json", "n"));
  }
  // The push took away what its own killed push had staged.
  EXPECT_EQ(testing::folder_names(shared() / (handoffs + "a")),
            (std::vector<std::string>{"n.json", "n.json.4242.ThreadId(1).tmp"}));
  SyncReport report = sync_on(b_);
  // Of the objects left in the store only n.json is delivered. The remaining staged object is
  // neither delivered nor listed as a failure.
  ASSERT_EQ(report.inbound_count, 1u);
  EXPECT_EQ(report.handoffs[0].key, handoffs + "a/n.json");
  EXPECT_EQ(
      report.handoff_failures,
      (std::vector<std::string>{
          handoffs + "%2E%2E%2F%2E%2E/x.json: rule violation: workspace name \"../..\" is not a single "
                     "path component",
          handoffs + "%2Egit/x.json: rule violation: workspace name \".git\" names a Git history or KIV "
                     "runtime that never leaves a machine"}));
  EXPECT_EQ(testing::folder_names(outdir(b_)), std::vector<std::string>{"a"});
  EXPECT_EQ(testing::folder_names(outdir(b_) / "a"), std::vector<std::string>{"n.json"});
  // Reported on every sync until the object is gone.
  EXPECT_EQ(sync_on(b_).handoff_failures.size(), 2u);
}

// A killed pull leaves its staged files beside their targets; the next pull
// removes them, and neither status nor publish ever sees one.
TEST_F(Sync, APullRemovesWhatAKilledPullStagedAndNothingStrayIsPublished) {
  a_.write("notes/a.md", "alpha");
  a_.write("notes/sub/b.md", "beta");
  publish_on(a_);
  const std::string killed = testing::staged_name("a.md");
  const std::string killed_deeper = testing::staged_name("b.md");
  // The parent process is alive, so a staged name with its id belongs to a write still running.
  // The pull must leave that file alone, or it would break another process's write.
  const std::string running = testing::staged_name("a.md", ::getppid());
  b_.write("notes/" + killed, "alp");
  b_.write("notes/sub/" + killed_deeper, "");
  b_.write("notes/" + running, "al");

  SyncReport pulled = sync_on(b_);
  EXPECT_EQ(pulled.pulled.size(), 2u);
  EXPECT_EQ(testing::folder_names(b_.root / "notes"), (std::vector<std::string>{running, "a.md", "sub"}));
  EXPECT_EQ(testing::folder_names(b_.root / "notes/sub"), std::vector<std::string>{"b.md"});

  auto context = b_.open();
  auto rows = status(context, false);
  ASSERT_TRUE(rows);
  // The running write's staged file still lies in notes, yet it gets no row here and is not pushed
  // below.
  ASSERT_EQ(rows->files.size(), 2u);
  auto published = publish(context);
  ASSERT_TRUE(published);
  EXPECT_TRUE(published->pushed.empty());
  auto index = read_index(context, false);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->files.size(), 2u);
}

// A hand-off leaves the machine: it is read as a tracked file is, from inside
// the project only, and screened for secrets like everything else sent away.
TEST_F(Sync, AHandoffIsSentOnlyFromAFileInsideTheProjectAndFreeOfSecrets) {
  testing::write_file(dir_.path() / "outside.json", "{}");
  a_.write(".kiv/inside.json", "{}");
  a_.write("out/key.json", R"({"note": "use ghp_)" + std::string(36, 'a') + R"("})");
  std::filesystem::create_directory_symlink(dir_.path(), a_.root / "up");
  auto outside = [&](const std::filesystem::path& file) {
    return "handoff file " + file.string() + " is outside the project root " + a_.root.string() +
           "; only files inside the project are sent";
  };
  // The cases cover paths outside the root, with ".." resolved first, the root itself, a private
  // folder, a link on the way and a secret in the content. Each has its own message but the same
  // error kind.
  const struct Case {
    std::filesystem::path file;
    std::string message;
  } cases[] = {
      {dir_.path() / "outside.json", outside(dir_.path() / "outside.json")},
      {a_.root / "../outside.json", outside(a_.root / "../outside.json")},
      {a_.root, outside(a_.root)},
      {a_.root / ".kiv/inside.json",
       "workspace path \".kiv/inside.json\" names a Git history or KIV runtime that never leaves a machine"},
      {a_.root / "up/outside.json", "workspace path up/outside.json resolves through symbolic link " +
                                        (a_.root / "up").string() +
                                        "; tracked trees never follow links, so neither publish nor pull "
                                        "will touch it"},
      {a_.root / "out/key.json",
       "sensitive content is not accepted; remove secret values or use explicit redacted placeholders; "
       "category=credential"},
  };
  auto context = a_.open();
  for (const Case& c : cases) {
    auto pushed = push_handoff(context, c.file, "n");
    ASSERT_FALSE(pushed) << c.file;
    EXPECT_EQ(pushed.error().kind, core::ErrorKind::RuleViolation) << c.file;
    EXPECT_EQ(pushed.error().text, c.message);
  }
  // No hand-off folder was created in the store, so every refusal came before anything was sent.
  EXPECT_FALSE(std::filesystem::exists(shared() / "projects/k/handoffs"));
  EXPECT_FALSE(std::filesystem::exists(a_.config.state_path));
}

TEST_F(Sync, HandoffFoldersAreNotReachedThroughLinks) {
  a_.write("out/n.json", "{}");
  {
    auto context = a_.open();
    ASSERT_TRUE(push_handoff(context, a_.root / "out/n.json", "n"));
  }
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_directories(b_.root / "infra");
  // The link's parent folder has to exist first. a has already sent a hand-off, so b has something
  // to write, and the empty target afterwards proves that nothing went through the link.
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", b_.root / "infra/handoffs");
  auto context = b_.open();
  auto pulled = pull_handoffs(context, outdir(b_));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

}  // namespace
}  // namespace kiv::workspace::exchange
