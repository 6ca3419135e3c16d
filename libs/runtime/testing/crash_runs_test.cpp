// The injection library the kill loops preload stops a write into one file
// where strace's path-filtered injection stops it: on the first write into
// that file, whether it goes through a stream or straight to the descriptor.
// A loop fails where the library misses a call that strace sees, where a run
// passes the call it was armed at, or where every run armed at a call takes a
// shorter way than the counting run (each judged by the state it left).
#include "runtime/testing/crash_runs.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVar = "KIV_CRASH_INJECTION_ROOT";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A new file at `path` holding `bytes`, written through its descriptor and flushed; false where that failed.
bool write_flushed(const fs::path& path, const std::string& bytes) {
  auto fd = platform::create_new_file(path);
  return fd && platform::write_all(fd->get(), bytes) && platform::fsync_fd(fd->get());
}

// An empty folder "p" in a private folder, kept as it is for every run of a loop or a proof.
struct ChildFolder {
  explicit ChildFolder(std::string_view prefix) {
    auto made = platform::PrivateTempDir::create(prefix);
    if (!made) std::abort();
    dir = std::move(*made);
    root = dir.path() / "p";
    fs::create_directories(root);
    pristine.keep(root);
  }
  platform::PrivateTempDir dir;
  fs::path root;
  ProjectCopy pristine;
};

// The child: a file written through a stream, one through its descriptor and
// then renamed; the marker printed at the end.
TEST(CrashInjectionChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash injection test";
  {
    std::ofstream streamed(fs::path(root) / "streamed", std::ios::binary);
    streamed << std::string(100, 's');
  }
  ASSERT_TRUE(write_flushed(fs::path(root) / "written", std::string(3000, 'w')));
  fs::rename(fs::path(root) / "written", fs::path(root) / "moved");
  std::printf("%s\n", std::string(kCrashResultMarker).c_str());
}

TEST(CrashInjection, AWriteIntoOneFileStopsWhereATracerStopsIt) {
  if (!crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  if (!tracer::usable()) GTEST_SKIP() << "strace is not available or cannot trace";
  const ChildFolder folder("kiv-crash-injection-");
  const fs::path& root = folder.root;
  const ProjectCopy& pristine = folder.pristine;
  const CrashEnv env{{kRootVar, root.string()}};
  // Each file, and whether a run killed at its first write ends (nothing writes into "moved").
  for (const auto& [name, ends] : {std::pair{"streamed", false}, {"written", false}, {"moved", true}}) {
    SCOPED_TRACE(name);
    const fs::path path = root / name;
    pristine.restore();
    auto traced = platform::run_captured(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-P", path.string(), "-e", "trace=write", "-e",
         "inject=write:signal=KILL:when=1", self_binary(), "--gtest_filter=CrashInjectionChild.Run"},
        child_options(env), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(traced) << traced.error().display();
    EXPECT_EQ(traced->stdout_bytes.find(kCrashResultMarker) != std::string::npos, ends);
    const std::vector<std::string> tracer_state = tracer::state_left(root);

    pristine.restore();
    EXPECT_EQ(run_killed_writing("CrashInjectionChild.Run", path, env), ends);
    EXPECT_EQ(tracer::state_left(root), tracer_state);
  }
}

// The child of the count proof: two files, each written, flushed and renamed.
TEST(CrashCountChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash count test";
  for (const std::string name : {"one", "two"}) {
    ASSERT_TRUE(write_flushed(fs::path(root) / name, name));
    fs::rename(fs::path(root) / name, fs::path(root) / (name + ".done"));
  }
  std::printf("%s\n", std::string(kCrashResultMarker).c_str());
}

// The loop holds the library to strace kind by kind, on the counts of one run:
// the library as built passes it, and a copy that misses one fsync of two
// fails it at once, naming the kind and both counts.
TEST(CrashInjection, ALoopFailsWhereTheLibraryMissesOneCallOfAKind) {
  if (!crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  if (!tracer::usable()) GTEST_SKIP() << "strace is not available or cannot trace";
  const ChildFolder folder("kiv-crash-count-proof-");
  const ProjectCopy& pristine = folder.pristine;
  const CrashRoad road{.child_test = "CrashCountChild.Run",
                       .env = {{kRootVar, folder.root.string()}},
                       .check = [](const std::string&) {},
                       .creates = false};
  kill_at_every_step(pristine, road);
  ASSERT_FALSE(HasFailure()) << "the loop fails with the library as built";

  ::testing::TestPartResultArray failures;
  {
    const ScopedInjectLibrary missing(KIV_CRASH_INJECT_MISSING);
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    kill_at_every_step(pristine, road);
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(
      message, counts,
      std::regex("fsync: the injection library counts ([0-9]+) of them in a run, strace ([0-9]+)")))
      << message;
  EXPECT_EQ(std::stoi(counts[1]) + 1, std::stoi(counts[2])) << message;
  EXPECT_GE(std::stoi(counts[2]), 2) << message;
}

// The child of the unkilled call's proof: six files, each written and flushed.
TEST(CrashFlushesChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the unkilled call test";
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(write_flushed(fs::path(root) / std::to_string(i), "bytes"));
  std::printf("%s\n", std::string(kCrashResultMarker).c_str());
}

// A copy of the library that counts every call but never kills at fsync #5
// passes the count against strace; the run armed there ends having made it,
// and the loop fails, naming the call.
TEST(CrashInjection, ALoopFailsWhereTheLibraryNeverKillsAtOneCall) {
  if (!crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  const ChildFolder folder("kiv-crash-unkilled-copy-");
  const CrashRoad road{.child_test = "CrashFlushesChild.Run",
                       .env = {{kRootVar, folder.root.string()}},
                       .check = [](const std::string&) {},
                       .renames = false,
                       .creates = false};
  ::testing::TestPartResultArray failures;
  {
    const ScopedInjectLibrary unkilled(KIV_CRASH_INJECT_UNKILLED);
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    kill_at_every_step(folder.pristine, road);
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("fsync: made 6, not killed at #5: "), std::string::npos) << message;
}

constexpr const char* kWayMarkVar = "KIV_CRASH_WAY_MARK";

// The child of a road that changes its way: a file written and flushed, then,
// in the first run only (a mark outside the project says which), a second one
// and a rename; a later run takes a shorter way, with one flush and no rename,
// as a road under load can (a retry, a sweep of what another left).
TEST(CrashWayChild, Run) {
  const char* root = std::getenv(kRootVar);
  const char* mark = std::getenv(kWayMarkVar);
  if (root == nullptr || mark == nullptr) GTEST_SKIP() << "runs only as the child of the crash way test";
  ASSERT_TRUE(write_flushed(fs::path(root) / "a", "bytes"));
  if (!fs::exists(mark)) {
    std::ofstream(mark) << "renamed";
    ASSERT_TRUE(write_flushed(fs::path(root) / "c", "bytes"));
    fs::rename(fs::path(root) / "a", fs::path(root) / "b");
  }
  std::printf("%s\n", std::string(kCrashResultMarker).c_str());
}

// A killed run that took a shorter way than the counting run (fewer calls of
// the kind it was to be killed at, or none) is judged by the state it left,
// like every run, and run again, each such run reported; where every run at
// that call stays short, the calls from there on were never killed, and the
// loop fails, naming them.
TEST(CrashInjection, ARunThatStaysOnAShorterWayIsJudgedAndFailsTheLoopNamingTheCallsNeverKilled) {
  if (!crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  const ChildFolder folder("kiv-crash-way-");
  const fs::path& root = folder.root;
  int judged = 0;
  const CrashRoad road{
      .child_test = "CrashWayChild.Run",
      .env = {{kRootVar, root.string()}, {kWayMarkVar, (folder.dir.path() / "mark").string()}},
      .check =
          [&](const std::string& run) {
            ++judged;
            for (const auto& entry : fs::directory_iterator(root)) {
              const std::string bytes = file_bytes(entry.path());
              EXPECT_TRUE(bytes.empty() || bytes == "bytes") << run << ": " << entry.path().filename();
            }
          },
      .creates = false};
  ::testing::TestPartResultArray failures;
  ::testing::internal::CaptureStderr();
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    kill_at_every_step(folder.pristine, road);
  }
  const std::string reported = ::testing::internal::GetCapturedStderr();
  // The uninterrupted run, the first fsync killed, the second and the rename each sought three times, and
  // the run that passed the kill after a new file (its one file is not made through the creation hook). The
  // failures are caught here, so the loop goes on past the first.
  EXPECT_EQ(judged, 9);
  const std::string fsync_runs =
      "CrashWayChild.Run: the run armed at fsync #2 ended having made 1 of them (the counting run made 2): ";
  const std::string rename_runs =
      "CrashWayChild.Run: the run armed at rename #1 ended having made 0 of them (the counting run made 1): ";
  for (const std::string& line : {fsync_runs + "run again\n", fsync_runs + "3 such runs\n",
                                  rename_runs + "run again\n", rename_runs + "3 such runs\n"})
    EXPECT_NE(reported.find(line), std::string::npos) << reported;
  ASSERT_EQ(failures.size(), 2);
  const std::string never[] = {
      "fsync #2 to #2 were never killed: each of 3 runs armed at #2 took a shorter road than the counting "
      "run "
      "(the last made 1 of 2): ",
      "rename #1 to #1 were never killed: each of 3 runs armed at #1 took a shorter road than the counting "
      "run "
      "(the last made 0 of 1): "};
  for (int i = 0; i < 2; ++i) {
    const std::string message = failures.GetTestPartResult(i).message();
    EXPECT_NE(message.find(never[i]), std::string::npos) << message;
  }
}

// The child of a road with a step no kill stops: two files written and flushed,
// then a third on a thread of its own, where the injection library's count of
// the thread's calls starts again from zero, so that the run armed at the
// third flush is not stopped at it, as a library copy that missed that kill
// would not stop it.
TEST(CrashUnkilledStepChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the unkilled step test";
  ASSERT_TRUE(write_flushed(fs::path(root) / "one", "1"));
  ASSERT_TRUE(write_flushed(fs::path(root) / "two", "2"));
  bool written = false;
  std::thread([&] { written = write_flushed(fs::path(root) / "three", "3"); }).join();
  ASSERT_TRUE(written);
  std::printf("%s\n", std::string(kCrashResultMarker).c_str());
}

// A run armed at a call that it made without being stopped there fails the
// loop, naming the kind, the calls the run made and the kill point it passed.
TEST(CrashInjection, ALoopFailsWhereARunPassesTheCallItWasArmedAt) {
  if (!crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  const ChildFolder folder("kiv-crash-unkilled-");
  const CrashRoad road{.child_test = "CrashUnkilledStepChild.Run",
                       .env = {{kRootVar, folder.root.string()}},
                       .check = [](const std::string&) {},
                       .renames = false,
                       .creates = false};
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    kill_at_every_step(folder.pristine, road);
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("fsync: made 3, not killed at #3: "), std::string::npos) << message;
}

}  // namespace
}  // namespace kiv::runtime::testing
