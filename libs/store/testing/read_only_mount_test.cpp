// What a body run on a read-only mount gives back: its text, and where it
// crashed, a text that says so, which fails the caller's comparison; only a
// mount the system refuses gives none, which the caller skips.
#include "store/testing/read_only_mount.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/temp_dir.hpp"

namespace kiv::store::testing {
namespace {

TEST(ReadOnlyMount, ABodyThatCrashesFailsItsComparisonInsteadOfSkippingIt) {
  auto dir = platform::PrivateTempDir::create("kiv-read-only-mount-");
  ASSERT_TRUE(dir);
  const auto read = on_read_only_mount(dir->path(), [] { return std::string("read"); });
  if (!read) GTEST_SKIP() << "this system lets the test make no read-only mount";
  EXPECT_EQ(*read, "read");
  const auto crashed = on_read_only_mount(dir->path(), []() -> std::string {
    ::kill(::getpid(), SIGKILL);
    return "never";
  });
  ASSERT_TRUE(crashed) << "a crash was taken for a system without read-only mounts";
  EXPECT_EQ(*crashed, "\n(killed by signal 9)");
}

}  // namespace
}  // namespace kiv::store::testing
