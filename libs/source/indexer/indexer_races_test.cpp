// The indexer against other processes: a writer rewriting a source while it
// is parsed, and two processes refreshing and editing one project at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/testing/scratch_dir.hpp"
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
