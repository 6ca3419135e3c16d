// The indexer against other processes: a writer rewriting a source while it
// is parsed, a store writer advancing the project revision between the
// indexer's read of it and its write, and two processes refreshing and
// editing one project at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_open.hpp"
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

// Another process that writes to the store without the source lock, as
// sessions and claims do: for each byte read from `link` it commits one event
// (one more project revision) and answers with a byte. Exits 0 when the
// other end of `link` is closed.
[[noreturn]] void revision_writer(const fs::path& database, const std::string& project, int link) {
  auto store = store::opening::open_for_write(database);
  if (!store) ::_exit(20);
  char byte = 0;
  while (::read(link, &byte, 1) == 1) {
    auto current =
        store->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project);
    if (!current) ::_exit(21);
    auto written = store::events::run_write_transaction(
        *store, project, static_cast<uint64_t>(*current),
        store::events::new_event("note.added", "A note written during a refresh"),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) -> core::Status { return {}; });
    if (!written) ::_exit(22);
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
