/*
 * Exercises the source locks against real files in a private temporary project. A thread is
 * granted its own lock again, so a test that expects a refusal, or proof that a lock was let go,
 * asks from another thread or process. Waits are shortened per thread, which is why helper threads
 * set their own. The last test races forked processes over overlapping lock sets and uses marker
 * files to detect a lock held twice.
 */
#include "runtime/mutation/source_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_dir.hpp"
#include "runtime/testing/held_lock.hpp"

namespace kiv::runtime::mutation {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::string_view kLockedSource = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
// Compared as a whole, so a change to the wording in pending_batch() has to be made here as well.
constexpr std::string_view kPendingBatch =
    "source has a pending batch; inspect its receipt and explicitly recover it before another write";

class SourceLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-locks-");
    ASSERT_TRUE(dir) << dir.error().display();
    dir_ = std::move(*dir);
    // Canonical because expected messages are built from this path and the code under test refuses
    // a linked runtime directory.
    root_ = fs::canonical(dir_.path());
    // Only `.kiv` is made; `mutations` is left out so that a test can tell whether a call created
    // it.
    fs::create_directory(root_ / ".kiv");
  }

  fs::path mutations() const { return root_ / ".kiv" / "mutations"; }

  void write(const fs::path& path, std::string_view bytes) const {
    // Truncates what was there, and the temporary stream closes at the end of the statement, so
    // the bytes are in the file before the next check.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(SourceLocks, RefusesBadNamesBeforeTouchingFiles) {
  // One name for each reason: one byte over the limit, '_', '/', empty, and a letter outside
  // ASCII.
  for (const std::string& name : {std::string(101, 'a'), std::string("a_b.lock"), std::string("a/b.lock"),
                                  std::string(""), std::string("\xC3\xA4.lock")}) {
    auto lock = check_source_lock(root_, name, std::nullopt);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(lock.error().text, "invalid mutation lock name");
  }
  // The directory is created on the way to a lock, so its absence shows the names were judged
  // first.
  EXPECT_FALSE(fs::exists(mutations()));
  // Exactly 100 bytes is still allowed.
  EXPECT_TRUE(check_source_lock(root_, std::string(100, 'a'), std::nullopt));
}

using testing::HeldElsewhere;
constexpr LockWait kShortWait = testing::kShortLockWait;

TEST_F(SourceLocks, AnotherHolderIsWaitedForThenRefusedAndTheFileIsReused) {
  const ScopedLockWaitForTesting wait(kShortWait);
  const std::string name = std::string(kLockedSource) + ".lock";
  // The lock must be held outside this thread, or the call below would be granted as a repeat and
  // not refused.
  HeldElsewhere first(root_, name);

  auto second = check_source_lock_named(root_, kLockedSource);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, core::ErrorKind::MutationConflict);
  EXPECT_EQ(second.error().text, (mutations() / name).string() +
                                     ": another writer holds the source lock: lock acquisition failed "
                                     "because the operation would block");

  first.release();
  // The same lock file, left in place by the first holder, is locked again; its existence alone
  // refuses nobody.
  auto third = check_source_lock_named(root_, kLockedSource);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->name(), name);
  EXPECT_TRUE(fs::is_regular_file(mutations() / name));
}

// A lock released within the wait is taken; one its own thread holds is granted
// again at once, and stays held until the first grant goes.
TEST_F(SourceLocks, AShortHoldIsOutwaitedAndAThreadsOwnLockIsGrantedAgain) {
  auto holder = std::async(std::launch::async, [&] {
    auto held = check_source_lock(root_, "a.lock", std::nullopt);
    EXPECT_TRUE(held);
    // `held` goes out of scope after this sleep, which ends the hold at about 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // Gives the holder time to lock first. The call below then starts at about 20 ms, finds the lock
  // taken and gets it some 80 ms later, well within the default wait of 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto waited = check_source_lock(root_, "a.lock", std::nullopt);
  ASSERT_TRUE(waited) << waited.error().display();
  holder.wait();

  auto again = check_source_lock(root_, "a.lock", std::nullopt);
  ASSERT_TRUE(again) << "the write holding it and a writer it calls are one";
  // Takes the count from 2 to 1; this guard has no descriptor, so the file stays locked.
  again->release();
  const ScopedLockWaitForTesting wait(kShortWait);
  auto elsewhere = std::async(std::launch::async, [&] {
    // The wait is thread-local: without its own scope this thread would spend the full 5 s before
    // the refusal.
    const ScopedLockWaitForTesting short_wait(kShortWait);
    return check_source_lock(root_, "a.lock", std::nullopt).has_value();
  });
  EXPECT_FALSE(elsewhere.get()) << "still held by its first grant";
  // The first grant carries the descriptor, so this is the release that lets another thread in.
  waited->release();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                return check_source_lock(root_, "a.lock", std::nullopt).has_value();
              }).get());
}

TEST_F(SourceLocks, RefusesEntriesThatAreNotRealFilesOrDirectories) {
  fs::create_directory(mutations());
  fs::create_directory(mutations() / "dir.lock");
  // The link dangles on purpose: following it with O_CREAT would make `target`, which the check
  // after the loop rules out.
  fs::create_symlink(root_ / "target", mutations() / "link.lock");
  for (const char* name : {"dir.lock", "link.lock"}) {
    auto lock = check_source_lock(root_, name, std::nullopt);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error().kind, core::ErrorKind::RuleViolation);
    EXPECT_EQ(lock.error().text, (mutations() / name).string() + ": source lock must be a regular file");
  }
  EXPECT_FALSE(fs::exists(root_ / "target"));

  fs::remove_all(mutations());
  // A plain file now stands where the lock directory belongs, and the refusal names that directory
  // and not the lock.
  write(mutations(), "");
  auto file = check_source_lock(root_, "a.lock", std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text,
            mutations().string() + ": mutation recovery directory must be a real directory");

  fs::remove(mutations());
  fs::remove(root_ / ".kiv");
  fs::create_directory(root_ / "real");
  // The link leads to a real directory, so the refusal is for the link itself and not for what it
  // points to.
  fs::create_directory_symlink(root_ / "real", root_ / ".kiv");
  auto linked = check_source_lock(root_, "a.lock", std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, (root_ / ".kiv").string() + ": runtime directory must not be a symlink");
}

TEST_F(SourceLocks, PendingIntentAdmitsOnlyItsOwnBatch) {
  fs::create_directory(mutations());
  // As long as an intent may be, so the first case passes at the limit and the third fails one
  // byte above it.
  const std::string owner(512, 'o');
  struct Case {
    std::string intent;
    std::optional<std::string> expected;
    bool granted;
    TornIntent torn = TornIntent::Refuse;
  };
  const Case cases[] = {
      {owner, owner, true},
      {owner, std::nullopt, false},       // a plain writer never passes a pending batch
      {owner + "o", owner + "o", false},  // over 512 bytes, even when equal
      {"batch-a", std::string("batch-b"), false},
      {"batch-a", std::string("batch-a\n"), false},
      // Torn: a writer stopped before it filled the intent. Only a recovering batch takes it for its own.
      {"", std::string("batch-a"), false},
      {"", std::string("batch-a"), true, TornIntent::Claim},
      {"batch", std::string("batch-a"), true, TornIntent::Claim},
      {"", std::nullopt, false, TornIntent::Claim},
      {"batch-b", std::string("batch-a"), false, TornIntent::Claim},
      {"batch-a-", std::string("batch-a"), false, TornIntent::Claim},
  };
  // Each case runs on the same intent file, rewritten at the top and removed before the final
  // check.
  for (const Case& c : cases) {
    write(mutations() / "s.intent", c.intent);
    auto lock = check_source_lock(root_, "s.lock", c.expected, c.torn);
    EXPECT_EQ(lock.has_value(), c.granted) << c.intent.substr(0, 16);
    if (!lock) {
      EXPECT_EQ(lock.error().kind, core::ErrorKind::MutationConflict);
      EXPECT_EQ(lock.error().text, kPendingBatch);
    }
    // A refusal must not keep the lock.
    lock = {};
    // The intent still lies beside "s.lock" here, yet "t.lock" is granted: an intent blocks only
    // the lock whose stem it shares.
    EXPECT_TRUE(check_source_lock(root_, "t.lock", std::nullopt));
    // With the intent gone, only a lock kept by mistake could still refuse the thread below.
    fs::remove(mutations() / "s.intent");
    EXPECT_TRUE(std::async(std::launch::async,
                           [&] {
                             // With no time to wait, a lock that was kept shows up as a failure at
                             // once and is not outwaited.
                             const ScopedLockWaitForTesting none(
                                 {.give_up_after = std::chrono::milliseconds(0)});
                             return check_source_lock(root_, "s.lock", std::nullopt).has_value();
                           })
                    .get())
        << "released after the refusal";
  }
}

TEST_F(SourceLocks, FailedAcquisitionReleasesEveryLockTakenBefore) {
  const ScopedLockWaitForTesting wait(kShortWait);
  // Blocks the third of four names, so two locks are already taken when the set fails and one has
  // not been reached.
  HeldElsewhere blocker(root_, "c.lock");
  auto set =
      acquire_source_locks(root_, {"a.lock", "b.lock", "c.lock", "d.lock"}, "owner", TornIntent::Refuse);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, core::ErrorKind::MutationConflict);
  // Asked from new threads, because this one would be granted its own lock again and hide a leak.
  for (const char* name : {"a.lock", "b.lock"})
    EXPECT_TRUE(std::async(std::launch::async,
                           [&] { return check_source_lock(root_, name, std::nullopt).has_value(); })
                    .get())
        << name;
  // The loop stops at "c.lock", and a lock file is created only when its turn comes.
  EXPECT_FALSE(fs::exists(mutations() / "d.lock")) << "nothing after the failing lock is touched";

  blocker.release();
  auto all =
      acquire_source_locks(root_, {"a.lock", "b.lock", "c.lock", "d.lock"}, "owner", TornIntent::Refuse);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), 4u);
  // Counterpart of the check above: while `all` is alive, a lock from the middle of the set is
  // refused to another thread.
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 const ScopedLockWaitForTesting short_wait(kShortWait);
                 return check_source_lock(root_, "b.lock", std::nullopt).has_value();
               }).get());
}

// The iterator's own descriptor is counted too, but equally in each call, so only the difference
// between two counts means anything.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One round of a worker: take an overlapping lock set; when granted, claim each
// lock's owner marker, which exists only while somebody believes they hold it.
// Returns false on a violation: a marker already present (a lock held twice) or
// a descriptor left open after a refused set (a lock kept from a failed attempt).
bool worker_round(const fs::path& root, const fs::path& markers, const Strings& names) {
  const size_t before = open_descriptors();
  auto held = acquire_source_locks(root, names, "owner", TornIntent::Refuse);
  // A refused set has already destroyed its guards, so the count must be back to where it was.
  if (!held) return open_descriptors() == before;
  bool ok = held->size() == names.size();
  std::vector<fs::path> claimed;
  for (const std::string& name : names) {
    const fs::path marker = markers / name;
    // O_EXCL makes creation fail if the marker exists, so of two holders of one lock at the same
    // time the second is caught.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      ok = false;
      // Skips the claim, so the cleanup below does not remove a marker that another worker made.
      continue;
    }
    ::close(fd);
    claimed.push_back(marker);
  }
  // The markers go while `held` is still alive; the locks drop only on return. The other way
  // round, the next holder could meet a stale marker and report a violation that never happened.
  for (const fs::path& marker : claimed) ::unlink(marker.c_str());
  return ok;
}

TEST_F(SourceLocks, ConcurrentBatchesHoldAllOrNoneAndNeverOneLockTwice) {
  constexpr int kWorkers = 16;
  constexpr int kRounds = 200;
  const std::array<std::string, 6> pool = {"01A.lock",
                                           "01B.lock",
                                           "01C.lock",
                                           "document-path-a.lock",
                                           "document-path-b.lock",
                                           "document-path-c.lock"};
  const fs::path markers = root_ / "markers";
  fs::create_directory(markers);
  // Creates the directory once, before any fork; the guard is a temporary, so no child inherits a
  // held lock.
  ASSERT_TRUE(check_source_lock(root_, pool[0], std::nullopt)) << "mutations exists before the race";

  std::vector<pid_t> children;
  for (int worker = 0; worker < kWorkers; ++worker) {
    // Neighbouring workers share locks; every set is ascending like a batch's.
    std::set<std::string> set = {pool[worker % 6], pool[(worker + 1) % 6], pool[(worker + 3) % 6]};
    // The set sorts the names. Worker 5 picks indexes 5, 0 and 2 and locks "01A.lock", "01C.lock"
    // and "document-path-c.lock" in that order.
    const Strings names(set.begin(), set.end());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the fixture's teardown nor the tests that
    // follow.
    if (pid == 0) {
      // A held lock refuses at once here: the race is the point, not the wait.
      const ScopedLockWaitForTesting none({.give_up_after = std::chrono::milliseconds(0)});
      bool ok = true;
      // The round stands left of &&, so it runs even after an earlier one failed, and one failure
      // keeps `ok` false to the end.
      for (int round = 0; round < kRounds; ++round) ok = worker_round(root_, markers, names) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every child is reaped before the final checks, so no lock or marker can still be in use by a
  // running worker.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid << " saw a violation";
  }
  // A marker left over would mean that a worker ended between claiming it and removing it.
  EXPECT_TRUE(fs::is_empty(markers));
  EXPECT_TRUE(acquire_source_locks(root_, Strings(pool.begin(), pool.end()), "owner", TornIntent::Refuse))
      << "every lock is free once the workers are gone";
}

}  // namespace
}  // namespace kiv::runtime::mutation
