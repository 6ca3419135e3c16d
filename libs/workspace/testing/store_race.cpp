/*
 * Races two forked children for one object and counts the winners of each round. The parent reads
 * the current ETag and sends it to both through pipes, as one length byte and then the text; each
 * child puts on condition of that ETag and answers with one character. The parent collects both
 * answers before it reads the next ETag, so rounds never overlap.
 */
#include "workspace/testing/store_race.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kiv::workspace::testing {
namespace {

// A pipe may deliver fewer bytes than asked for, so this reads on until size is reached; end of
// file or an error gives false.
bool read_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// A child's loop: read a length-prefixed ETag, put by If-Match, answer '1' (won), '0' (lost) or 'e'.
[[noreturn]] void child_rounds(int in, int out,
                               const std::function<std::unique_ptr<backend::WorkspaceStore>()>& open,
                               const std::string& key, int child, int rounds) {
  std::unique_ptr<backend::WorkspaceStore> store = open();
  // Exit codes tell the failures apart: 3 for no store, 2 for a broken pipe exchange. The parent
  // accepts only 0.
  if (!store) ::_exit(3);
  for (int r = 0; r < rounds; ++r) {
    unsigned char length = 0;
    // One length byte reaches 255 at most, so the ETag fits; the parent asserts the same limit
    // before it sends.
    char etag[256];
    if (!read_exact(in, reinterpret_cast<char*>(&length), 1) || !read_exact(in, etag, length)) ::_exit(2);
    // Child and round number make every body different, so an ETag derived from the content
    // changes with each win.
    auto outcome = store->put(key, "child " + std::to_string(child) + " round " + std::to_string(r),
                              backend::PutMode::if_match(std::string(etag, length)));
    char answer = !outcome ? 'e' : outcome->written ? '1' : '0';
    if (::write(out, &answer, 1) != 1) ::_exit(2);
  }
  ::_exit(0);
}

}  // namespace

void race_if_match_between_processes(
    backend::WorkspaceStore& observer,
    const std::function<std::unique_ptr<backend::WorkspaceStore>()>& open_in_child, const std::string& key,
    int rounds) {
  // The object must exist before the first round, or head would have no ETag to hand out.
  ASSERT_TRUE(observer.put(key, "start", backend::PutMode::unconditional()));
  int to_child[2][2], from_child[2][2];
  pid_t pids[2] = {-1, -1};
  // A failed round returns early: the children are ended and reaped whatever happens.
  struct Reaper {
    pid_t* pids;
    ~Reaper() {
      for (int c = 0; c < 2; ++c) {
        // Skips children not forked or already reaped: kill with -1 would signal every process
        // this user may signal.
        if (pids[c] <= 0) continue;
        ::kill(pids[c], SIGKILL);
        ::waitpid(pids[c], nullptr, 0);
      }
    }
  } reaper{pids};
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(::pipe(to_child[c]), 0);
    ASSERT_EQ(::pipe(from_child[c]), 0);
    pids[c] = ::fork();
    ASSERT_GE(pids[c], 0);
    if (pids[c] == 0) child_rounds(to_child[c][0], from_child[c][1], open_in_child, key, c, rounds);
  }
  int wins = 0;
  for (int r = 0; r < rounds; ++r) {
    auto head = observer.head(key);
    ASSERT_TRUE(head && *head) << "round " << r;
    ASSERT_LT((*head)->etag.size(), 256u);
    std::string message(1, static_cast<char>((*head)->etag.size()));
    message += (*head)->etag;
    // Both children get the ETag before either answer is awaited; otherwise the puts would run one
    // after the other and not race.
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(::write(to_child[c][1], message.data(), message.size()),
                static_cast<ssize_t>(message.size()));
    char answers[2];
    for (int c = 0; c < 2; ++c) ASSERT_TRUE(read_exact(from_child[c][0], &answers[c], 1)) << "round " << r;
    ASSERT_NE(answers[0], 'e') << "round " << r;
    ASSERT_NE(answers[1], 'e') << "round " << r;
    ASSERT_EQ((answers[0] == '1') + (answers[1] == '1'), 1) << "round " << r;
    wins += (answers[0] == '1') + (answers[1] == '1');
  }
  for (int c = 0; c < 2; ++c) {
    int status = 0;
    ::waitpid(pids[c], &status, 0);
    // Keeps the Reaper from signalling a number the system may since have given to another
    // process.
    pids[c] = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(wins, rounds);
}

}  // namespace kiv::workspace::testing
