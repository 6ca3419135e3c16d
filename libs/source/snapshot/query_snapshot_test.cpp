#include "source/snapshot/query_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/events/custom_events.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::source::snapshot {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifest =
    "[project]\nname = \"kiv\"\n\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"goal.md\"\n"
    "adapter = \"markdown-heading-v1\"\n";

// A project with one goal document, indexed once; the test holds no handle of its store.
class ProjectSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("goal.md", "# Ship {#g}\nSoon.\n");
    dir_.write(".kiv/project.toml", std::string(kManifest));
    auto store = store::opening::open_for_migration(database());
    ASSERT_TRUE(store) << store.error().display();
    auto refreshed = refresh(*store);
    ASSERT_TRUE(refreshed.projection_complete);
    project_id_ = refreshed.project_id;
  }
  fs::path database() const { return dir_.path() / kStoreRelativePath; }
  core::records::ProjectionSummary refresh(store::opening::StoreHandle& store) {
    auto manifest = manifest::load_manifest(dir_.path());
    EXPECT_TRUE(manifest) << manifest.error().display();
    auto summary =
        indexer::refresh_project_sources(store, dir_.path(), *manifest, indexer::IndexMode::Refresh);
    EXPECT_TRUE(summary) << summary.error().display();
    return summary ? *summary : core::records::ProjectionSummary{};
  }
  uint64_t stored_revision() {
    auto store = store::opening::open_for_read(database());
    EXPECT_TRUE(store) << store.error().display();
    return store::sources::find_project_by_id(*store, project_id_)->project_revision;
  }
  core::Result<QuerySnapshot> open(SourceBasis basis) {
    return open_project_snapshot(dir_.path(), database(), basis);
  }

  testing::ScratchDir dir_;
  std::string project_id_;
};

// Every basis reads the store in place: nothing is copied, the read holds the
// runtime lease while it lives, and it reports its basis as its snapshot.
TEST_F(ProjectSnapshotTest, EveryBasisReadsInPlaceUnderTheLease) {
  const uint64_t copies = store::opening::snapshot_copies_made();
  const uint64_t revision = stored_revision();
  struct Case {
    SourceBasis basis;
    std::string action;
    bool verified;
    bool names_refresh;
  };
  for (const Case& c : {Case{SourceBasis::Recorded, "recorded", false, false},
                        Case{SourceBasis::Verified, "unchanged", true, false},
                        Case{SourceBasis::Refreshed, "unchanged", true, true}}) {
    auto read = open(c.basis);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_TRUE(store::opening::is_read_in_place(read->snapshot_store));
    EXPECT_TRUE(read->snapshot_store.lease.has_value());
    EXPECT_FALSE(store::opening::probe_runtime_lease(database()));
    EXPECT_EQ(read->project.id, project_id_);
    EXPECT_EQ(read->project.project_revision, revision);
    ASSERT_EQ(read->projection_summary.sources.size(), 1u);
    EXPECT_EQ(read->projection_summary.sources[0].action, c.action);
    EXPECT_TRUE(read->projection_summary.projection_complete);
    const core::Json metadata = snapshot_metadata_json(read->project, read->source_state_fingerprint,
                                                       read->projection_summary, c.basis);
    EXPECT_EQ(metadata["source_currentness_verified"], c.verified);
    EXPECT_EQ(metadata["source_refresh_revision"], c.names_refresh ? core::Json(revision) : core::Json());
    EXPECT_EQ(metadata["storage"], "private_memory");
    EXPECT_EQ(metadata["source_state_fingerprint"], read->source_state_fingerprint);
  }
  EXPECT_EQ(store::opening::snapshot_copies_made(), copies);
  EXPECT_EQ(stored_revision(), revision);
}

// A read of an unchanged project proves its sources current without a write
// or the source lock, so it answers while another process holds that lock; a
// changed source is refreshed first, and the read shows what the refresh wrote.
TEST_F(ProjectSnapshotTest, AnUnchangedProjectIsReadWithoutTheSourceLock) {
  auto other = store::opening::open_for_write(database());
  ASSERT_TRUE(other) << other.error().display();
  {
    auto held = store::sources::acquire_source_lock(*other);
    ASSERT_TRUE(held) << held.error().display();
    auto read = open(SourceBasis::Refreshed);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->projection_summary.indexed, 0u);
  }
  dir_.write("goal.md", "# Ship {#g}\nLater.\n");
  auto read = open(SourceBasis::Refreshed);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->projection_summary.indexed, 1u);
  // The read began under the refresh's lock: it shows the refreshed state.
  EXPECT_EQ(read->project.project_revision, stored_revision());
  EXPECT_EQ(read->source_state_fingerprint, *source_state_fingerprint(*other, project_id_));
}

// A verified read that finds the sources moved refuses, whatever the refresh
// over it would have written (a source's row, or the project row itself), and
// the store stays as it was.
TEST_F(ProjectSnapshotTest, AVerifiedReadRefusesWhatARefreshWouldChangeAndWritesNothing) {
  const uint64_t revision = stored_revision();
  const struct {
    std::string_view label;
    std::string_view file;
    std::string bytes;
  } cases[] = {
      {"an edited source", "goal.md", "# Ship {#g}\nLater.\n"},
      {"a renamed project", ".kiv/project.toml",
       "[project]\nname = \"other\"\n" + std::string(kManifest.substr(kManifest.find("\n\n")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.write(c.file, c.bytes);
    auto read = open(SourceBasis::Verified);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, core::ErrorKind::SourceStale);
    EXPECT_EQ(read.error().text, kProjectionDiffers);
    EXPECT_EQ(stored_revision(), revision);
  }
  dir_.write("goal.md", "# Ship {#g}\nSoon.\n");
  dir_.write(".kiv/project.toml", std::string(kManifest));

  // Proven again after an answer: a source edited meanwhile is found then.
  auto read = open(SourceBasis::Verified);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(verify_snapshot_sources(read->snapshot_store, dir_.path(), read->project));
  dir_.write("goal.md", "# Ship {#g}\nLater.\n");
  auto again = verify_snapshot_sources(read->snapshot_store, dir_.path(), read->project);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kProjectionDiffers);
}

// One reader beside eight writing processes for a bounded time (its own CTest
// entry sets the seconds): every read holds one state, in which the revision
// and the event log agree, and no writer fails.
TEST_F(ProjectSnapshotTest, ReadsBesideEightWriters) {
  const char* seconds_text = std::getenv("KIV_READS_BESIDE_WRITERS_SECONDS");
  if (seconds_text == nullptr) GTEST_SKIP() << "runs in its own CTest entry";
  const auto seconds = std::chrono::seconds(std::atoi(seconds_text));
  const auto revision_less_events = [&](store::opening::StoreHandle& read) {
    auto project = store::sources::find_project_by_id(read, project_id_);
    auto events =
        read.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE project_id=?1", project_id_);
    EXPECT_TRUE(project && events);
    return static_cast<int64_t>(project->project_revision) - *events;
  };
  int64_t expected = 0;
  {
    auto first = open(SourceBasis::Recorded);
    ASSERT_TRUE(first) << first.error().display();
    expected = revision_less_events(first->snapshot_store);
  }

  const auto deadline = std::chrono::steady_clock::now() + seconds;
  std::vector<pid_t> writers;
  for (int w = 0; w < 8; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child != 0) {
      writers.push_back(child);
      continue;
    }
    // A writer as `event append` is: open, refresh, append at the revision it read.
    // One that lost every race to a moved revision by the deadline goes on
    // alone until it has written once: a conflict is an answer, not a failure.
    int written = 0;
    const auto last_chance = deadline + std::chrono::seconds(60);
    for (auto now = std::chrono::steady_clock::now(); now < deadline || (written == 0 && now < last_chance);
         now = std::chrono::steady_clock::now()) {
      auto store = store::opening::open_for_write(database());
      if (!store) ::_exit(10);
      if (w % 2 == 0) {
        auto manifest = manifest::load_manifest(dir_.path());
        if (!manifest) ::_exit(11);
        auto refreshed =
            indexer::refresh_project_sources(*store, dir_.path(), *manifest, indexer::IndexMode::Refresh);
        if (!refreshed || !refreshed->ok) ::_exit(11);
      }
      auto project = store::sources::find_project_by_id(*store, project_id_);
      if (!project) ::_exit(12);
      auto appended = store::events::append_custom_event(*store, project_id_, project->project_revision,
                                                         store::events::new_event("test.beside", "written"));
      if (appended) {
        ++written;
      } else if (appended.error().kind != core::ErrorKind::RevisionConflict) {
        ::_exit(13);
      }
    }
    ::_exit(written > 0 ? 0 : 14);
  }

  int reads = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = open(reads % 2 == 0 ? SourceBasis::Refreshed : SourceBasis::Verified);
    ASSERT_TRUE(read) << read.error().display();
    const uint64_t at_open = read->project.project_revision;
    EXPECT_EQ(revision_less_events(read->snapshot_store), expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(store::sources::find_project_by_id(read->snapshot_store, project_id_)->project_revision,
              at_open);
    EXPECT_EQ(revision_less_events(read->snapshot_store), expected);
    ASSERT_TRUE(verify_snapshot_sources(read->snapshot_store, dir_.path(), read->project));
    ++reads;
  }
  for (pid_t writer : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  EXPECT_GT(reads, 0);
  EXPECT_GT(stored_revision(), static_cast<uint64_t>(expected));

  // The restore guard: refused while a read lives, free once it ends.
  {
    auto read = open(SourceBasis::Recorded);
    ASSERT_TRUE(read);
    auto probe = store::opening::probe_runtime_lease(database());
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().text, store::opening::kRuntimeInUseMessage);
  }
  EXPECT_TRUE(store::opening::probe_runtime_lease(database()));
}

}  // namespace
}  // namespace kiv::source::snapshot
