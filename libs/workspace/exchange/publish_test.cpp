/*
 * Runs publish, its dry run and its repair form against a store that is a plain folder shared by
 * up to three machines. A test writes files into a machine's tree, opens a context, publishes,
 * then compares the report, the index read back from the store and the bases kept in the context's
 * state. Races come from a store hook that lets the peer commit ahead of the manifest write;
 * crashes come from putting old files back or from killing a forked child. Where a test needs the
 * state as it stands on disk it opens a new context, so scopes and their order matter.
 */
#include "workspace/exchange/publish.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/codec/record.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/exchange/cancel_flag.hpp"
#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::exchange {
namespace {

using testing::Machine;

class Publish : public testing::TempFolderTest {
 protected:
  // The base class goes first, since all the machines' paths are built under dir_. The short name
  // given to a machine is the one that turns up as pushed_by in the index.
  void SetUp() override {
    TempFolderTest::SetUp();
    a_ = testing::make_machine(dir_.path(), "a", shared());
    b_ = testing::make_machine(dir_.path(), "b", shared());
    peer_ = testing::make_machine(dir_.path(), "peer", shared());
  }
  // The machines, the hooked store and the forked children must all get this one folder, or they
  // would not see each other's commits.
  std::filesystem::path shared() const { return dir_.path() / "shared"; }

  // A commit of `path` with `bytes` by the peer machine, straight into the index.
  void peer_commits(const std::string& path, std::string_view bytes) const {
    // Content is stored before the manifest names it, so no reader of the new index is sent to an
    // object that is not there yet. No pointer is written, so the commit shows in the manifest
    // alone. The fatal asserts leave just this helper, not the test that called it.
    auto context = peer_.open();
    auto index = read_index(context, false);
    ASSERT_TRUE(index);
    // Starts from a copy of the entries just read, because write_manifest replaces the whole map;
    // entries left out here would drop out of the index.
    auto files = index->files;
    std::string sha = sigv4::payload_hash(bytes);
    ASSERT_TRUE(put_content_object(context, path, bytes, sha));
    files[path] = ManifestEntry{sha, bytes.size(), "peer", 1};
    // write_manifest answers false when it loses a race, so the value is asserted as well: the
    // peer must really have committed.
    ASSERT_TRUE(write_manifest(context, *index, files).value());
  }

  // "k" has to match the project key of the machines, or the hook would wait for a key that no
  // publish writes.
  std::unique_ptr<testing::HookedStore> hooked(std::function<void()> before_manifest_put) const {
    return std::make_unique<testing::HookedStore>(shared(), manifest_key("k"),
                                                  std::move(before_manifest_put));
  }

  // Every file of the store folder a write staged and never moved into place.
  std::vector<std::string> staged_objects() const {
    std::vector<std::string> found;
    // Directory order is unspecified, so callers compare the result with an empty list only; the
    // relative paths serve to name the leftovers when that fails.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shared()))
      if (entry.is_regular_file() && backend::is_staged_name(entry.path().filename().native()))
        found.push_back(entry.path().lexically_relative(shared()).string());
    return found;
  }

  // peer_ commits while a publish by a_ is still running, which is why it is a machine of its own
  // and not a second context on a_.
  Machine a_, b_, peer_;
};

// The store starts without a manifest, so the first run reads an empty index from the pointers and
// creates revision 1. The second run finds every digest already in the index and must commit
// nothing.
TEST_F(Publish, FirstPublishCreatesRevisionOneAndASecondChangesNothing) {
  a_.write("notes/a.md", "alpha");
  a_.write("notes/b.md", "beta");
  {
    auto context = a_.open();
    auto report = publish(context);
    ASSERT_TRUE(report) << report.error().text;
    ASSERT_EQ(report->pushed.size(), 2u);
    EXPECT_TRUE(report->pushed[0].content_uploaded);
    EXPECT_EQ(report->pushed[0].path, "notes/a.md");
    EXPECT_EQ(report->pushed[0].size, 5u);
    // Names where the index was read from before the commit, so the run that creates the manifest
    // still says "pointers".
    EXPECT_EQ(report->index_source, "pointers");
    EXPECT_EQ(report->commit_mode, "cas");
    EXPECT_FALSE(report->dry_run);
    auto index = read_index(context, false);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->revision, 1u);
    EXPECT_EQ(index->files.at("notes/b.md").pushed_by, "a");
    // No drift means that publish wrote a matching pointer for both files, besides the manifest.
    EXPECT_EQ(verify_index(context)->drift_count, 0u);
    EXPECT_EQ(context.state.files.at("notes/a.md").base_sha, sigv4::payload_hash("alpha"));
  }
  // Without its state file the machine has no recorded bases. Local digests that equal the index
  // entries still count as unchanged, not as conflicts, and the state is written anew.
  std::filesystem::remove(a_.config.state_path);
  auto context = a_.open();
  auto again = publish(context);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->pushed.empty());
  EXPECT_EQ(again->unchanged, (std::vector<std::string>{"notes/a.md", "notes/b.md"}));
  EXPECT_EQ(again->index_source, "manifest");
  // Each manifest write raises the revision by one, so a revision still at 1 shows that the second
  // run committed nothing.
  EXPECT_EQ(read_index(context, false)->revision, 1u);
  EXPECT_TRUE(std::filesystem::exists(a_.config.state_path));
}

TEST_F(Publish, WithoutAManifestEvenAnEmptyPublishWritesTheFirstOne) {
  auto context = a_.open();
  // Repair has nothing to re-register and leaves the store without a manifest; the revision stays
  // empty because the index is then read from the pointers. A plain publish commits even with no
  // files.
  auto repair = reregister_dropped_entries(context);
  ASSERT_TRUE(repair);
  EXPECT_FALSE(read_index(context, false)->revision);
  ASSERT_TRUE(publish(context));
  EXPECT_EQ(read_index(context, false)->revision, 1u);
}

TEST_F(Publish, NeverPushesOverAnotherMachinesContent) {
  a_.write("notes/a.md", "from a");
  a_.write("notes/b.md", "shared");
  {
    auto context = a_.open();
    ASSERT_TRUE(publish(context));
  }
  // b never synced: its own notes/a.md conflicts with a null base.
  b_.write("notes/a.md", "from b");
  auto context = b_.open();
  auto report = publish(context);
  ASSERT_TRUE(report);
  // b has no base for this path, hence the empty expected_remote. Different content already in the
  // index is enough for a conflict, and nothing of b's may be pushed.
  ASSERT_EQ(report->conflicts.size(), 1u);
  EXPECT_EQ(report->conflicts[0].path, "notes/a.md");
  EXPECT_FALSE(report->conflicts[0].expected_remote);
  EXPECT_EQ(report->conflicts[0].actual_remote, sigv4::payload_hash("from a"));
  EXPECT_EQ(report->conflicts[0].local, sigv4::payload_hash("from b"));
  EXPECT_TRUE(report->pushed.empty());

  // Unchanged here (L = B) but moved on in the index: a conflict; sync brings it in.
  context.state.files["notes/b.md"] = {sigv4::payload_hash("old"), 1};
  b_.write("notes/b.md", "old");
  auto stale = publish(context);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->conflicts.size(), 2u);
  EXPECT_EQ(stale->conflicts[1].expected_remote, sigv4::payload_hash("old"));
}

TEST_F(Publish, DryRunWritesNothing) {
  a_.write("notes/a.md", "alpha");
  auto context = a_.open();
  auto report = publish_dry_run(context);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->dry_run);
  ASSERT_EQ(report->pushed.size(), 1u);
  // In a dry run this flag is a forecast: the content object is missing, so a real publish would
  // have to upload it.
  EXPECT_TRUE(report->pushed[0].content_uploaded);
  EXPECT_FALSE(std::filesystem::exists(a_.config.state_path));
  EXPECT_TRUE(std::filesystem::is_empty(shared()));
  // With the content object put in place by hand, the dry run and the real publish both find it
  // and upload nothing. The file still counts as pushed, because the index does not name it yet.
  ASSERT_TRUE(put_content_object(context, "notes/a.md", "alpha", sigv4::payload_hash("alpha")));
  EXPECT_FALSE(publish_dry_run(context)->pushed[0].content_uploaded);
  auto real = publish(context);
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->pushed[0].content_uploaded);
}

// Each case publishes an edit while the peer gets in ahead of the manifest write a set number of
// times. What the peer wrote, and how often, decides whether the file ends as pushed, unchanged,
// contended or in conflict.
TEST_F(Publish, LostCommitsRetryConflictOrEndContended) {
  enum class Want { Pushed, Unchanged, Contended, Conflict };
  struct Case {
    std::string name;
    // How many manifest writes of one publish the peer gets ahead of. After one loss the run can
    // still commit; three losses in a row end it as contended.
    int peer_wins;
    bool same_path;
    std::string peer_bytes;  // empty: the content this machine publishes
    Want want;
  } cases[] = {
      {"a peer commits another path once", 1, false, "x", Want::Pushed},
      {"a peer commits the same content", 1, true, "", Want::Unchanged},
      {"a peer wins three times", 3, false, "y", Want::Contended},
      {"a peer commits other content", 1, true, "peer text", Want::Conflict},
  };
  // Gives each case a path of its own, from notes/0.md to notes/3.md, so an earlier case leaves no
  // base or entry for a later one.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "notes/" + std::to_string(n++) + ".md";
    a_.write(path, "first");
    {
      // Publishing "first" records a base, so the edit that follows is a change to a shared file
      // and not a new file.
      auto context = a_.open();
      ASSERT_TRUE(publish(context));
    }
    const std::string mine = "second " + path;
    a_.write(path, mine);
    int left = c.peer_wins;
    int peer_round = 0;
    // Held by pointer so that the case can end this context before it opens another on the same
    // machine; the reference taken from it must not be used after the reset.
    auto context_owner = std::make_unique<state::ExchangeContext>(a_.open_with(hooked([&] {
      if (left-- <= 0) return;
      // Each round takes a new name, such as other/notes/2.md0, then other/notes/2.md1, so the
      // manifest changes every time while the published file's own entry does not.
      std::string peer_path = c.same_path ? path : "other/" + path + std::to_string(peer_round++);
      peer_commits(peer_path, c.peer_bytes.empty() ? mine : c.peer_bytes);
    })));
    state::ExchangeContext& context = *context_owner;
    // Copied before publish runs, because publish moves the base forward when the file is settled.
    const std::string base = context.state.files.at(path).base_sha;
    auto report = publish(context);
    ASSERT_TRUE(report) << c.name << ": " << report.error().text;
    auto pushed = [&] {
      for (const PushedFile& p : report->pushed)
        if (p.path == path) return true;
      return false;
    };
    switch (c.want) {
      case Want::Pushed:
        EXPECT_TRUE(pushed()) << c.name;
        EXPECT_TRUE(report->conflicts.empty()) << c.name;
        EXPECT_EQ(context.state.files.at(path).base_sha, sigv4::payload_hash(mine));
        break;
      case Want::Unchanged:
        EXPECT_FALSE(pushed()) << c.name;
        EXPECT_TRUE(report->conflicts.empty()) << c.name;
        EXPECT_NE(std::find(report->unchanged.begin(), report->unchanged.end(), path),
                  report->unchanged.end());
        // The base moves forward although this machine pushed nothing: its content is the shared
        // content now.
        EXPECT_EQ(context.state.files.at(path).base_sha, sigv4::payload_hash(mine));
        break;
      case Want::Contended:
        EXPECT_FALSE(pushed()) << c.name;
        EXPECT_EQ(report->contended, std::vector<std::string>{path});
        // The base stays at the digest of "first", because this edit never reached the index.
        EXPECT_EQ(context.state.files.at(path).base_sha, base);
        break;
      case Want::Conflict:
        EXPECT_FALSE(pushed()) << c.name;
        ASSERT_EQ(report->conflicts.size(), 1u) << c.name;
        // The three sides of the conflict: the base this machine last shared, what the peer
        // committed, and the local edit.
        EXPECT_EQ(report->conflicts[0].expected_remote, base);
        EXPECT_EQ(report->conflicts[0].actual_remote, sigv4::payload_hash("peer text"));
        EXPECT_EQ(report->conflicts[0].local, sigv4::payload_hash(mine));
        break;
    }
    // Leave the tree settled for the next case.
    context_owner.reset();
    // After a conflict the file takes the peer's text, so that it equals the index. The contended
    // edit can commit now, since this context has no hook.
    a_.write(path, c.want == Want::Conflict ? "peer text" : mine);
    auto settled = a_.open();
    ASSERT_TRUE(publish(settled));
  }
}

// Dropped means that the state holds a base for a path the index no longer names. A file with no
// base is merely new, and repair leaves it alone.
TEST_F(Publish, RepairReregistersOnlyWhatDroppedOutOfTheIndex) {
  a_.write("notes/a.md", "alpha");
  {
    auto context = a_.open();
    ASSERT_TRUE(publish(context));
    auto index = read_index(context, false);
    // Rewrites the manifest with no files and deletes the pointer. The content object and the
    // machine's recorded base stay, which is the situation repair looks for.
    ASSERT_TRUE(write_manifest(context, *index, {}).value());
    // delete_pointer puts a warning in its value when the store refuses, so an empty value means
    // that the pointer was deleted.
    ASSERT_FALSE(delete_pointer(context, "notes/a.md").value());
  }
  a_.write("notes/new.md", "new");
  auto context = a_.open();
  auto report = reregister_dropped_entries(context);
  ASSERT_TRUE(report) << report.error().text;
  ASSERT_EQ(report->pushed.size(), 1u);
  EXPECT_EQ(report->pushed[0].path, "notes/a.md");
  EXPECT_EQ(report->republished_after_index_drop, std::vector<std::string>{"notes/a.md"});
  EXPECT_FALSE(read_index(context, false)->files.contains("notes/new.md"));
}

// A publish killed after its commit leaves the pointers and the state behind
// the manifest; the next publish finds the files unchanged and writes again
// exactly the pointers that are out of step.
TEST_F(Publish, ARepublishRewritesThePointersAKilledPublishLeftStale) {
  for (const char* name : {"a", "b", "c"}) a_.write(std::string("notes/") + name + ".md", name);
  {
    auto context = a_.open();
    ASSERT_TRUE(publish(context));
  }
  const std::filesystem::path files = shared() / "projects/k/files";
  // Taken between the two publishes: the state and b's pointer at their first version, put back
  // later to undo part of the second.
  const std::string state_before = testing::read_file(a_.config.state_path);
  const std::string b_pointer_before = testing::read_file(files / "notes%2Fb.md/current.json");
  for (const char* name : {"a", "b", "c"})
    a_.write(std::string("notes/") + name + ".md", name + std::string("2"));
  {
    auto context = a_.open();
    ASSERT_TRUE(publish(context));
    // As the kill left it: b's pointer not yet rewritten, c's only staged, the state not saved.
    testing::write_file(files / "notes%2Fb.md/current.json", b_pointer_before);
    ASSERT_TRUE(std::filesystem::remove(files / "notes%2Fc.md/current.json"));
    testing::write_file(files / "notes%2Fc.md" / testing::staged_name("current.json"), "{\"sha");
    testing::write_file(a_.config.state_path, state_before);
    // Two, since b's pointer holds the old digest and c has none; a's pointer is in step with the
    // manifest.
    ASSERT_EQ(verify_index(context)->drift_count, 2u);
  }
  auto context = a_.open();
  auto report = publish(context);
  ASSERT_TRUE(report) << report.error().text;
  // The restored state has the old bases, but the local files equal the index, so nothing is
  // pushed and no conflict arises.
  EXPECT_TRUE(report->pushed.empty());
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_EQ(report->repaired_pointers, (std::vector<std::string>{"notes/b.md", "notes/c.md"}));
  EXPECT_EQ(verify_index(context)->drift_count, 0u);
  // The half-written staged file of c has to be gone too, not just replaced by a whole pointer
  // beside it.
  EXPECT_EQ(staged_objects(), std::vector<std::string>{});
  // In step now, and recorded: nothing is read or written again.
  const uint64_t requests = context.store->request_count();
  auto quiet = publish(context);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->repaired_pointers.empty());
  // The one request left is the read of the manifest.
  EXPECT_EQ(context.store->request_count() - requests, 1u);
}

TEST_F(Publish, CancelledUploadsWriteNoState) {
  a_.write("notes/a.md", "alpha");
  auto context = a_.open();
  // Raised before publish starts, so the exchange is already cancelled when it reaches its first
  // cancel check.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  set_cancel_flag(context, flag);
  auto report = publish(context);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text,
            "workspace exchange cancelled: the session-start deadline elapsed before the store answered");
  EXPECT_FALSE(std::filesystem::exists(a_.config.state_path));
}

// A publishing process killed at any point leaves the state file whole, the
// old one or the new one, and a rerun converges without a conflict.
TEST_F(Publish, KilledPublishLeavesWholeStateAndARerunConverges) {
  const char* env = std::getenv("KIV_WORKSPACE_KILL_RUNS");
  // 50 kills unless the variable says otherwise. Text that atoi cannot read counts as 0, which
  // leaves just the calibration run.
  const int runs = env ? std::atoi(env) : 50;
  constexpr int kFiles = 8;
  // Returns the digests in file order, so digests[f] belongs to notes/f.md.
  auto write_tree = [&](const std::string& tag) {
    std::vector<std::string> digests;
    for (int f = 0; f < kFiles; ++f) {
      std::string bytes = tag + " file " + std::to_string(f);
      a_.write("notes/" + std::to_string(f) + ".md", bytes);
      digests.push_back(sigv4::payload_hash(bytes));
    }
    return digests;
  };
  auto spawn_publish = [&] {
    // The child leaves by _exit, which skips destructors and exit handlers, so it cannot tear down
    // the folder and test state it shares with the parent. Code 3 means that the state did not
    // load, 4 that publish failed.
    pid_t child = ::fork();
    if (child == 0) {
      auto context = state::load_state(a_.config, std::make_unique<backend::LocalDirectoryStore>(shared()));
      if (!context) ::_exit(3);
      ::_exit(publish(*context) ? 0 : 4);
    }
    return child;
  };
  // Returns the raw wait status, which the callers decode, and waits until the child is gone, so
  // no writer is left when the files are inspected.
  auto reap = [](pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };
  // One publish run to its end gives the window the kills fall in.
  write_tree("calibration");
  auto started = std::chrono::steady_clock::now();
  pid_t timed = spawn_publish();
  ASSERT_GE(timed, 0);
  int timed_status = reap(timed);
  ASSERT_TRUE(WIFEXITED(timed_status) && WEXITSTATUS(timed_status) == 0);
  // The extra microsecond keeps the window above zero. A timed run of 5000 gives delays drawn from
  // 0 to 5001, both ends included, so some kills come early and some after the child is done.
  const auto window =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
          .count() +
      1;

  // A fixed seed repeats the same random sequence, though the delays still scale with the measured
  // window.
  std::mt19937 random(12345);
  for (int run = 0; run < runs; ++run) {
    const std::string before = testing::read_file(a_.config.state_path);
    std::vector<std::string> digests = write_tree("run " + std::to_string(run));
    pid_t child = spawn_publish();
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, window)(random)));
    ::kill(child, SIGKILL);
    int status = reap(child);
    // A child that finished before the signal must have succeeded; a killed one has no exit code
    // to check.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
    const std::string after = testing::read_file(a_.config.state_path);
    if (after != before) {
      // Not the old file, so the whole new one: every path at its new content.
      auto read = core::codec::read_text<state::WorkspaceState>(after);
      ASSERT_TRUE(read) << "run " << run << ": " << after;
      for (int f = 0; f < kFiles; ++f)
        EXPECT_EQ(read->files.at("notes/" + std::to_string(f) + ".md").base_sha, digests[f]) << "run " << run;
    }
    auto context = state::load_state(a_.config, std::make_unique<backend::LocalDirectoryStore>(shared()));
    ASSERT_TRUE(context) << "run " << run << ": " << context.error().text;
    auto rerun = publish(*context);
    ASSERT_TRUE(rerun) << rerun.error().text;
    EXPECT_TRUE(rerun->conflicts.empty()) << "run " << run;
    // The child has been reaped, so there is no other writer to lose a race to.
    EXPECT_TRUE(rerun->contended.empty());
    // The rerun mended what the kill left: every pointer in step, no staged object.
    auto checked = verify_index(*context);
    ASSERT_TRUE(checked) << checked.error().text;
    EXPECT_EQ(checked->drift_count, 0u) << "run " << run;
    EXPECT_EQ(staged_objects(), std::vector<std::string>{}) << "run " << run;
    // With the rerun's results recorded, one more publish must find all eight files unchanged.
    auto again = publish(*context);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->pushed.empty()) << "run " << run;
    EXPECT_EQ(again->unchanged.size(), static_cast<size_t>(kFiles));
  }
}

}  // namespace
}  // namespace kiv::workspace::exchange
