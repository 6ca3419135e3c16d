// Many processes racing to claim the same work: every work item ends with
// exactly one active claim, every loser is told the work is claimed, and the
// database stays sound.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "store/claims/claims.hpp"
#include "store/opening/store_open.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::claims {
namespace {

using store::testing::id26;

// Each process gets its own session for each item, so 32 processes and 10 items make 320 sessions
// and 320 claim outcomes.
constexpr int kProcesses = 32;
constexpr int kItems = 10;

class ClaimRaceTest : public workstream::testing::WorkstreamStore {
 protected:
  static std::string work_id(int item) { return id26(fmt::format("0W{:02}", item)); }
};

// Runs in a forked child: one line per work item, "ok" or the error code of the final attempt.
int claim_worker(const std::filesystem::path& db, const std::string& project,
                 const std::vector<std::string>& sessions, const std::filesystem::path& log) {
  // The exit code tells the parent what went wrong: 2 when the store cannot be opened, 3 when the
  // log could not be written, 0 otherwise. Claim failures go into the log, not the exit code.
  std::ofstream out(log);
  // Each child opens its own connection after the fork, since SQLite connections must not be
  // carried across one.
  auto store = opening::open_for_write(db);
  if (!store) return 2;
  for (const std::string& session : sessions) {
    std::string outcome;
    // Another process may commit between reading the revision and claiming, which gives a revision
    // conflict without saying anything about this work item. Such attempts, and those that meet a
    // locked database, are repeated with a fresh revision; any other error is final.
    for (int attempt = 0; attempt < 1000 && outcome.empty(); ++attempt) {
      auto revision = store->connection.query_value<uint64_t>(
          "SELECT project_revision FROM projects WHERE id=?1", project);
      if (!revision) continue;
      auto claimed = claim_work(*store, project, *revision, session, std::nullopt);
      if (claimed) {
        outcome = "ok";
      } else if (claimed.error().kind != core::ErrorKind::RevisionConflict &&
                 claimed.error().text.find("database is locked") == std::string::npos) {
        outcome = std::string(claimed.error().code());
      }
    }
    // The parent accepts only "ok" and "ClaimConflict", so "gave-up" fails the test. Lines follow
    // the order of the sessions, which makes line i the outcome for item i.
    out << (outcome.empty() ? "gave-up" : outcome) << "\n";
  }
  // Pushes the buffered lines out before the stream state is tested, so that a failed write shows
  // in the exit code.
  out.flush();
  return out ? 0 : 3;
}

TEST_F(ClaimRaceTest, EachItemEndsWithExactlyOneActiveClaim) {
  std::vector<std::pair<std::string, std::string>> owners;
  for (int i = 0; i < kItems; ++i) {
    add_work(work_id(i), fmt::format("w{}", i));
    owners.push_back({work_id(i), A});
  }
  ASSERT_TRUE(declare({ws(A, "alpha")}, owners));
  std::vector<std::vector<std::string>> sessions(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kItems; ++i) {
      // Read again for every session, because starting one takes the expected revision and earlier
      // writes may have moved it.
      const uint64_t revision =
          *c().query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", P);
      sessions::SessionStartRequest request{.agent_id = fmt::format("agent-{}", p),
                                            .provider = "prov",
                                            .model = "model",
                                            .work = fmt::format("w{}", i)};
      auto started = sessions::start_session_entry(store, P, revision, request);
      ASSERT_TRUE(started) << started.error().text;
      // Keeps sessions[p][i] bound to item i, the order the children and the log reader rely on.
      sessions[p].push_back(started->session.id);
    }
  }
  auto dir = platform::PrivateTempDir::create("kiv-claim-race-");
  ASSERT_TRUE(dir);
  const auto db = dir->path() / "state.db";
  // A copy of the prepared store on disk, for the processes to share.
  {
    sqlite3* file = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(file, "main", c().raw(), "main");
    ASSERT_NE(backup, nullptr);
    // A page count of -1 copies the whole database in one step, so SQLITE_DONE is the expected
    // result.
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    sqlite3_backup_finish(backup);
    // WAL mode is stored in the database file, so it also holds for the connections the children
    // open later.
    ASSERT_TRUE(sqlite::Connection::adopt(file).exec("PRAGMA journal_mode=WAL"));
  }
  // Replaces the fixture's handle before forking, so the children do not start with a live store
  // in it.
  store = opening::StoreHandle();

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the rest of the test, or the destructors and exit
    // handlers of state copied from the parent.
    if (pid == 0) ::_exit(claim_worker(db, P, sessions[p], dir->path() / fmt::format("worker-{}", p)));
    children.push_back(pid);
  }
  // All children must have finished before their logs are read. WIFEXITED rules out a child ended
  // by a signal.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::vector<int> winners(kItems, 0);
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir->path() / fmt::format("worker-{}", p));
    for (int i = 0; i < kItems; ++i) {
      std::string outcome;
      ASSERT_TRUE(in >> outcome);
      if (outcome == "ok") {
        ++winners[i];
      } else {
        EXPECT_EQ(outcome, "ClaimConflict");
      }
    }
  }
  // Of the 320 outcomes, 10 must be "ok" and 310 "ClaimConflict". A count of 0 would mean nobody
  // got the item, 2 that it was given out twice.
  EXPECT_EQ(winners, std::vector<int>(kItems, 1));

  // Looks at the stored rows as well, so the result does not rest on what the children reported.
  auto check = opening::open_for_read(db);
  ASSERT_TRUE(check) << check.error().text;
  auto& rc = check->connection;
  EXPECT_EQ(*rc.query_value<std::string>("PRAGMA integrity_check"), "ok");
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(*rc.query_value<int64_t>(
                  "SELECT count(*) FROM claims WHERE work_item_id=?1 AND status='active'", work_id(i)),
              1);
  }
}

}  // namespace
}  // namespace kiv::store::claims
