/*
 * Runs real programs such as sh, cat and sleep through spawn_process, run_captured and PipedChild,
 * so they must be found in PATH, and Linux's /proc must be mounted. The cases check exit results
 * and captured bytes first, then what happens to processes that are dropped, too slow or already
 * ended. Timeout cases start children that sleep 30 seconds and demand an answer within 5, so a
 * wait for the natural end fails the test.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/temp_dir.hpp"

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

  // A program that cannot be found fails the spawn call itself; no child is handed back whose exit
  // code would have to be interpreted.
  auto missing = spawn_process({"kiv-no-such-program-anywhere"});
  EXPECT_FALSE(missing);
}

TEST(ProcessTest, ChildStartsInTheRequestedDirectoryOrNotAtAll) {
  // The relative path "proc" resolves only from the root, so success shows that the directory was
  // changed before the program ran.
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
  // Signal 0 delivers nothing and only checks that the process exists. A zombie still counts as
  // existing, so this fails if the child was killed but not reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
}

TEST(CapturedRunTest, CapturesOutputWithEmptyInputAndAnEditedEnvironment) {
  ::setenv("KIV_TEST_DROPPED", "1", 1);
  // cat ends at once only because its input is empty. The form ${VAR-unset} yields "unset" for a
  // missing variable but not for an empty one, so it tells removal apart from blanking.
  auto run = run_captured(
      {"sh", "-c", "cat; echo \"out:${KIV_TEST_DROPPED-unset}:$KIV_TEST_SET\"; echo err >&2; exit 3"},
      {.env_remove = {"KIV_TEST_DROPPED"}, .env_set = {{"KIV_TEST_SET", "yes"}}});
  ::unsetenv("KIV_TEST_DROPPED");
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "out:unset:yes\n");
  EXPECT_EQ(run->stderr_bytes, "err\n");
  EXPECT_EQ(run->status.exit_code, 3);
  EXPECT_FALSE(run->timed_out);
  EXPECT_FALSE(run->stdout_overflow);
}

TEST(CapturedRunTest, OutputPastTheCapStopsTheRunWithCapPlusOneBytes) {
  auto run = run_captured({"sh", "-c", "yes"}, {}, {.stdout_cap = 10});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->stdout_overflow);
  // The cap is 10, and the eleventh byte is what distinguishes too much output from output of
  // exactly 10 bytes.
  EXPECT_EQ(run->stdout_bytes.size(), 11u);
  EXPECT_FALSE(run->status.success());
}

TEST(CapturedRunTest, TimeoutKillsTheWholeProcessGroup) {
  auto dir = PrivateTempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "grandchild";
  // The grandchild would outlive a kill of the child alone; it also closes its output.
  const std::string script =
      "sleep 30 >/dev/null 2>&1 & echo $! > '" + pid_file.native() + "'; exec >&- 2>&-; wait";
  const auto start = std::chrono::steady_clock::now();
  auto run = run_captured({"sh", "-c", script}, {}, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // Zero means the pid file was missing or unreadable; passing it to kill would address the test's
  // own process group.
  ASSERT_GT(grandchild, 0);
  // Killed: no such process, or a zombie waiting for init to reap it.
  const auto ended = [&] {
    // If the process vanishes after this check, the stat line read below stays empty and the
    // result is false; the next poll then ends here.
    if (::kill(grandchild, 0) != 0) return true;
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(grandchild) + "/stat"), stat);
    // The program name stands in parentheses and may itself contain some, so the last one is
    // sought. In "4711 (sleep) Z 1" it is at index 11 and the state letter at 13.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  bool gone = false;
  // Polls for up to 200 times 10 ms, about 2 seconds, because a killed process may take a moment
  // to disappear.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ended();
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

PipedChild::Deadline in_ms(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

TEST(PipedChildTest, AnswersRequestsOneAtATimeAndEndsWhenItsInputCloses) {
  auto child = PipedChild::start({"cat"}, {});
  ASSERT_TRUE(child) << child.error().text;
  // The last request is larger than the 65536 bytes a Linux pipe holds by default, so neither it
  // nor its answer fits in one pipe at once.
  for (const std::string& request :
       {std::string("first"), std::string("second line"), std::string(100000, 'x')}) {
    ASSERT_TRUE(child->write_all(request + "\n", in_ms(5000)));
    auto line = child->read_line(in_ms(5000), 200000);
    ASSERT_TRUE(line) << line.error().text;
    EXPECT_EQ(*line, request);
  }
  ASSERT_TRUE(child->write_all("abc\ndef", in_ms(5000)));
  // Six of the seven bytes are taken, newline included, and "f" stays behind. The next line is
  // therefore "fghijkl", well over the limit of 3.
  auto exact = child->read_exact(6, in_ms(5000));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "abc\nde");
  // A line longer than the limit is refused rather than read without end.
  ASSERT_TRUE(child->write_all("ghijkl\n", in_ms(5000)));
  EXPECT_FALSE(child->read_line(in_ms(5000), 3));
  auto status = child->finish(in_ms(5000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(PipedChildTest, ASilentChildTimesOutAndIsKilledWithItsGroup) {
  auto child = PipedChild::start({"sh", "-c", "sleep 30; echo late"}, {});
  ASSERT_TRUE(child);
  // The child leads its group, so its pid is also the group's id. It is saved here because the
  // assignment below drops the child.
  const pid_t group = child->pid();
  const auto start = std::chrono::steady_clock::now();
  auto line = child->read_line(in_ms(200), 100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(child->timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  *child = PipedChild();
  // Every member of the group is gone or a zombie that init reaps; the leader is reaped.
  EXPECT_NE(::kill(group, 0), 0);
}

TEST(PipedChildTest, WritingToAChildThatEndedIsAnErrorNotASignal) {
  auto child = PipedChild::start({"sh", "-c", "exit 0"}, {});
  ASSERT_TRUE(child);
  // Waiting for the end of output first makes sure the child has closed its side before the write
  // is tried.
  auto line = child->read_line(in_ms(5000), 100);
  ASSERT_FALSE(line);  // output ended without a line
  // One mebibyte exceeds a default pipe's capacity, so the write cannot succeed merely by being
  // buffered.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(child->write_all(big, in_ms(5000)));
}

}  // namespace
}  // namespace kiv::platform
