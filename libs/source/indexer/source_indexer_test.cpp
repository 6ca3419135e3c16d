#include "source/indexer/source_indexer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "source/indexer/file_versions.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/file_url.hpp"
#include "source/review_archive/review_archive.hpp"
#include "source/reviews/content_reviews.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/content_review/source_review.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::source::indexer {
namespace {

namespace fs = std::filesystem;
using core::records::ProjectionSummary;

constexpr std::string_view kGoalSource =
    "\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"goal.md\"\nadapter = "
    "\"markdown-heading-v1\"\n";
constexpr std::string_view kDecisionSource =
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\n"
    "adapter = \"markdown-directory-v1\"\n";

std::string platform_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("goal.md", "# Ship {#g}\nSoon.\n");
    dir_.write("adr/0001-a.md", "---\nid: ADR-1\nstatus: accepted\n---\n# Use A\nWe use A.\n");
    dir_.write("adr/0002-b.md", "# Use B\nStatus: proposed\n\nWe use B.\n");
    write_manifest(std::string(kGoalSource) + std::string(kDecisionSource));
    {
      auto created = store::opening::open_for_migration(dir_.path() / ".kiv/state.db");
      ASSERT_TRUE(created) << created.error().display();
    }
    auto store = store::opening::open_for_write(dir_.path() / ".kiv/state.db");
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::move(*store);
  }
  void write_manifest(const std::string& sources) {
    manifest_text_ = "[project]\nname = \"kiv\"\n" + sources;
    dir_.write(".kiv/project.toml", manifest_text_);
  }
  manifest::Manifest manifest() {
    auto m = manifest::parse_manifest(manifest_text_);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : manifest::Manifest{};
  }
  ProjectionSummary refresh(IndexMode mode = IndexMode::Refresh) {
    auto s = refresh_project_sources(store_, dir_.path(), manifest(), mode);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : ProjectionSummary{};
  }
  std::vector<std::string> actions(const ProjectionSummary& s) {
    std::vector<std::string> out;
    for (const auto& e : s.sources) out.push_back(e.action);
    return out;
  }
  int64_t count(std::string_view sql) { return *store_.connection.query_value<int64_t>(sql); }

  source::testing::ScratchDir dir_;
  std::string manifest_text_;
  store::opening::StoreHandle store_;
};

TEST_F(IndexerTest, NoChangeRefreshWritesNothing) {
  ProjectionSummary first = refresh();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(actions(first), (std::vector<std::string>{"indexed", "indexed", "indexed"}));
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE active = 1"), 2);

  const int64_t events = count("SELECT count(*) FROM events");
  const int64_t revision = count("SELECT project_revision FROM projects");
  ProjectionSummary second = refresh();
  EXPECT_EQ(actions(second), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
  EXPECT_TRUE(second.projection_complete);
  EXPECT_EQ(count("SELECT count(*) FROM events"), events);
  EXPECT_EQ(count("SELECT project_revision FROM projects"), revision);
  EXPECT_EQ(second.change_window.after_revision, second.change_window.through_revision);
}

// Before a location counts as unchanged its row is read again; stored
// configuration text in another layout than the indexer's own still holds the
// same configuration and must not read as a change.
TEST_F(IndexerTest, StoredConfigurationInAnotherLayoutStillReadsAsUnchanged) {
  write_manifest(std::string(kGoalSource) + "options = { key_prefix = \"G\" }\n" +
                 std::string(kDecisionSource));
  refresh();
  ASSERT_TRUE(store_.connection.exec(
      "UPDATE sources SET config_json = json_pretty(config_json) WHERE locator LIKE '%goal.md'"));
  ASSERT_EQ(count("SELECT count(*) FROM sources WHERE config_json LIKE '%\n%'"), 1);
  const int64_t events = count("SELECT count(*) FROM events");
  ProjectionSummary again = refresh();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(actions(again), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
  EXPECT_EQ(count("SELECT count(*) FROM events"), events);
}

// The rows of a run's first no-change checks are read together; once the run
// has written, each later check reads its row as stored then. Either way a
// configuration stored in another layout is still the same configuration.
TEST_F(IndexerTest, LocationsAfterAChangedOneAreComparedWithTheStoreAsItIsNow) {
  refresh();
  dir_.write("adr/0001-a.md", "---\nid: ADR-1\nstatus: accepted\n---\n# Use A\nWe use A again.\n");
  ASSERT_TRUE(store_.connection.exec(
      "UPDATE sources SET config_json = json_pretty(config_json) WHERE locator LIKE '%0002-b.md'"));
  const int64_t events = count("SELECT count(*) FROM events");
  ProjectionSummary second = refresh();
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(actions(second), (std::vector<std::string>{"unchanged", "indexed", "unchanged"}));
  EXPECT_GT(count("SELECT count(*) FROM events"), events);

  const int64_t after = count("SELECT count(*) FROM events");
  ProjectionSummary third = refresh();
  EXPECT_EQ(actions(third), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
  EXPECT_EQ(count("SELECT count(*) FROM events"), after);
}

// An unchanged location reports the warnings of its latest projection, not an
// earlier one; so does a location the run registers anew and only scans.
TEST_F(IndexerTest, UnchangedAndPendingLocationsReportTheirLatestWarnings) {
  const auto warnings_of = [](const ProjectionSummary& s, std::string_view file) {
    for (const auto& e : s.sources)
      if (e.locator.ends_with(file)) return e.warnings;
    ADD_FAILURE() << file;
    return std::vector<std::string>{};
  };
  dir_.write("adr/0003-c.md", "# Use C\nStatus: Pending\n\nWe use C.\n");
  const std::vector<std::string> pending = warnings_of(refresh(), "0003-c.md");
  ASSERT_FALSE(pending.empty());
  dir_.write("adr/0003-c.md", "# Use C\nStatus: Maybe\n\nWe use C.\n");
  const std::vector<std::string> maybe = warnings_of(refresh(), "0003-c.md");
  ASSERT_NE(maybe, pending);
  ProjectionSummary again = refresh();
  EXPECT_EQ(actions(again), (std::vector<std::string>{"unchanged", "unchanged", "unchanged", "unchanged"}));
  EXPECT_EQ(warnings_of(again, "0003-c.md"), maybe);

  // Removed, then back: the row the run takes up again was projected before.
  fs::rename(dir_.path() / "adr/0003-c.md", dir_.path() / "0003-c.md");
  EXPECT_EQ(refresh().retired, 1u);
  fs::rename(dir_.path() / "0003-c.md", dir_.path() / "adr/0003-c.md");
  ProjectionSummary scan = refresh(IndexMode::Scan);
  EXPECT_EQ(actions(scan), (std::vector<std::string>{"unchanged", "unchanged", "unchanged", "pending"}));
  EXPECT_EQ(warnings_of(scan, "0003-c.md"), maybe);
}

TEST_F(IndexerTest, ReviewedSourceStaysUnchangedUntilItsBytesChange) {
  dir_.write("goal.md", "# Ship {#g}\npassword=hunter2\n");
  auto review = reviews::review_file(dir_.path(), "goal.md");
  ASSERT_TRUE(review) << review.error().display();
  review->reviewer = "alice";
  review->reviewed_at = 1700000000000;
  for (const auto& f : review->assessment.findings)
    review->decisions.push_back({f.id, "a documented example"});
  ASSERT_TRUE(reviews::record_review(dir_.path(), *review));

  ProjectionSummary first = refresh();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(actions(first), (std::vector<std::string>{"indexed", "indexed", "indexed"}));
  EXPECT_EQ(count("SELECT count(*) FROM source_content_reviews"), 1);
  const int64_t revision = count("SELECT project_revision FROM projects");
  // The stored review is the archived one: nothing to project again.
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
  EXPECT_EQ(count("SELECT project_revision FROM projects"), revision);

  // The archive no longer covers new bytes: the secret is refused, the others stay.
  dir_.write("goal.md", "# Ship {#g}\npassword=hunter3\n");
  ProjectionSummary changed = refresh();
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(actions(changed), (std::vector<std::string>{"failed", "unchanged", "unchanged"}));
}

// A release before the portable form archived a review under the file's URL
// and stored it in that form (the canonical root, the file's URL, the findings
// named at it). That stored review is the archived one: the source is not
// projected again. A stored review that differs in more than its form is a change.
TEST_F(IndexerTest, AReviewStoredInTheEarlierFormIsNoChange) {
  const std::string bytes = "# Ship {#g}\npassword=hunter2\n";
  dir_.write("goal.md", bytes);
  const fs::path root = fs::canonical(dir_.path());
  const auto url = locator::file_url_for_path(root / "goal.md");
  ASSERT_TRUE(url);
  auto assessment = core::content_review::scan_source_content(bytes, *url);
  ASSERT_TRUE(assessment) << assessment.error().display();
  core::content_review::SourceContentReview earlier{.project_root = root.native(),
                                                    .assessment = *assessment,
                                                    .reviewer = "alice",
                                                    .reviewed_at = 1700000000000};
  for (const auto& f : assessment->findings) earlier.decisions.push_back({f.id, "a documented example"});
  dir_.write(".kiv/content-reviews/" + review_archive::review_file_name(*url, bytes),
             review_archive::write_source_content_review(earlier));
  EXPECT_TRUE(refresh().ok);
  const auto store_as_earlier_release = [&](const core::content_review::SourceContentReview& review) {
    const core::Json receipt = core::codec::to_json(review);
    ASSERT_TRUE(store_.connection.execute("UPDATE source_content_reviews SET receipt_json=?1,receipt_id=?2",
                                          core::json::compact(receipt),
                                          *store::content_review::review_receipt_id(receipt)));
  };
  store_as_earlier_release(earlier);
  const int64_t revision = count("SELECT project_revision FROM projects");
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
  EXPECT_EQ(count("SELECT project_revision FROM projects"), revision);

  earlier.decisions.front().reason = "another reason";
  store_as_earlier_release(earlier);
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"indexed", "unchanged", "unchanged"}));
  EXPECT_GT(count("SELECT project_revision FROM projects"), revision);
}

TEST_F(IndexerTest, ChangesScanAndRetirement) {
  refresh();
  // New options are a new configuration: stale, then indexed in the same run.
  write_manifest(std::string(kGoalSource) + "options = { key_prefix = \"G\" }\n" +
                 std::string(kDecisionSource));
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"indexed", "unchanged", "unchanged"}));

  dir_.write("goal.md", "# Ship {#g}\nLater.\n");
  ProjectionSummary scan = refresh(IndexMode::Scan);
  EXPECT_EQ(actions(scan), (std::vector<std::string>{"pending", "unchanged", "unchanged"}));
  EXPECT_TRUE(scan.ok);
  EXPECT_FALSE(scan.projection_complete);
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"indexed", "unchanged", "unchanged"}));

  // A missing file is unavailable; the others still index.
  fs::remove(dir_.path() / "goal.md");
  dir_.write("adr/0003-c.md", "# Use C\nWe use C.\n");
  ProjectionSummary missing = refresh();
  EXPECT_FALSE(missing.ok);
  ASSERT_EQ(missing.issues.size(), 1u);
  EXPECT_EQ(missing.issues[0].mapping, "goal|goal.md");
  EXPECT_EQ(actions(missing), (std::vector<std::string>{"unavailable", "unchanged", "unchanged", "indexed"}));

  // Dropped from the manifest: retired.
  write_manifest(std::string(kDecisionSource));
  ProjectionSummary dropped = refresh();
  EXPECT_EQ(dropped.retired, 1u);
  EXPECT_EQ(dropped.sources.back().action, "retired");
  EXPECT_EQ(dropped.sources.back().freshness, core::SourceFreshness::Stale);
}

// The run finds each location's row among those it listed, ordered by domain
// and locator text, whatever order it meets them in: here the manifest's
// domains run backwards, and a folder's file order is not its URL order
// ("a-x.md" comes before "a{x.md", whose URL "a%7Bx.md" sorts first). Each
// row is its own location's, found again; a dropped domain retires its row alone.
TEST_F(IndexerTest, EveryLocationFindsItsOwnRowInAnyOrder) {
  dir_.write("adr/a-x.md", "# Use X\nWe use X.\n");
  dir_.write("adr/a{x.md", "# Use Y\nWe use Y.\n");
  dir_.write("plan.md", "# Later {#p}\nLater.\n");
  const std::string plan =
      "\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = \"plan.md\"\n"
      "adapter = \"markdown-heading-v1\"\n";
  write_manifest(plan + std::string(kGoalSource) + std::string(kDecisionSource));
  const auto rows_by_location = [&] {
    std::map<std::string, std::string> out;
    auto rows = store::sources::list_active_sources(
        store_, *store_.connection.query_value<std::string>("SELECT id FROM projects"));
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) out[row.domain + " " + row.locator] = row.id;
    return out;
  };
  ProjectionSummary first = refresh();
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.indexed, 6u);
  const auto ids = rows_by_location();
  ASSERT_EQ(ids.size(), 6u);
  const int64_t events = count("SELECT count(*) FROM events");

  ProjectionSummary second = refresh();
  EXPECT_EQ(second.unchanged, 6u);
  EXPECT_EQ(count("SELECT count(*) FROM events"), events);
  EXPECT_EQ(rows_by_location(), ids);
  for (size_t i = 0; i < first.sources.size(); ++i) {
    EXPECT_EQ(second.sources[i].source_id, first.sources[i].source_id);
    EXPECT_EQ(second.sources[i].locator, first.sources[i].locator);
  }

  write_manifest(std::string(kGoalSource) + std::string(kDecisionSource));
  ProjectionSummary dropped = refresh();
  EXPECT_EQ(dropped.unchanged, 5u);
  EXPECT_EQ(dropped.retired, 1u);
  EXPECT_EQ(dropped.sources.back().action, "retired");
  EXPECT_EQ(dropped.sources.back().source_id, first.sources.front().source_id);
}

TEST_F(IndexerTest, RefusalsBeforeAnyRowIsWritten) {
  const std::string url = *locator::file_url_for_path(dir_.path() / "goal.md");
  write_manifest(std::string(kGoalSource) +
                 "\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\nlocator = \"" + url +
                 "\"\nadapter = \"markdown-heading-v1\"\n");
  auto overlap = refresh_project_sources(store_, dir_.path(), manifest(), IndexMode::Refresh);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().text,
            "source " + url + " belongs to overlapping mappings goal|goal.md and goal|" + url);
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 0);

  write_manifest(std::string(kGoalSource));
  dir_.write(std::string(kRelocationMarker), "relocating\n");
  auto pending = refresh_project_sources(store_, dir_.path(), manifest(), IndexMode::Refresh);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text,
            "source relocation pending; inspect source relocate-status and explicitly recover it");
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 0);
  auto lock = store::sources::acquire_source_lock(store_);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(
      refresh_sources_checked(store_, dir_.path(), manifest(), IndexMode::Refresh, *lock, "relocating\n"));
}

TEST_F(IndexerTest, SnapshotsSummariseAndFingerprintTheSourceState) {
  refresh();
  auto snap = snapshot::open_snapshot_store(dir_.path());
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_TRUE(snap->projection_summary.ok);
  EXPECT_EQ(snap->projection_summary.unchanged, 3u);
  const std::string fresh = snap->source_state_fingerprint;
  EXPECT_TRUE(core::hash::is_sha256_fingerprint(fresh));

  // One source made stale: ok false, one pending, and another fingerprint.
  auto rows = store::sources::list_active_sources(store_, snap->projection_summary.project_id);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(store::sources::set_source_freshness(store_, rows->front(), core::SourceFreshness::Stale));
  auto stale = snapshot::open_snapshot_store(dir_.path());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->projection_summary.unchanged, 3u);
  EXPECT_EQ(stale->projection_summary.pending, 1u);
  EXPECT_FALSE(stale->projection_summary.ok);
  EXPECT_NE(stale->source_state_fingerprint, fresh);
  // The earlier copy does not see the later write.
  EXPECT_EQ(*snapshot::source_state_fingerprint(snap->snapshot_store, snap->projection_summary.project_id),
            fresh);

  auto read = snapshot::refresh_and_snapshot(store_, dir_.path());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->projection_summary.indexed, 1u);
  EXPECT_EQ(read->source_state_fingerprint,
            *snapshot::source_state_fingerprint(store_, read->projection_summary.project_id));
  // The lock is free on return.
  EXPECT_TRUE(store::sources::acquire_source_lock(store_));
}

TEST_F(IndexerTest, ReadSnapshotWaitsForTheSourceLockThenGivesUp) {
  auto held = store::sources::acquire_source_lock(store_);
  ASSERT_TRUE(held);
  fs::remove(dir_.path() / ".kiv/project.toml");  // never read while the lock is busy
  auto busy = snapshot::refresh_and_snapshot(store_, dir_.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "source transition is busy; retry after the current operation");
}

TEST_F(IndexerTest, ReadSnapshotReportsTheRevisionOfItsCopy) {
  refresh();
  // Another connection advances the revision without the source lock, as a
  // claim does, racing the refresh and the copy.
  auto other = store::opening::open_for_write(dir_.path() / ".kiv/state.db");
  ASSERT_TRUE(other) << other.error().display();
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) {
      (void)other->connection.exec("UPDATE projects SET project_revision = project_revision + 1");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 30; ++i) {
    auto read = snapshot::refresh_and_snapshot(store_, dir_.path());
    ASSERT_TRUE(read) << read.error().display();
    auto copied =
        store::sources::find_project_by_id(read->snapshot_store, read->projection_summary.project_id);
    ASSERT_TRUE(copied);
    EXPECT_EQ(read->projection_summary.project_revision, copied->project_revision);
  }
  stop = true;
  writer.join();
}

// A refresh knows a file it read before by the file's identity and reads it
// only when that moved: an edit is seen even with the size and modification
// time put back, a version read while its times had not settled is never
// taken as known, and a Force run reads everything.
TEST_F(IndexerTest, AFileIsReadAgainOnlyWhenItsIdentityMoved) {
  const fs::path cache = dir_.path() / ".kiv/state.db-sources.cache";
  ProjectionSummary first = refresh();
  ASSERT_TRUE(first.ok);
  // Every file was written just now: no version is known yet, and nothing is kept.
  EXPECT_FALSE(fs::exists(cache));

  auto sources = store::sources::list_active_sources(store_, first.project_id);
  ASSERT_TRUE(sources);
  std::map<std::string, KnownFileVersion, std::less<>> versions;
  std::string goal_id;
  for (const auto& s : *sources) {
    struct stat st {};
    const fs::path file = fs::path(s.locator.substr(std::string_view("file://").size()));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // What a run that read them long enough after their last write would have kept; one that names
    // other bytes than the row's is not the row's version.
    const bool goal = file.filename() == "goal.md";
    if (goal) goal_id = s.id;
    versions[s.id] = {.fingerprint = goal ? s.fingerprint : core::hash::sha256_fingerprint("other"),
                      .identity = locator::file_identity(st)};
  }
  dir_.write(".kiv/state.db-sources.cache", FileVersions::text_of(versions));
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
  // The goal's version was taken as known, so it is kept; the others were read, too lately written to keep.
  auto known = FileVersions::read_text(platform_read(cache));
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ(known->begin()->first, goal_id);

  // The same size and modification time, other bytes: the change time moved, and the edit is indexed.
  const fs::path goal = dir_.path() / "goal.md";
  struct stat before {};
  ASSERT_EQ(::stat(goal.c_str(), &before), 0);
  dir_.write("goal.md", "# Ship {#g}\nSooN.\n");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, goal.c_str(), times, 0), 0);
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"indexed", "unchanged", "unchanged"}));

  struct stat now {};
  ASSERT_EQ(::stat(goal.c_str(), &now), 0);
  auto current = store::sources::find_active_source(store_, first.project_id, goal_id);
  ASSERT_TRUE(current);
  dir_.write(".kiv/state.db-sources.cache",
             FileVersions::text_of({{goal_id, {current->fingerprint, locator::file_identity(now)}}}));
  EXPECT_EQ(actions(refresh(IndexMode::Force)), (std::vector<std::string>{"indexed", "indexed", "indexed"}));
}

// A store whose decisions an earlier reading of decision documents made: each decision source's
// configuration holds that reading's version, and its rows what that reading gave (a Status section unread:
// no status). A read that proves the sources current without writing finds the projection differs instead
// of showing the old reading; a plain refresh reads every decision source again and gives the current
// reading, and the goal, whose reading did not change, keeps its projection.
TEST_F(IndexerTest, DecisionsAnEarlierReadingMadeAreReadAgainByAPlainRefresh) {
  dir_.write("adr/0002-b.md", "# Use B\n\n## Status\n\nAccepted\n\n## Decision\n\nWe use B.\n");
  ASSERT_TRUE(refresh().ok);
  ASSERT_EQ(count("SELECT count(*) FROM decisions WHERE active=1 AND status='accepted'"), 2);
  const int64_t earlier = kDecisionDirectoryVersion - 1;
  ASSERT_TRUE(store_.connection.exec(fmt::format(
      "UPDATE sources SET config_json=json_set(config_json,'$.adapter_version',{}) "
      "WHERE adapter='markdown-directory-v1'; "
      "UPDATE decisions SET status='unknown',payload_json=json_set(payload_json,'$.status','unknown',"
      "'$.raw_status','') WHERE external_key LIKE '%/0002-b.md'",
      earlier)));
  const std::string goal_fingerprint = *store_.connection.query_value<std::string>(
      "SELECT fingerprint FROM sources WHERE adapter='markdown-heading-v1'");
  const int64_t goal_revision = count("SELECT revision FROM sources WHERE adapter='markdown-heading-v1'");

  auto proven = snapshot::open_project_snapshot(dir_.path(), dir_.path() / ".kiv/state.db",
                                                snapshot::SourceBasis::Verified);
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().text, snapshot::kProjectionDiffers);

  ProjectionSummary again = refresh();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(actions(again), (std::vector<std::string>{"unchanged", "indexed", "indexed"}));
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE active=1 AND status='accepted' AND "
                  "json_extract(payload_json,'$.status')='accepted'"),
            2);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM sources WHERE adapter='markdown-directory-v1' AND "
                              "json_extract(config_json,'$.adapter_version')={}",
                              kDecisionDirectoryVersion)),
            2);
  EXPECT_EQ(*store_.connection.query_value<std::string>(
                "SELECT fingerprint FROM sources WHERE adapter='markdown-heading-v1'"),
            goal_fingerprint);
  EXPECT_EQ(count("SELECT revision FROM sources WHERE adapter='markdown-heading-v1'"), goal_revision);
  EXPECT_EQ(actions(refresh()), (std::vector<std::string>{"unchanged", "unchanged", "unchanged"}));
}

}  // namespace
}  // namespace kiv::source::indexer
