/*
 * Exercises the runtime lease and the restore marker against real files and locks in a private
 * temporary directory. Most tests take leases through check_runtime_restore, as an opening does,
 * or through probe_runtime_lease, as a restore does, and compare the exact error kind and text
 * when the two meet. Leases are held by local variables, so braces and the ends of statements
 * decide when a lock is dropped and the order of the steps matters. The last test forks, because
 * it is about what outlives a process.
 */
#include "store/opening/runtime_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::store::opening {
namespace {

class RuntimeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-guard-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // Only a name: no test here creates the store file, since the guard looks only at the files
    // beside it.
    db_ = dir_.path() / "state.db";
    lease_path_ = database_sidecar_path(db_, kRuntimeLeaseSuffix);
  }
  static void expect_error(const core::Error& e, core::ErrorKind kind, std::string_view text) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.text, text);
  }
  platform::PrivateTempDir dir_;
  std::filesystem::path db_;
  std::filesystem::path lease_path_;
};

TEST_F(RuntimeGuardTest, SidecarPathLengthensTheLastComponentOnly) {
  EXPECT_EQ(database_sidecar_path("/p/.kiv/state.db", "-wal"), std::filesystem::path("/p/.kiv/state.db-wal"));
  EXPECT_EQ(restore_marker_path("state.db"), std::filesystem::path("state.db-restore.pending"));
}

// The read goes first because the write-mode opening leaves a lease file behind, after which the
// no-lease answer could not be seen.
TEST_F(RuntimeGuardTest, ReadModeTakesNoLeaseWithoutFileWriteModeCreatesIt) {
  auto read = check_runtime_restore(db_, false);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(std::filesystem::exists(lease_path_));

  auto write = check_runtime_restore(db_, true);
  ASSERT_TRUE(write);
  ASSERT_TRUE(write->has_value());
  // The lease reports the path as the caller spelled it, although the lock file itself is found
  // through the resolved path.
  EXPECT_EQ((*write)->database_path(), db_.native());
  EXPECT_TRUE(std::filesystem::is_regular_file(lease_path_));

  // With the file present, read mode takes a shared lease beside the writer's.
  auto read_again = check_runtime_restore(db_, false);
  ASSERT_TRUE(read_again);
  EXPECT_TRUE(read_again->has_value());
}

// All holders live in one process, so this passes only if a lock belongs to the open file and not
// to the process; process-owned record locks would let the probe succeed beside its own shared
// holders.
TEST_F(RuntimeGuardTest, ExclusiveProbeAndSharedHoldersExcludeEachOther) {
  {
    auto a = check_runtime_restore(db_, true);
    auto b = check_runtime_restore(db_, false);
    ASSERT_TRUE(a && b);
    auto probe = probe_runtime_lease(db_);
    ASSERT_FALSE(probe);
    expect_error(probe.error(), core::ErrorKind::Storage, kRuntimeInUseMessage);
  }
  auto probe = probe_runtime_lease(db_);
  ASSERT_TRUE(probe);
  for (bool write_mode : {true, false}) {
    auto opening = check_runtime_restore(db_, write_mode);
    ASSERT_FALSE(opening);
    expect_error(opening.error(), core::ErrorKind::Storage, kRuntimeInUseMessage);
  }
  auto second_probe = probe_runtime_lease(db_);
  ASSERT_FALSE(second_probe);
  probe->release();
  EXPECT_TRUE(check_runtime_restore(db_, false));
  // The shared lease of the line above was a temporary and is gone by now, so the exclusive lock
  // meets no one.
  EXPECT_TRUE(probe_runtime_lease(db_));
}

TEST_F(RuntimeGuardTest, PendingMarkerOfAnyKindRefusesOpeningsButNotTheProbe) {
  for (bool as_directory : {false, true}) {
    const auto marker = restore_marker_path(db_);
    if (as_directory) {
      std::filesystem::create_directory(marker);
    } else {
      std::ofstream(marker).put('x');
    }
    for (bool write_mode : {true, false}) {
      auto opening = check_runtime_restore(db_, write_mode);
      ASSERT_FALSE(opening);
      expect_error(
          opening.error(), core::ErrorKind::Storage,
          "runtime restore is pending; inspect runtime restore-status and recover before opening KIV");
    }
    // In the first round this probe also creates the lease file: the refused openings before it
    // stop at the marker, even in write mode. The second round therefore refuses with a lease file
    // present.
    EXPECT_TRUE(probe_runtime_lease(db_));
    std::filesystem::remove(marker);
  }
}

// A restore that is running holds the lease and has written its marker: an
// opening gets the busy answer, not a call to recover it; the pending text is
// for a marker that no one holds the lease beside.
TEST_F(RuntimeGuardTest, AMarkerBesideAnExclusiveHolderIsTheBusyAnswer) {
  // The content plays no part, as the guard only asks whether the marker exists.
  std::ofstream(restore_marker_path(db_)) << "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  {
    auto restore = probe_runtime_lease(db_);
    ASSERT_TRUE(restore);
    for (bool write_mode : {true, false}) {
      auto opening = check_runtime_restore(db_, write_mode);
      ASSERT_FALSE(opening);
      expect_error(opening.error(), core::ErrorKind::Storage, kRuntimeInUseMessage);
    }
    EXPECT_FALSE(refuse_while_lease_held_exclusively(db_));
  }
  auto opening = check_runtime_restore(db_, false);
  ASSERT_FALSE(opening);
  expect_error(opening.error(), core::ErrorKind::Storage,
               "runtime restore is pending; inspect runtime restore-status and recover before opening KIV");
  EXPECT_TRUE(refuse_while_lease_held_exclusively(db_));
  EXPECT_TRUE(probe_runtime_lease(db_)) << "the check took no lease it kept";
}

TEST_F(RuntimeGuardTest, LeaseThatIsNotARegularFileIsRefused) {
  std::ofstream(dir_.path() / "elsewhere").put('x');
  // The dangling link must be refused as a link, not taken for a missing file and created through.
  // The FIFO passes the first kind check, which stops only directories and links, and is refused
  // by the check on the opened descriptor.
  const std::vector<std::function<void()>> plants = {
      [&] { std::filesystem::create_directory(lease_path_); },
      [&] { std::filesystem::create_symlink(dir_.path() / "elsewhere", lease_path_); },
      [&] { std::filesystem::create_symlink(dir_.path() / "dangling", lease_path_); },
      [&] { ASSERT_EQ(::mkfifo(lease_path_.c_str(), 0600), 0); },
  };
  for (const auto& plant : plants) {
    plant();
    for (bool write_mode : {true, false}) {
      auto opening = check_runtime_restore(db_, write_mode);
      ASSERT_FALSE(opening);
      expect_error(opening.error(), core::ErrorKind::RuleViolation, "runtime lease must be a regular file");
    }
    auto probe = probe_runtime_lease(db_);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind, core::ErrorKind::RuleViolation);
    std::filesystem::remove(lease_path_);
  }
}

TEST_F(RuntimeGuardTest, SameDatabasePathComparesComponents) {
  struct Case {
    const char* lease;
    const char* given;
    bool same;
  };
  // Only the drive letter ignores case, so "C:\\P" differs from "C:\\p". ".." is kept as a
  // component: "/p/x/../.kiv/state.db" splits into five components against three and does not
  // match, though it could name the same file.
  const Case cases[] = {
      {"C:\\p\\.kiv\\state.db", "C:/p/.kiv/state.db", true},
      {"C:\\p\\.kiv\\state.db", "c:\\p\\\\.kiv\\.\\state.db", true},
      {"/p/.kiv/state.db", "/p//.kiv/./state.db/", true},
      {"C:\\p\\.kiv\\state.db", "C:\\P\\.kiv\\state.db", false},
      {"/p/.kiv/state.db", "/p/.kiv/other.db", false},
      {"/p/.kiv/state.db", "p/.kiv/state.db", false},
      {"/p/.kiv/state.db", "/p/x/../.kiv/state.db", false},
  };
  for (const auto& c : cases) {
    RuntimeLease lease(c.lease, -1);
    auto result = same_database_path(lease, c.given);
    EXPECT_EQ(result.has_value(), c.same) << c.lease << " vs " << c.given;
    if (!result) {
      expect_error(result.error(), core::ErrorKind::RuleViolation,
                   "runtime lease belongs to another database");
    }
  }
}

// A process that opened the store starts a long-lived child (as an execution
// worker or git would be) and exits; the child must not keep the lease alive.
TEST_F(RuntimeGuardTest, ChildOfAnExitedHolderDoesNotKeepTheLease) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The worker is a grandchild of the test, so its pid has to come back through the pipe.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(pipe_fds[0]);
    auto lease = check_runtime_restore(db_, true);
    auto child = platform::spawn_process({"sleep", "30"});
    // Any failed step sends -1, which the test process turns into a failure.
    pid_t pid = (lease && *lease && child) ? child->detach() : -1;
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t worker = -1;
  ASSERT_EQ(::read(pipe_fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Must stop the test before the kill calls below: a pid of -1 would signal every process this
  // user may signal.
  ASSERT_GT(worker, 0);
  // Signal 0 only asks whether the process exists. With the worker already gone, the probe would
  // succeed without proving anything about inherited descriptors.
  EXPECT_EQ(::kill(worker, 0), 0) << "the worker should still be running";
  // The holder has been waited for, so its own descriptor is closed; only a copy inherited by the
  // worker could still refuse this lock.
  auto probe = probe_runtime_lease(db_);
  EXPECT_TRUE(probe) << probe.error().text;
  ::kill(worker, SIGKILL);
}

}  // namespace
}  // namespace kiv::store::opening
