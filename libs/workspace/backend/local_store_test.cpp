/*
 * Runs a LocalDirectoryStore against a real folder and checks each answer twice: the returned
 * Result, and what is then on disk. An outer Result tells whether the call worked, while a lost
 * condition or an absent object is a plain value inside it. Each test gets a new store, so request
 * counts start from zero. The last test forks two processes and hands them ETags through pipes, so
 * that only what the store keeps on disk can order their writes.
 */
#include "workspace/backend/local_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "workspace/backend/local_files.hpp"
#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"

namespace kiv::workspace::backend {
namespace {

using testing::read_file;
using testing::write_file;

class LocalStore : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    store_ = std::make_unique<LocalDirectoryStore>(root());
  }
  // One level below the temporary folder, so a test can place files outside the store, such as
  // private.txt, and check that they are neither listed nor changed.
  std::filesystem::path root() const { return dir_.path() / "shared"; }

  std::unique_ptr<LocalDirectoryStore> store_;
};

// A put whose condition fails is still a successful Result: written is false and the ETag is that
// of the object in place.
TEST_F(LocalStore, PutOutcomesFollowTheMode) {
  const std::string key = "projects/k/manifest.json";
  auto created = store_->put(key, "one", PutMode::create_only());
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(created->written);
  EXPECT_EQ(created->etag, sigv4::payload_hash("one"));

  auto again = store_->put(key, "two", PutMode::create_only());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(again->etag, sigv4::payload_hash("one"));
  EXPECT_EQ(read_file(root() / key), "one");

  // The file holds "one", so a condition on the hash of "other" loses and reports the hash of
  // "one", which a caller could use for its next try.
  auto stale = store_->put(key, "two", PutMode::if_match(sigv4::payload_hash("other")));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->written);
  EXPECT_EQ(stale->etag, sigv4::payload_hash("one"));

  auto matched = store_->put(key, "two", PutMode::if_match(sigv4::payload_hash("one")));
  ASSERT_TRUE(matched);
  EXPECT_TRUE(matched->written);
  EXPECT_EQ(matched->etag, sigv4::payload_hash("two"));

  // With no object there is nothing to match, so the outcome carries no ETag at all. The parent
  // folders a/b are made all the same, before the condition is decided.
  auto missing = store_->put("a/b/c", "x", PutMode::if_match(sigv4::payload_hash("x")));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->written);
  EXPECT_FALSE(missing->etag);
  EXPECT_TRUE(std::filesystem::is_directory(root() / "a/b"));
  EXPECT_FALSE(std::filesystem::exists(root() / "a/b/c"));

  ASSERT_TRUE(store_->put(key, "three", PutMode::unconditional()));
  auto object = store_->get(key);
  ASSERT_TRUE(object && *object);
  EXPECT_EQ((*object)->bytes, "three");
  auto head = store_->head(key);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->size, 5u);
  EXPECT_EQ((*head)->etag, sigv4::payload_hash("three"));
  // Nothing but the objects is left in the folders.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A write killed before its move leaves its staged file beside the object:
// hidden from every listing, and removed by the next write or delete there
// once its writer has ended.
TEST_F(LocalStore, StagedFilesAreNeverListedAndTheNextWriteThereRemovesThem) {
  const std::string killed = testing::staged_name("current.json");
  // The parent process is alive for as long as the test runs, so a file staged under its id must
  // survive the cleanup.
  const std::string running = testing::staged_name("current.json", ::getppid());
  write_file(root() / "f/p" / killed, "{\"half");
  write_file(root() / "f/q" / killed, "");
  write_file(root() / "f/p" / running, "{");
  auto listed = store_->list("");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  ASSERT_TRUE(store_->put("f/p/current.json", "{}", PutMode::unconditional()));
  EXPECT_EQ(testing::folder_names(root() / "f/p"), (std::vector<std::string>{running, "current.json"}));
  // f/q has a leftover of its own, so the cleanup by a batch is checked apart from that of the
  // single put in f/p.
  std::vector<PutRequest> batch{{"f/q/current.json", "{}", PutMode::create_only()}};
  ASSERT_TRUE(store_->put_batch(batch, 4, {})[0]);
  EXPECT_EQ(testing::folder_names(root() / "f/q"), std::vector<std::string>{"current.json"});
  // Planted again because the batch has just removed it; the delete must clean up as well as
  // remove its object.
  write_file(root() / "f/q" / killed, "");
  ASSERT_TRUE(store_->delete_object("f/q/current.json").value());
  EXPECT_EQ(testing::folder_names(root() / "f/q"), std::vector<std::string>{});
}

TEST_F(LocalStore, AbsentObjectsAreValues) {
  auto got = store_->get("no/such/key");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto head = store_->head("no/such/key");
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
  auto removed = store_->delete_object("no/such/key");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  ASSERT_TRUE(store_->put("x/y", "1", PutMode::unconditional()));
  EXPECT_EQ(store_->delete_object("x/y").value(), true);
  // Deleting the last object leaves its emptied folder behind.
  EXPECT_TRUE(std::filesystem::is_directory(root() / "x"));
  // The get, head and delete of the absent key count just as the later put and delete do: 3 + 2 =
  // 5.
  EXPECT_EQ(store_->request_count(), 5u);
}

TEST_F(LocalStore, RefusedKeysStillCountARequest) {
  // One key for each refused shape: a parent step, an empty part, a leading slash, a backslash and
  // a dot-named part.
  for (std::string key : {"../x", "a//b", "/a", "a\\b", ".kiv/x"}) {
    uint64_t before = store_->request_count();
    auto got = store_->get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind, core::ErrorKind::RuleViolation);
    EXPECT_EQ(store_->request_count(), before + 1);
  }
  uint64_t before = store_->request_count();
  ASSERT_FALSE(store_->put("../x", "x", PutMode::unconditional()));
  EXPECT_EQ(store_->request_count(), before + 1);
}

TEST_F(LocalStore, RefusesAnOversizeBodyWithoutCountingIt) {
  std::string body(kMaxObjectBytes + 1, 'x');
  auto refused = store_->put("big", body, PutMode::unconditional());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text, "workspace object big is 67108865 bytes; maximum is 67108864");
  // The size is checked before the request is counted, unlike a bad key, which is refused but
  // still counted.
  EXPECT_EQ(store_->request_count(), 0u);
  // One byte less is exactly the maximum, 67108864, and that is still accepted.
  body.pop_back();
  EXPECT_TRUE(store_->put("big", body, PutMode::unconditional()));
}

TEST_F(LocalStore, ListsByTextPrefixInKeyOrderSkippingDotNamesAndLinks) {
  // The prefix "projects/a" is compared as text, not as a folder, so it takes in projects/ab/x
  // too. That key comes last because '/' sorts before 'b'.
  for (std::string key : {"projects/ab/x", "projects/a/z", "projects/a/y/1", "other/q"})
    ASSERT_TRUE(store_->put(key, key, PutMode::unconditional()));
  write_file(root() / "projects/a/.hidden", "h");
  write_file(dir_.path() / "private.txt", "secret");
  std::filesystem::create_symlink(dir_.path() / "private.txt", root() / "projects/a/leak");
  // This link leads to the folder that holds the store itself, so a listing that followed it would
  // expose private.txt and come round to the same link again.
  std::filesystem::create_directory_symlink(dir_.path(), root() / "projects/a/outside");
  auto listed = store_->list("projects/a");
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> keys;
  for (const ListedObject& o : *listed) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"projects/a/y/1", "projects/a/z", "projects/ab/x"}));
  EXPECT_EQ((*listed)[1].etag, sigv4::payload_hash("projects/a/z"));
  // Each body is its own key, and "projects/a/z" has 12 characters.
  EXPECT_EQ((*listed)[1].size, 12u);

  // The closing slash shuts out projects/ab/x, leaving two keys.
  auto below = store_->list("projects/a/");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->size(), 2u);
  auto everything = store_->list("");
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 4u);
  // A prefix that matches nothing gives an empty list, not an error.
  auto none = store_->list("projects/none/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Every other operation on a key through a link is refused, reads and writes alike.
  for (std::string key : {"projects/a/leak", "projects/a/outside/private.txt"}) {
    // The first key ends in a link and the second passes through one; both must be refused.
    auto got = store_->get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind, core::ErrorKind::RuleViolation);
    auto put = store_->put(key, "x", PutMode::unconditional());
    ASSERT_FALSE(put) << key;
    EXPECT_EQ(put.error().kind, core::ErrorKind::RuleViolation);
    EXPECT_FALSE(store_->delete_object(key));
  }
  EXPECT_EQ(read_file(dir_.path() / "private.txt"), "secret");
}

// A batch decides each request as a single put would, fails only the
// requests at fault, and leaves no temporary file behind.
TEST_F(LocalStore, BatchedPutsDecideAsSinglePutsDo) {
  ASSERT_TRUE(store_->put("a/old", "old", PutMode::unconditional()));
  ASSERT_TRUE(store_->put("a/kept", "kept", PutMode::unconditional()));
  const uint64_t before = store_->request_count();
  const std::string oversize(kMaxObjectBytes + 1, 'x');
  const PutRequest requests[] = {
      {"a/old", "new", PutMode::create_only()},
      {"a/new", "fresh", PutMode::create_only()},
      {"b/c/missing", "x", PutMode::if_match(sigv4::payload_hash("x"))},
      {"a/kept", "replaced", PutMode::if_match(sigv4::payload_hash("kept"))},
      {"../x", "x", PutMode::unconditional()},
      {"big", oversize, PutMode::unconditional()},
  };
  // Both passes send the same requests to the same store. The first creates a/new and replaces
  // a/kept, so in the second both conditions fail. The test for concurrency == 1 therefore means
  // "first pass", not an effect of the number of workers.
  for (uint64_t concurrency : {1u, 4u}) {
    SCOPED_TRACE(concurrency);
    auto outcomes = store_->put_batch(requests, concurrency, {});
    ASSERT_EQ(outcomes.size(), 6u);
    ASSERT_TRUE(outcomes[0]);
    EXPECT_FALSE(outcomes[0]->written);
    EXPECT_EQ(outcomes[0]->etag, sigv4::payload_hash("old"));
    ASSERT_TRUE(outcomes[1]);
    EXPECT_EQ(outcomes[1]->written, concurrency == 1);
    ASSERT_TRUE(outcomes[2]);
    EXPECT_FALSE(outcomes[2]->written);
    EXPECT_FALSE(outcomes[2]->etag);
    EXPECT_TRUE(std::filesystem::is_directory(root() / "b/c"));
    ASSERT_TRUE(outcomes[3]);
    EXPECT_EQ(outcomes[3]->written, concurrency == 1);
    // A bad key fails alone and is counted, so each pass adds five requests and the two together
    // ten.
    ASSERT_FALSE(outcomes[4]);
    EXPECT_EQ(outcomes[4].error().kind, core::ErrorKind::RuleViolation);
    ASSERT_FALSE(outcomes[5]);
    EXPECT_EQ(outcomes[5].error().text, "workspace object big is 67108865 bytes; maximum is 67108864");
  }
  // Each run counts every request but the oversize one.
  EXPECT_EQ(store_->request_count(), before + 10);
  EXPECT_EQ(read_file(root() / "a/old"), "old");
  EXPECT_EQ(read_file(root() / "a/new"), "fresh");
  EXPECT_EQ(read_file(root() / "a/kept"), "replaced");
  auto listed = store_->list("");
  ASSERT_TRUE(listed);
  std::vector<std::string> keys;
  for (const ListedObject& o : *listed) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/kept", "a/new", "a/old"}));

  // A refusal before a request stands in for its outcome, and nothing is counted or written.
  const uint64_t counted = store_->request_count();
  // The check fails for every request, and its error also stands in for those with the bad key and
  // the oversize body, so it comes ahead of their own errors.
  auto stopped = store_->put_batch(requests, 4, [] { return core::fail(core::Error::storage("stop")); });
  for (const auto& outcome : stopped) EXPECT_EQ(outcome.error().text, "stop");
  EXPECT_EQ(store_->request_count(), counted);

  // Two writes of one key in a batch are decided one after the other.
  const PutRequest twice[] = {{"d/once", "1", PutMode::create_only()},
                              {"d/once", "2", PutMode::create_only()}};
  // Exactly one create may win; the sum accepts either of them.
  auto both = store_->put_batch(twice, 4, {});
  ASSERT_TRUE(both[0] && both[1]);
  EXPECT_EQ(both[0]->written + both[1]->written, 1);
}

// Two processes commit one manifest by compare-and-swap on the same ETag,
// round after round, one by single puts and one by batches: each round
// exactly one of them may win.
TEST_F(LocalStore, ProcessesRacingIfMatchHaveOneWinnerARound) {
  const char* env = std::getenv("KIV_WORKSPACE_RACE_ROUNDS");
  const int rounds = env ? std::atoi(env) : 200;
  const std::string key = "projects/k/manifest.json";
  ASSERT_TRUE(store_->put(key, "start", PutMode::unconditional()));
  // Each round the parent sends each child a 64-byte ETag and waits for one byte back, which keeps
  // the three processes in step.
  int to_child[2][2], from_child[2][2];
  pid_t pids[2] = {-1, -1};
  // A failed round returns early: the children are ended and reaped whatever happens.
  struct Reaper {
    // Points at the test's own array, so an entry set to -1 there is skipped here.
    pid_t* pids;
    ~Reaper() {
      for (int c = 0; c < 2; ++c) {
        // An entry of -1 is a child not started or already reaped. Passing it on to kill would
        // signal every process this user may signal.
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
    if (pids[c] == 0) {
      // Each child has its own store and so its own in-process lock; only the lock file in the
      // shared folder can order their writes.
      LocalDirectoryStore store(root());
      char etag[64];
      for (int r = 0; r < rounds; ++r) {
        // Children leave by _exit, which runs no destructors. Otherwise the Reaper copied into the
        // second child would kill the first.
        if (::read(to_child[c][0], etag, sizeof etag) != sizeof etag) ::_exit(2);
        // The body differs for each child and round, so every win changes the ETag. If a win left
        // the same bytes in place, the other child's condition would still match and both would
        // win.
        const std::string body = "child " + std::to_string(c) + " round " + std::to_string(r);
        // The buffer has no closing null, so the length is given.
        const PutMode mode = PutMode::if_match(std::string(etag, sizeof etag));
        // One child writes alone, the other in a batch: both decide under the store's lock.
        core::Result<PutOutcome> outcome = core::fail(core::Error::storage("no outcome"));
        if (c == 0) {
          outcome = store.put(key, body, mode);
        } else {
          // The second request has a new key each round and must succeed whether or not the
          // manifest is won; only the first outcome is reported.
          const PutRequest batch[] = {{key, body, mode}, {"projects/k/side/" + std::to_string(r), body, {}}};
          auto outcomes = store.put_batch(batch, 2, {});
          if (!outcomes[1]) ::_exit(2);
          outcome = std::move(outcomes[0]);
        }
        // Losing the race is a normal '0'; 'e' is a call that failed, which ends the test.
        char answer = !outcome ? 'e' : outcome->written ? '1' : '0';
        if (::write(from_child[c][1], &answer, 1) != 1) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  int wins[2] = {0, 0};
  for (int r = 0; r < rounds; ++r) {
    // Both answers of the previous round have been read by now, so no manifest write is under way
    // and both children get the current ETag.
    auto head = store_->head(key);
    ASSERT_TRUE(head && *head);
    for (int c = 0; c < 2; ++c) ASSERT_EQ(::write(to_child[c][1], (*head)->etag.data(), 64), 64);
    char answers[2];
    for (int c = 0; c < 2; ++c) ASSERT_EQ(::read(from_child[c][0], &answers[c], 1), 1);
    ASSERT_NE(answers[0], 'e');
    ASSERT_NE(answers[1], 'e');
    // A sum of 2 would mean both decided on the same file, and 0 that neither write went through.
    ASSERT_EQ((answers[0] == '1') + (answers[1] == '1'), 1) << "round " << r;
    for (int c = 0; c < 2; ++c) wins[c] += answers[c] == '1';
  }
  for (int c = 0; c < 2; ++c) {
    int status = 0;
    ::waitpid(pids[c], &status, 0);
    // Once reaped, the id may be given to another process, so the Reaper must not signal it.
    pids[c] = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(wins[0] + wins[1], rounds);
}

}  // namespace
}  // namespace kiv::workspace::backend
