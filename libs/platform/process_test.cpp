#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(ProcessTest, ReportsExitCodesWithoutAShell) {
  auto ok = spawn_process({"true"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->wait()->success());

  auto failing = spawn_process({"false"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->wait()->exit_code, 1);

  // Arguments reach the program untouched: no shell splits or expands them.
  auto literal = spawn_process({"test", "a b;*", "=", "a b;*"});
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->wait()->success());

  auto missing = spawn_process({"kiv-no-such-program-anywhere"});
  EXPECT_FALSE(missing);
}

TEST(ProcessTest, ChildStartsInTheRequestedDirectoryOrNotAtAll) {
  auto in_root = spawn_process({"test", "-d", "proc"}, {.cwd = "/"});
  ASSERT_TRUE(in_root);
  EXPECT_TRUE(in_root->wait()->success());

  auto missing = spawn_process({"true"}, {.cwd = "/kiv-no-such-directory"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
}

TEST(ProcessTest, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = spawn_process({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
}

}  // namespace
}  // namespace kiv::platform
