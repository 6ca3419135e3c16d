// The injection library the kill loops preload stops a write into one file
// where strace's path-filtered injection stops it: on the first write into
// that file, whether it goes through a stream or straight to the descriptor.
// And a loop fails where the library misses a call that strace sees.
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

#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVar = "KIV_CRASH_INJECTION_ROOT";

// The child: a file written through a stream, one through its descriptor and
// then renamed; the marker printed at the end.
TEST(CrashInjectionChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the crash injection test";
  {
    std::ofstream streamed(fs::path(root) / "streamed", std::ios::binary);
    streamed << std::string(100, 's');
  }
  {
    auto fd = platform::create_new_file(fs::path(root) / "written");
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::write_all(fd->get(), std::string(3000, 'w')));
    ASSERT_TRUE(platform::fsync_fd(fd->get()));
  }
  fs::rename(fs::path(root) / "written", fs::path(root) / "moved");
  std::printf("%s\n", std::string(kCrashResultMarker).c_str());
}

TEST(CrashInjection, AWriteIntoOneFileStopsWhereATracerStopsIt) {
  if (!crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  if (!tracer::usable()) GTEST_SKIP() << "strace is not available or cannot trace";
  auto dir = platform::PrivateTempDir::create("kiv-crash-injection-");
  ASSERT_TRUE(dir);
  const fs::path root = dir->path() / "p";
  fs::create_directories(root);
  ProjectCopy pristine;
  pristine.keep(root);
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
    {
      auto fd = platform::create_new_file(fs::path(root) / name);
      ASSERT_TRUE(fd);
      ASSERT_TRUE(platform::write_all(fd->get(), name));
      ASSERT_TRUE(platform::fsync_fd(fd->get()));
    }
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
  auto dir = platform::PrivateTempDir::create("kiv-crash-count-proof-");
  ASSERT_TRUE(dir);
  const fs::path root = dir->path() / "p";
  fs::create_directories(root);
  ProjectCopy pristine;
  pristine.keep(root);
  const CrashRoad road{.child_test = "CrashCountChild.Run",
                       .env = {{kRootVar, root.string()}},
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

}  // namespace
}  // namespace kiv::runtime::testing
