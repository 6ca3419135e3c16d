// The indexer against other processes: a writer rewriting a source while it
// is parsed or just before its projection is written, a store writer
// advancing the project revision between the indexer's read of it and its
// write, a process appending events all through the refresh of a big ledger,
// and two processes refreshing and editing one project at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_handle.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::source::indexer {
namespace {

namespace fs = std::filesystem;
using core::records::ProjectionSummary;

constexpr std::string_view kManifest =
    "[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"goal.md\"\n"
    "adapter = \"markdown-heading-v1\"\n\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\n"
    "path = \"notes.md\"\nadapter = \"markdown-heading-v1\"\n";
// As the summary reports it: the error kind's text, then the message.
constexpr std::string_view kChangedWhileParsing =
    "source fingerprint conflict: source changed while parsing; reindex required";

// A heading document big enough that parsing it takes a while.
std::string goal_document(char variant) {
  std::string doc;
  for (int i = 0; i < 1500; ++i) doc += "# Goal " + std::to_string(i) + " " + variant + "\nText.\n\n";
  return doc;
}

class IndexerRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("goal.md", goal_document('a'));
    dir_.write("notes.md", "# Notes {#n}\nSome.\n");
    dir_.write(".kiv/project.toml", kManifest);
    auto created = store::opening::open_for_migration(database());
    ASSERT_TRUE(created) << created.error().display();
  }
  fs::path database() const { return dir_.path() / ".kiv/state.db"; }
  manifest::Manifest manifest() const {
    auto m = manifest::parse_manifest(kManifest);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : manifest::Manifest{};
  }
  store::records::Source row(store::opening::StoreHandle& store, const ProjectionSummary& s,
                             std::string_view file) {
    auto rows = store::sources::list_active_sources(store, s.project_id);
    EXPECT_TRUE(rows);
    for (auto& r : *rows)
      if (r.locator.ends_with(file)) return r;
    ADD_FAILURE() << "no row of " << file;
    return {};
  }

  source::testing::ScratchDir dir_;
};

TEST_F(IndexerRaceTest, AFileRewrittenWhileParsedIsLeftStaleAndIndexedNextRun) {
  auto store = store::opening::open_for_write(database());
  ASSERT_TRUE(store);
  dir_.write("goal.b", goal_document('b'));
  dir_.write("goal.a", goal_document('a'));
  // Another process swaps the file between two complete versions without pause.
  auto writer = platform::spawn_process(
      {"sh", "-c",
       "while :; do cp goal.b goal.tmp && mv goal.tmp goal.md; cp goal.a goal.tmp && mv goal.tmp goal.md; "
       "done"},
      {.cwd = dir_.path(), .own_process_group = true});
  ASSERT_TRUE(writer);
  std::optional<ProjectionSummary> caught;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!caught && std::chrono::steady_clock::now() < give_up) {
    auto s = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Force);
    ASSERT_TRUE(s) << s.error().display();
    for (const auto& issue : s->issues) {
      // The one failure a rewrite may cause.
      EXPECT_EQ(issue.message, kChangedWhileParsing);
      if (issue.message == kChangedWhileParsing) caught = *s;
    }
  }
  ::kill(-writer->pid(), SIGKILL);
  *writer = platform::ChildProcess();
  ASSERT_TRUE(caught) << "no rewrite was caught while parsing";
  EXPECT_FALSE(caught->ok);
  EXPECT_EQ(row(*store, *caught, "/goal.md").freshness, core::SourceFreshness::Stale);

  auto next = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Refresh);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE(next->ok);
  EXPECT_EQ(row(*store, *next, "/goal.md").freshness, core::SourceFreshness::Fresh);
}

// Rewrites a file as the refresh's connection begins a given write: the
// `at`-th savepoint step of its write batch (every write transaction of a run
// is one).
// With `every` set it rewrites at each step from the `at`-th on, each time
// with other bytes: a file an editor saves over and over.
struct RewriteAtStep {
  fs::path file;
  std::string bytes;
  int at = 0;
  int steps = 0;
  bool every = false;

  static int on_statement(unsigned type, void* context, void*, void* sql) {
    auto* self = static_cast<RewriteAtStep*>(context);
    if (type != SQLITE_TRACE_STMT ||
        std::string_view(static_cast<const char*>(sql)) != "SAVEPOINT kiv_batch_step")
      return 0;
    ++self->steps;
    if (self->every && self->steps > self->at) self->bytes += "# Saved again\nText.\n\n";
    if (self->steps == self->at || (self->every && self->steps > self->at)) {
      std::FILE* f = std::fopen(self->file.c_str(), "wb");
      if (f) {
        std::fwrite(self->bytes.data(), 1, self->bytes.size(), f);
        std::fclose(f);
      }
    }
    return 0;
  }
};

TEST_F(IndexerRaceTest, AFileRewrittenJustBeforeItsProjectionIsWrittenIsNotProjectedAsFresh) {
  auto store = store::opening::open_for_write(database());
  ASSERT_TRUE(store);
  auto first = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Refresh);
  ASSERT_TRUE(first && first->ok);
  ASSERT_TRUE(first->ok);

  // A Force run's first location is marked stale (one step), then projected
  // (the next): the file changes after it was parsed and read again, as the
  // projection begins.
  // A file saved once while it is read is read again and projected as it now is.
  RewriteAtStep once{.file = dir_.path() / "goal.md", .bytes = goal_document('c'), .at = 2};
  sqlite3_trace_v2(store->connection.raw(), SQLITE_TRACE_STMT, &RewriteAtStep::on_statement, &once);
  auto reread = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Force);
  sqlite3_trace_v2(store->connection.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(reread) << reread.error().display();
  ASSERT_GE(once.steps, 2);
  EXPECT_TRUE(reread->ok) << core::codec::to_text(*reread);
  EXPECT_EQ(row(*store, *reread, "/goal.md").fingerprint, core::hash::sha256_fingerprint(goal_document('c')));
  EXPECT_EQ(row(*store, *reread, "/goal.md").freshness, core::SourceFreshness::Fresh);
  dir_.write("goal.md", goal_document('a'));
  auto back = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Refresh);
  ASSERT_TRUE(back && back->ok);
  const store::records::Source restored = row(*store, *back, "/goal.md");

  // One saved again at every attempt stays an issue, and the refresh's error names it and says to run again.
  RewriteAtStep rewrite{.file = dir_.path() / "goal.md", .bytes = goal_document('c'), .at = 2, .every = true};
  sqlite3_trace_v2(store->connection.raw(), SQLITE_TRACE_STMT, &RewriteAtStep::on_statement, &rewrite);
  auto forced = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Force);
  sqlite3_trace_v2(store->connection.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(forced) << forced.error().display();
  ASSERT_GE(rewrite.steps, 2);
  ASSERT_EQ(forced->issues.size(), 1u);
  EXPECT_EQ(forced->issues[0].message, kChangedWhileParsing);
  EXPECT_FALSE(forced->ok);
  const core::Error error = incomplete_refresh_error(*forced, "refresh incomplete");
  EXPECT_EQ(error.kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(error.text, "source " + *forced->issues[0].locator +
                            " changed while it was read; nothing was changed, run the command again");
  // Any other issue keeps the remedy the caller gives.
  ProjectionSummary other = *forced;
  other.issues[0].message = "source unavailable: gone";
  EXPECT_EQ(incomplete_refresh_error(other, "refresh incomplete").text, "refresh incomplete");
  const store::records::Source before = restored;
  // Nothing of the projection was written: the row keeps its fingerprint and revision, and is stale.
  const store::records::Source after = row(*store, *forced, "/goal.md");
  EXPECT_EQ(after.freshness, core::SourceFreshness::Stale);
  EXPECT_EQ(after.fingerprint, before.fingerprint);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(row(*store, *forced, "/notes.md").freshness, core::SourceFreshness::Fresh);

  auto next = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Refresh);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE(next->ok);
  const store::records::Source indexed = row(*store, *next, "/goal.md");
  EXPECT_EQ(indexed.freshness, core::SourceFreshness::Fresh);
  EXPECT_EQ(indexed.fingerprint, core::hash::sha256_fingerprint(rewrite.bytes));
}

// A ledger saved in place is read half written: the torn bytes do not parse. The file no longer holds what
// was read, so it changed while it was read and is read again, never refused as invalid YAML; one that
// holds those bytes as it stands is invalid.
TEST(IndexerTornReadTest, ALedgerReadHalfWrittenIsReadAgainNotRefusedAsInvalid) {
  constexpr std::string_view kLedgerManifest =
      "[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\n"
      "path = \"ledger.yaml\"\nadapter = \"yaml-ledger-v1\"\n";
  const std::string saved = source::testing::yaml_work_ledger(3, "b", 10);
  // Cut inside a quoted title: no YAML reader takes it.
  const size_t cut = saved.find("\"Record 1");
  ASSERT_NE(cut, std::string::npos);
  const std::string torn = saved.substr(0, cut + 4);
  source::testing::ScratchDir dir;
  dir.write("ledger.yaml", source::testing::yaml_work_ledger(3, "a", 10));
  dir.write(".kiv/project.toml", kLedgerManifest);
  const fs::path database = dir.path() / ".kiv/state.db";
  auto m = manifest::parse_manifest(kLedgerManifest);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(store::opening::open_for_migration(database));
  auto store = store::opening::open_for_write(database);
  ASSERT_TRUE(store);
  auto first = refresh_project_sources(*store, dir.path(), *m, IndexMode::Refresh);
  ASSERT_TRUE(first && first->ok);

  // Read torn; the save completes as the source is marked stale, before the parse.
  dir.write("ledger.yaml", torn);
  RewriteAtStep once{.file = dir.path() / "ledger.yaml", .bytes = saved, .at = 1};
  sqlite3_trace_v2(store->connection.raw(), SQLITE_TRACE_STMT, &RewriteAtStep::on_statement, &once);
  auto reread = refresh_project_sources(*store, dir.path(), *m, IndexMode::Refresh);
  sqlite3_trace_v2(store->connection.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(reread) << reread.error().display();
  ASSERT_GE(once.steps, 1);
  EXPECT_TRUE(reread->ok) << core::codec::to_text(*reread);
  auto rows = store::sources::list_active_sources(*store, reread->project_id);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].fingerprint, core::hash::sha256_fingerprint(saved));

  // A ledger that holds the torn bytes as it stands is what it reads as: invalid, the same after the parse.
  dir.write("ledger.yaml", torn);
  auto invalid = refresh_project_sources(*store, dir.path(), *m, IndexMode::Refresh);
  ASSERT_TRUE(invalid) << invalid.error().display();
  ASSERT_EQ(invalid->issues.size(), 1u) << core::codec::to_text(*invalid);
  EXPECT_NE(invalid->issues[0].message, kChangedWhileParsing);
  EXPECT_NE(invalid->issues[0].message.find("invalid YAML"), std::string::npos) << invalid->issues[0].message;
}

// One event appended as any store writer without the source lock does
// (sessions, claims): under the project revision read just before.
core::Status append_note(store::opening::StoreHandle& store, const std::string& project) {
  KIV_TRY_ASSIGN(int64_t current, store.connection.query_value<int64_t>(
                                      "SELECT project_revision FROM projects WHERE id=?1", project));
  KIV_TRY(store::events::run_write_transaction(
      store, project, static_cast<uint64_t>(current),
      store::events::new_event("note.added", "A note written during a refresh"),
      [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) -> core::Status { return {}; }));
  return {};
}

// Another process that writes to the store without the source lock: for each
// byte read from `link` it commits one event (one more project revision) and
// answers with a byte. Exits 0 when the other end of `link` is closed.
[[noreturn]] void revision_writer(const fs::path& database, const std::string& project, int link) {
  auto store = store::opening::open_for_write(database);
  if (!store) ::_exit(20);
  char byte = 0;
  while (::read(link, &byte, 1) == 1) {
    if (!append_note(*store, project)) ::_exit(22);
    if (::write(link, &byte, 1) != 1) ::_exit(23);
  }
  ::_exit(0);
}

// The indexer's end of the link to revision_writer. Every write of the
// indexer reads the project revision, then begins its transaction; just as
// the indexer's connection begins a write transaction, the writer is asked to
// commit first, so the revision the indexer read is one behind. The writer
// never stops: it is asked at every such begin. A repeated attempt runs inside
// the run's write batch, which then holds the write lock, so it meets no
// second conflict and the limit of four attempts is never reached this way.
struct RevisionWriterLink {
  int link = -1;
  int advances = 0;
  bool broken = false;

  static int on_statement(unsigned type, void* context, void*, void* sql) {
    auto* self = static_cast<RevisionWriterLink*>(context);
    if (type != SQLITE_TRACE_STMT || self->broken ||
        std::string_view(static_cast<const char*>(sql)) != "BEGIN IMMEDIATE")
      return 0;
    char byte = 'w';
    if (::send(self->link, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(self->link, &byte, 1, 0) != 1)
      self->broken = true;
    else
      ++self->advances;
    return 0;
  }
};

TEST_F(IndexerRaceTest, AWriterAdvancingTheRevisionMakesTheAttemptRepeat) {
  std::string project;
  uint64_t indexed_revision = 0;
  {
    auto store = store::opening::open_for_write(database());
    ASSERT_TRUE(store);
    auto first = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Refresh);
    ASSERT_TRUE(first && first->ok);
    project = first->project_id;
    indexed_revision = first->project_revision;
  }
  // No connection of this process is open across the fork.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  platform::UniqueFd ours(ends[0]);
  platform::UniqueFd theirs(ends[1]);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ours.reset();
    revision_writer(database(), project, theirs.get());
  }
  theirs.reset();

  RevisionWriterLink link{.link = ours.get()};
  std::optional<ProjectionSummary> unchanged;
  std::optional<ProjectionSummary> forced;
  {
    auto store = store::opening::open_for_write(database());
    if (store) {
      sqlite3_trace_v2(store->connection.raw(), SQLITE_TRACE_STMT, &RevisionWriterLink::on_statement, &link);
      // A run that finds nothing changed opens no write transaction, so the writer is never asked.
      auto same = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Refresh);
      if (same) unchanged = *same;
      // Every write transaction of a Force run starts one revision behind.
      auto s = refresh_project_sources(*store, dir_.path(), manifest(), IndexMode::Force);
      if (s)
        forced = *s;
      else
        ADD_FAILURE() << s.error().display();
      sqlite3_trace_v2(store->connection.raw(), 0, nullptr, nullptr);
    }
  }
  ours.reset();  // the writer ends
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  ASSERT_FALSE(link.broken);

  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->unchanged, 2u);
  EXPECT_EQ(unchanged->project_revision, indexed_revision);

  ASSERT_TRUE(forced);
  // Each attempt that met the writer's revision was repeated, and the repeat succeeded.
  EXPECT_GE(link.advances, 1);
  EXPECT_TRUE(forced->ok);
  EXPECT_TRUE(forced->issues.empty());
  EXPECT_EQ(forced->indexed, 2u);
  auto store = store::opening::open_for_write(database());
  ASSERT_TRUE(store);
  auto notes = store->connection.query_value<int64_t>(
      "SELECT count(*) FROM events WHERE event_type='note.added' AND project_revision>?1 AND "
      "project_revision<=?2",
      static_cast<int64_t>(forced->change_window.after_revision),
      static_cast<int64_t>(forced->change_window.through_revision));
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, link.advances);
  for (std::string_view file : {"/goal.md", "/notes.md"})
    EXPECT_EQ(row(*store, *forced, file).freshness, core::SourceFreshness::Fresh) << file;
}

// What an appending process tells the test, in memory the two share.
struct AppendLog {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> appends{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> longest_wait_us{0};
  char first_failure[256] = {};
};

// Appends events in a loop until told to stop. An append whose revision the
// refresh moved on meanwhile is the caller's ordinary conflict and is read
// again; any other failure (the busy store above all) is counted.
[[noreturn]] void append_loop(const fs::path& database, const std::string& project, AppendLog& log) {
  auto store = store::opening::open_for_write(database);
  if (!store) ::_exit(30);
  while (!log.stop.load()) {
    const auto start = std::chrono::steady_clock::now();
    auto written = append_note(*store, project);
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (waited > log.longest_wait_us.load()) log.longest_wait_us.store(waited);
    if (!written && written.error().kind == core::ErrorKind::RevisionConflict) continue;
    if (!written) {
      if (log.failures.fetch_add(1) == 0) {
        const std::string text = written.error().display();
        std::memcpy(log.first_failure, text.data(), std::min(text.size(), sizeof(log.first_failure) - 1));
      }
      continue;
    }
    log.appends.fetch_add(1);
    // An ordinary writer, not one that retakes the lock the moment it lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::_exit(0);
}

// The refresh's connection as seen from its statements: when it took the
// write lock (BEGIN IMMEDIATE done) and gave it back (COMMIT or ROLLBACK
// done), when its write steps began, and how many appends the other process
// had made at each of those moments.
struct LockTrace {
  struct Mark {
    enum Kind { Locked, Released, Step } kind;
    std::chrono::steady_clock::time_point at;
    int64_t appends;
  };
  const AppendLog* log = nullptr;
  std::vector<Mark> marks;

  void add(Mark::Kind kind) {
    marks.push_back({kind, std::chrono::steady_clock::now(), log->appends.load()});
  }
  static int on_statement(unsigned type, void* context, void* statement, void* text) {
    auto* self = static_cast<LockTrace*>(context);
    if (type == SQLITE_TRACE_STMT) {
      if (std::string_view(static_cast<const char*>(text)) == "SAVEPOINT kiv_batch_step")
        self->add(Mark::Step);
      return 0;
    }
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql == "BEGIN IMMEDIATE") self->add(Mark::Locked);
    if (sql == "COMMIT" || sql == "ROLLBACK") self->add(Mark::Released);
    return 0;
  }
  // The longest time the lock was held.
  std::chrono::microseconds longest_hold() const {
    std::chrono::microseconds longest{0};
    const Mark* locked = nullptr;
    for (const Mark& m : marks) {
      if (m.kind == Mark::Locked && locked == nullptr) locked = &m;
      if (m.kind == Mark::Released && locked != nullptr) {
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(m.at - locked->at));
        locked = nullptr;
      }
    }
    return longest;
  }
};

TEST(IndexerContentionTest, AppendsGoOnWhileABigLedgerIsRefreshed) {
  // About 3 MiB, what an ordinary ledger grows to, in a thousand long records:
  // the projection's own write grows with their number, and an instrumented
  // build should keep it inside the store's busy timeout.
  constexpr int kItems = 1'000;
  constexpr size_t kSummaryBytes = 3'100;
  constexpr std::string_view kLedgerManifest =
      "[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\n"
      "path = \"ledger.yaml\"\nadapter = \"yaml-ledger-v1\"\n";
  source::testing::ScratchDir dir;
  dir.write("ledger.yaml", source::testing::yaml_work_ledger(kItems, "a", kSummaryBytes));
  dir.write(".kiv/project.toml", kLedgerManifest);
  const fs::path database = dir.path() / ".kiv/state.db";
  auto m = manifest::parse_manifest(kLedgerManifest);
  ASSERT_TRUE(m) << m.error().display();
  std::string project;
  {
    ASSERT_TRUE(store::opening::open_for_migration(database));
    auto store = store::opening::open_for_write(database);
    ASSERT_TRUE(store);
    auto first = refresh_project_sources(*store, dir.path(), *m, IndexMode::Refresh);
    ASSERT_TRUE(first && first->ok);
    project = first->project_id;
  }
  // Every record changes, so the refresh parses and projects them all again.
  const std::string edited = source::testing::yaml_work_ledger(kItems, "b", kSummaryBytes);
  ASSERT_GT(edited.size(), size_t{3} << 20);
  dir.write("ledger.yaml", edited);

  // No connection of this process is open across the fork.
  void* shared =
      ::mmap(nullptr, sizeof(AppendLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* log = new (shared) AppendLog();
  const pid_t appender = ::fork();
  ASSERT_GE(appender, 0);
  if (appender == 0) append_loop(database, project, *log);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log->appends.load() == 0 && log->failures.load() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  LockTrace trace{.log = log};
  std::optional<ProjectionSummary> refreshed;
  {
    auto store = store::opening::open_for_write(database);
    if (store) {
      sqlite3_trace_v2(store->connection.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE,
                       &LockTrace::on_statement, &trace);
      auto s = refresh_project_sources(*store, dir.path(), *m, IndexMode::Refresh);
      sqlite3_trace_v2(store->connection.raw(), 0, nullptr, nullptr);
      if (s)
        refreshed = *s;
      else
        ADD_FAILURE() << s.error().display();
    }
  }
  log->stop.store(true);
  int status = 0;
  ASSERT_EQ(::waitpid(appender, &status, 0), appender);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "appender status " << status;
  const int64_t appends = log->appends.load();
  const int64_t failures = log->failures.load();
  const std::string first_failure = log->first_failure;
  const auto longest_wait = std::chrono::microseconds(log->longest_wait_us.load());
  ::munmap(shared, sizeof(AppendLog));

  ASSERT_TRUE(refreshed);
  for (const auto& issue : refreshed->issues) ADD_FAILURE() << issue.message;
  EXPECT_EQ(refreshed->indexed, 1u);
  // An append may fail only where the refresh's one write outlasted the store's busy timeout, as it
  // can on an instrumented build on a loaded machine; the parse itself holds no lock (below).
  if (trace.longest_hold() < std::chrono::milliseconds(store::schema::kBusyTimeoutMs)) {
    EXPECT_EQ(failures, 0) << first_failure;
  }
  EXPECT_GT(appends, 0);

  // From the refresh's first write to the beginning of its last one it read
  // and parsed the ledger; appends committed meanwhile, so it held no lock then.
  const auto first_lock =
      std::find_if(trace.marks.begin(), trace.marks.end(),
                   [](const LockTrace::Mark& mark) { return mark.kind == LockTrace::Mark::Locked; });
  const auto last_step =
      std::find_if(trace.marks.rbegin(), trace.marks.rend(),
                   [](const LockTrace::Mark& mark) { return mark.kind == LockTrace::Mark::Step; });
  ASSERT_NE(first_lock, trace.marks.end());
  ASSERT_NE(last_step, trace.marks.rend());
  EXPECT_GT(last_step->appends - first_lock->appends, 0) << "no append committed while the ledger was parsed";
  // Loosely: no append waited much longer than the refresh held the lock.
  EXPECT_LE(longest_wait, 2 * trace.longest_hold() + std::chrono::seconds(2));

  auto store = store::opening::open_for_write(database);
  ASSERT_TRUE(store);
  auto titled = store->connection.query_value<int64_t>(
      "SELECT count(*) FROM work_items WHERE active=1 AND title LIKE 'Record % b'");
  ASSERT_TRUE(titled);
  EXPECT_EQ(*titled, kItems);
  auto notes =
      store->connection.query_value<int64_t>("SELECT count(*) FROM events WHERE event_type='note.added'");
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, appends);
}

// One process's loop: refresh, and in the editor also rewrite a source first.
// Exit status 0 when every failed call was the busy source lock and every
// issue a rewrite caught while parsing.
[[noreturn]] void refresh_loop(const fs::path& root, const manifest::Manifest& manifest, bool editor) {
  auto store = store::opening::open_for_write(root / ".kiv/state.db");
  if (!store) ::_exit(10);
  for (int i = 0; i < 25; ++i) {
    if (editor) {
      const fs::path temp = root / "notes.tmp";
      std::string text = "# Notes {#n}\nEdit " + std::to_string(i) + ".\n";
      FILE* f = std::fopen(temp.c_str(), "w");
      if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        ::_exit(11);
      std::error_code ec;
      fs::rename(temp, root / "notes.md", ec);
      if (ec) ::_exit(11);
    }
    auto s = refresh_project_sources(*store, root, manifest, IndexMode::Refresh);
    if (!s) {
      if (s.error().text != "source transition is busy; retry after the current operation") ::_exit(12);
      continue;
    }
    for (const auto& issue : s->issues)
      if (issue.message != kChangedWhileParsing) ::_exit(13);
  }
  ::_exit(0);
}

TEST_F(IndexerRaceTest, TwoProcessesRefreshingAndEditingLeaveASoundStore) {
  // No connection or lock of this process may be open across the fork.
  const manifest::Manifest m = manifest();
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) refresh_loop(dir_.path(), m, k == 1);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  auto store = store::opening::open_for_write(database());
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->connection.query_value<std::string>("PRAGMA integrity_check"), "ok");
  auto last = refresh_project_sources(*store, dir_.path(), m, IndexMode::Refresh);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_TRUE(last->ok);
  EXPECT_TRUE(last->projection_complete);
}

}  // namespace
}  // namespace kiv::source::indexer
