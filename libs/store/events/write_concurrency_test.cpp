// Many processes appending to one store at once: every append either commits
// or fails with a revision conflict or the busy error, and nothing that was
// acknowledged is lost.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "store/events/write_transaction.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::events {
namespace {

// 16 processes with 200 attempts each make 3200 attempts, and the test accounts for each of them
// at the end.
constexpr int kProcesses = 16;
constexpr int kAppendsEach = 200;

// Runs in a forked child: appends and writes one line per attempt to `log`:
// "ok <event id> <revision>" or "err <kind code> <message>".
int append_worker(const std::filesystem::path& db, const std::string& project,
                  const std::filesystem::path& log, int worker) {
  std::ofstream out(log);
  // Opened in the child itself, because a SQLite connection must not be carried across fork.
  auto store = opening::open_for_write(db);
  if (!store) {
    out << "open " << store.error().text << "\n";
    return 2;
  }
  for (int i = 0; i < kAppendsEach; ++i) {
    // Read outside the write transaction on purpose of the load: another process may commit
    // between this read and BEGIN IMMEDIATE, and the append then fails with a revision conflict.
    auto current =
        store->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project);
    if (!current) {
      // The parent takes "read" as the error code, which is neither of the two it accepts, so a
      // failed read fails the test.
      out << "err read " << current.error().text << "\n";
      continue;
    }
    auto event = new_event("load.appended", "Appended under load");
    event.payload = {{"count", worker}, {"attempt", i}};
    auto written =
        run_write_transaction(*store, project, static_cast<uint64_t>(*current), std::move(event),
                              [](sqlite::Connection&, uint64_t, NewEvent&) -> core::Status { return {}; });
    if (written) {
      out << "ok " << written->event.id << " " << written->event.project_revision << "\n";
    } else {
      out << "err " << written.error().code() << " " << written.error().text << "\n";
    }
  }
  // Flushed before the stream is tested, so that a log that could not be written shows up as exit
  // status 3.
  out.flush();
  return out ? 0 : 3;
}

class WriteConcurrencyTest : public testing::StoreFileTest {};

TEST_F(WriteConcurrencyTest, ManyProcessesAppendWithoutLossOrSharedRevisions) {
  const std::string project = add_project("CNC", 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kProcesses; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the test framework's exit handlers or flushing stdio
    // buffers inherited from the parent.
    if (pid == 0) ::_exit(append_worker(db_, project, dir_.path() / ("worker-" + std::to_string(w)), w));
    children.push_back(pid);
  }
  // All children are awaited before any log is read, so the logs are complete.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "worker crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::set<std::string> acknowledged;
  std::set<uint64_t> acknowledged_revisions;
  int conflicts = 0;
  int busy = 0;
  for (int w = 0; w < kProcesses; ++w) {
    std::ifstream in(dir_.path() / ("worker-" + std::to_string(w)));
    std::string kind;
    int lines = 0;
    while (in >> kind) {
      ++lines;
      if (kind == "ok") {
        std::string id;
        uint64_t revision;
        in >> id >> revision;
        EXPECT_TRUE(acknowledged.insert(id).second);
        EXPECT_TRUE(acknowledged_revisions.insert(revision).second)
            << "revision " << revision << " acknowledged twice";
        // Skips the rest of the line, leaving the stream at the next attempt's first word.
        in.ignore(1 << 20, '\n');
        continue;
      }
      std::string code, rest;
      in >> code;
      std::getline(in, rest);
      if (code == "RevisionConflict") {
        ++conflicts;
      } else {
        // Whatever is not a conflict must be SQLite's busy error; any other failure is reported
        // with its message.
        EXPECT_EQ(code, "Storage") << rest;
        EXPECT_NE(rest.find("database is locked"), std::string::npos) << rest;
        ++busy;
      }
    }
    EXPECT_EQ(lines, kAppendsEach);
  }

  auto store = opening::open_for_read(db_);
  ASSERT_TRUE(store) << store.error().text;
  auto& c = store->connection;
  EXPECT_EQ(*c.query_value<std::string>("PRAGMA integrity_check"), "ok");
  const auto revision = *c.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project);
  // The project starts at 0 and each commit adds one, so the final revision equals the number of
  // acknowledged appends.
  EXPECT_EQ(revision, static_cast<int64_t>(acknowledged.size()));
  EXPECT_EQ(*c.query_value<int64_t>("SELECT count(*) FROM events"), revision);
  EXPECT_EQ(*c.query_value<int64_t>("SELECT count(DISTINCT project_revision) FROM events"), revision);
  EXPECT_EQ(*c.query_value<int64_t>("SELECT min(project_revision) FROM events"), 1);
  auto ids = c.prepare("SELECT id FROM events");
  ASSERT_TRUE(ids);
  std::set<std::string> stored;
  while (*ids->step()) stored.insert(ids->column_text(0));
  // Equality works both ways: no acknowledged event is lost, and no event is stored whose append
  // was reported as failed.
  EXPECT_EQ(stored, acknowledged);
  // Each attempt ended in exactly one of the three outcomes.
  EXPECT_EQ(static_cast<int>(acknowledged.size()) + conflicts + busy, kProcesses * kAppendsEach);
  std::cout << "committed " << acknowledged.size() << ", conflicts " << conflicts << ", busy " << busy
            << "\n";
}

}  // namespace
}  // namespace kiv::store::events
