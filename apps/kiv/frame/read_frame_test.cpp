/*
 * Runs the project openings of the read frame against throwaway project folders and checks what
 * each one fills in, refuses or leaves untouched. A typical case makes a project from a small
 * ledger, opens it, rewrites work.yaml behind the open read, and then compares revisions, metadata
 * or error texts. The project revision is the common yardstick: a refresh that records a change
 * moves it, while a held read keeps the one it opened with. The order of opening, rewriting and
 * refreshing is therefore what most cases turn on. The last cases need no database and feed the
 * JSON headers, the read limit, the text screening and the output printing with hand-made values.
 */
#include "kiv/frame/read_frame.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "context/compile/compile_context.hpp"
#include "context/compile/compiled_context.hpp"
#include "context/request/context_request.hpp"
#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "kiv/testing/project_folder.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/working_context/context_compile.hpp"
#include "runtime/working_context/context_operations.hpp"
#include "store/opening/store_open.hpp"
#include "store/search/search_query.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::cli::frame {
namespace {

using testing::CapturedOutput;
using testing::kBrokenLedger;
using testing::ProjectFolder;

// The recorded starting state of most cases; W-1 is the id that the context cases ask for, so it
// must stay in step with them.
constexpr std::string_view kLedger =
    "work_items:\n  W-1: {title: One, status: ready, acceptance: [It works]}\n";
// Differs from kLedger in the title alone, which is enough for a refresh to record a change and
// move the revision while the id, status and acceptance stay as they were.
constexpr std::string_view kChangedLedger =
    "work_items:\n  W-1: {title: One changed, status: ready, acceptance: [It works]}\n";

// Gives openings with different parameters one signature, so that a single loop can run them all;
// the name goes into the failure trace.
struct Opener {
  const char* name;
  std::function<core::Result<ProjectRead>(const std::string&)> open;
};

// The order is a contract: two tests pair their expected rows with these entries by position, so
// an entry added or moved here needs the same change there. The one with a fixed expected revision
// of 0 stays last, because the test on a made project leaves it out.
const std::vector<Opener>& openers() {
  static const std::vector<Opener> all = {
      {"recorded write",
       [](const std::string& p) { return open_project_write(p, MissingDatabase::InitializeFirst); }},
      {"refreshed write",
       [](const std::string& p) {
         // Without an expected revision this opening can be used on a project at whatever revision
         // it stands; the last entry passes 0 to take the other path.
         return open_refreshed_write(p, std::nullopt, runtime::WritePurpose::Write,
                                     MissingDatabase::InitializeFirst);
       }},
      {"refreshed", [](const std::string& p) { return open_refreshed_read(p); }},
      {"snapshot", [](const std::string& p) { return open_snapshot_read(p, false); }},
      {"cached snapshot", [](const std::string& p) { return open_snapshot_read(p, true); }},
      {"current", [](const std::string& p) { return open_current_read(p); }},
      {"write", [](const std::string& p) { return open_refreshed_write(p, 0); }},
  };
  return all;
}

// The folder has neither a manifest nor a runtime directory, so this covers the earliest refusal,
// before a database is looked for.
TEST(ReadFrameOpening, WithoutRuntimeDirectoryEveryOpenerFailsSourceUnavailableAndCreatesNothing) {
  ProjectFolder folder;
  for (const Opener& opener : openers()) {
    SCOPED_TRACE(opener.name);
    auto read = opener.open(folder.project());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, core::ErrorKind::SourceUnavailable) << read.error().display();
    // Checked inside the loop, so that a directory left behind is reported under the opener that
    // made it.
    EXPECT_FALSE(std::filesystem::exists(folder.root() / ".kiv"));
  }
}

TEST(ReadFrameOpening, WithoutDatabaseEachOpenerNamesItsOwnMessageAndCreatesNoStore) {
  ProjectFolder folder;
  // With the manifest in place the openings get past SourceUnavailable and fail on the absent
  // database instead, with NotFound.
  folder.write_manifest();
  const std::string at_path = "KIV database: " + folder.database().string();
  // One message per opener, in the order of openers(): three name the remedy, the two snapshots
  // use their own shorter wording, and the last two give the database path. The refreshed write
  // shows up under both forms, since MissingDatabase decides which one it uses.
  const std::string expected[] = {std::string(kMissingDatabase),
                                  std::string(kMissingDatabase),
                                  std::string(kMissingDatabase),
                                  std::string(kMissingDatabaseForSnapshot),
                                  std::string(kMissingDatabaseForSnapshot),
                                  at_path,
                                  at_path};
  size_t i = 0;
  for (const Opener& opener : openers()) {
    SCOPED_TRACE(opener.name);
    auto read = opener.open(folder.project());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, core::ErrorKind::NotFound);
    // The macro evaluates its arguments once, so i moves one step per opener. A failed ASSERT
    // above leaves the whole test, so the index cannot slip against the list.
    EXPECT_EQ(read.error().text, expected[i++]);
    EXPECT_FALSE(std::filesystem::exists(folder.database()));
  }
}

// Nothing changes the sources between the openings, so the refreshing ones must leave the revision
// where it was; otherwise the later rows would fail on the revision.
TEST(ReadFrameOpening, EachOpenerFillsTheReadAsItsKindSays) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  const uint64_t revision = folder.revision();
  struct Expected {
    bool refreshed;
    bool summary;
    bool snapshot;
    bool read_only;
  };
  // The columns are refreshed, summary, snapshot and read_only. Row 1, the refreshed write, has
  // refreshed set but no summary because it does not keep one; row 4, the cached snapshot, is the
  // reverse: no refresh, yet a summary taken from the recorded state.
  const Expected expected[] = {{false, false, false, false}, {true, false, false, false},
                               {true, true, false, false},   {true, true, true, false},
                               {false, true, true, true},    {false, false, false, false}};
  // The bound is the six expected rows, not the seven openers: index 6 expects revision 0 and is
  // replaced by the opening after the loop, which passes the real revision.
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Opener& opener = openers()[i];
    SCOPED_TRACE(opener.name);
    auto read = opener.open(folder.project());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->root, folder.root());
    EXPECT_EQ(read->project.id, folder.project_id());
    EXPECT_EQ(read->project.name, "demo");
    EXPECT_EQ(read->project.project_revision, revision);
    EXPECT_EQ(read->source_refresh_performed, expected[i].refreshed);
    EXPECT_EQ(read->source_refresh.has_value(), expected[i].summary);
    EXPECT_EQ(read->snapshot.has_value(), expected[i].snapshot);
    EXPECT_EQ(read->read_only, expected[i].read_only);
    EXPECT_TRUE(verify_snapshot_revision(*read));
  }
  // With the matching revision both checks of the opening pass, and the result looks like row 1:
  // refreshed, but with no summary kept.
  auto write = open_refreshed_write(folder.project(), revision);
  ASSERT_TRUE(write) << write.error().display();
  EXPECT_TRUE(write->source_refresh_performed);
  EXPECT_FALSE(write->source_refresh);
  EXPECT_FALSE(write->read_only);
}

TEST(ReadFrameOpening, SnapshotMetadataOfCachedAndRefreshedSnapshots) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  auto cached = open_snapshot_read(folder.project(), true);
  ASSERT_TRUE(cached) << cached.error().display();
  const core::Json cached_meta = read_metadata_json(*cached);
  EXPECT_EQ(cached_meta["freshness_basis"], "last_recorded_source_state");
  EXPECT_EQ(cached_meta["read_only"], true);
  EXPECT_EQ(cached_meta["source_refresh_performed"], false);
  EXPECT_EQ(cached_meta["ok"], true);
  // A reference into cached_meta, which stays alive to the end of the test, so the fingerprint can
  // still be compared after the second snapshot is open.
  const core::Json& snapshot = cached_meta["snapshot"];
  EXPECT_EQ(snapshot["coherent"], true);
  EXPECT_EQ(snapshot["project_revision"], folder.revision());
  EXPECT_EQ(snapshot["source_currentness_verified"], false);
  // No refresh stands behind a cached snapshot, so there is no revision to name; the key is
  // present and null rather than left out.
  EXPECT_TRUE(snapshot["source_refresh_revision"].is_null());
  EXPECT_EQ(snapshot["storage"], "private_memory");
  EXPECT_EQ(snapshot["version"], 1);
  // Checks the prefix alone, because the digest itself depends on the recorded state.
  EXPECT_TRUE(snapshot["source_state_fingerprint"].get<std::string>().starts_with("sha256:"));

  // Saved after the cached read, so the next opening has a real change to index and the two
  // fingerprints must differ.
  folder.write("work.yaml", kChangedLedger);
  auto fresh = open_snapshot_read(folder.project(), false);
  ASSERT_TRUE(fresh) << fresh.error().display();
  const core::Json meta = read_metadata_json(*fresh);
  EXPECT_EQ(meta["freshness_basis"], "source_refresh");
  EXPECT_EQ(meta["read_only"], false);
  EXPECT_EQ(meta["source_refresh_performed"], true);
  EXPECT_EQ(meta["snapshot"]["source_currentness_verified"], true);
  // The refresh indexed the change; the snapshot holds what it committed.
  EXPECT_EQ(meta["snapshot"]["source_refresh_revision"],
            fresh->source_refresh->change_window.through_revision);
  EXPECT_EQ(meta["snapshot"]["project_revision"], folder.revision());
  EXPECT_EQ(fresh->project.project_revision, folder.revision());
  EXPECT_NE(meta["snapshot"]["source_state_fingerprint"], snapshot["source_state_fingerprint"]);

  auto refreshed = open_refreshed_read(folder.project());
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  // For a read without a snapshot the key is absent, not null, so a consumer has to test for its
  // presence.
  EXPECT_FALSE(read_metadata_json(*refreshed).contains("snapshot"));
}

TEST(ReadFrameOpening, CachedSnapshotNeverMigratesAnOlderStore) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  {
    // A plain SQLite connection sets the version without going through the store openings, which
    // could refuse or upgrade the file.
    auto c = store::sqlite::Connection::open(folder.database().native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c);
    // Changes just the version number kept in the database header and leaves the tables alone, so
    // the refusal below rests on that number.
    ASSERT_TRUE(c->exec("PRAGMA user_version=6"));
  }
  auto read = open_snapshot_read(folder.project(), true);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(read.error().text, "read snapshot requires the current schema; inspect and upgrade explicitly");
  // Looks at the file again through a plain read-only connection, so that the check itself cannot
  // migrate it. A failed query yields 0 and so fails against 6.
  auto c = store::sqlite::Connection::open(folder.database().native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->query_value<int64_t>("PRAGMA user_version").value_or(0), 6);
}

// All four handles are opened before the source changes, so each starts at the revision in before;
// what differs is whether it holds a read transaction.
TEST(ReadFrameRevision, ASnapshotDoesNotSeeLaterWritesButADatabaseReadDoes) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  const uint64_t before = folder.revision();
  auto snapshot = open_snapshot_read(folder.project(), true);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  // A write opening holds no read state, so its later query of the revision sees what others have
  // committed; it is the contrast to the three reads.
  auto database = open_project_write(folder.project());
  ASSERT_TRUE(database) << database.error().display();
  auto held = open_held_read(folder.project());
  ASSERT_TRUE(held) << held.error().display();
  auto current = open_current_read(folder.project());
  ASSERT_TRUE(current) << current.error().display();

  folder.write("work.yaml", kChangedLedger);
  // Commits the change through another opening while the four handles are still open.
  folder.refresh();
  const uint64_t after = folder.revision();
  ASSERT_GT(after, before);

  EXPECT_TRUE(verify_snapshot_revision(*snapshot));
  // The reads the read commands open hold their state as a snapshot does.
  EXPECT_TRUE(verify_snapshot_revision(*held));
  EXPECT_TRUE(verify_snapshot_revision(*current));
  EXPECT_EQ(held->project.project_revision, before);
  // Reads the revision again through the write's store and finds the new one. The error gives the
  // revision at open as expected and the one just read as actual.
  auto moved = verify_snapshot_revision(*database);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(),
            "revision conflict: expected " + std::to_string(before) + ", actual " + std::to_string(after));
}

// A snapshot read answers in place exactly as a private copy of the same
// state answers, for each read the read commands make: the status and ready
// views, a work item's detail, a search (whose stale index the read in place
// builds beside the store, the copy in its own tables) and a compiled context.
TEST(ReadFrameTwoRoads, AReadInPlaceAnswersAsACopyOfItsStateDoes) {
  ProjectFolder folder;
  // W-2 depends on W-1 so that status, ready queue and detail have a dependency to work out, and
  // the word fence stands in one title so that the search has exactly one hit.
  folder.make_project(
      "work_items:\n  W-1: {title: One fence, status: ready, acceptance: [It works]}\n"
      "  W-2: {title: Two, status: ready, depends_on: [W-1], acceptance: [It works]}\n");
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "refreshed");
    auto read = open_snapshot_read(folder.project(), cached);
    ASSERT_TRUE(read) << read.error().display();
    // Without this the comparison could end up setting one copy against another and prove nothing
    // about reading in place.
    ASSERT_TRUE(store::opening::is_read_in_place(read->store));
    // Copied from the read's own store, so both sides hold the same state by construction.
    auto copy = store::opening::snapshot_into_memory(read->store, store::opening::memory_copy_limit());
    ASSERT_TRUE(copy) << copy.error().display();
    // Collects the answers of one store into a JSON object. It uses EXPECT with explicit checks
    // because ASSERT needs a function returning void; a failed part is left out of the object, and
    // the failure is already reported.
    const auto answers = [&](store::opening::StoreHandle& store) {
      core::Json out;
      auto reads = runtime::status::read_status(store, read->project, std::nullopt, std::nullopt, true);
      EXPECT_TRUE(reads) << reads.error().display();
      if (!reads) return out;
      out["status"] = runtime::status::full_status_view(read->project, *reads).value;
      out["ready"] = runtime::status::ready_queue_json(*reads, 10);
      auto detail =
          runtime::work_rows::work_detail(store, read->project.id, "W-2", std::nullopt, std::nullopt);
      EXPECT_TRUE(detail) << detail.error().display();
      if (detail) out["work"] = detail->value;
      auto found = store::search::search_entry(store, read->project.id, {.text = "fence", .limit = 10});
      EXPECT_TRUE(found) << found.error().display();
      if (found) out["search"] = core::codec::to_json(*found);
      auto compiled = context::compile::compile_work_context_on_snapshot(
          store, read->root, context::request::default_context_request(), std::nullopt, nullptr);
      EXPECT_TRUE(compiled) << compiled.error().display();
      if (compiled) out["context"] = *context::compile::serialize_compiled_context(*compiled);
      return out;
    };
    const core::Json in_place = answers(read->store);
    // Guards the comparison below: two searches that both found nothing would be equal too.
    EXPECT_EQ(in_place["search"]["hits"].size(), 1u);
    // Comparing the printed text instead of the values makes a mismatch show up as a readable line
    // difference.
    EXPECT_EQ(core::json::pretty(in_place), core::json::pretty(answers(*copy)));
  }
}

// The context reads answer from their one read, as status does: a source an
// editor saves after the read began (while another agent writes beside it)
// is no gap of the context, and the next read sees it. On a store that may
// only be read, the compile still names what it could not record.
TEST(ReadFrameContext, ASourceSavedAfterTheContextReadBeganIsNoGapOfIt) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  // Must come before the save below: the point is a change that arrives once the read has begun.
  auto read = open_context_read(folder.project());
  ASSERT_TRUE(read) << read.error().display();
  folder.write("work.yaml", kChangedLedger);

  // The three context operations that follow share this one opened read, so they must all agree on
  // the state before the save.
  const runtime::OpenedRead opened = opened_read(*read);
  auto compiled =
      runtime::working_context::compile_work_context(opened, {.input = {.work = "W-1", .detached = true}});
  ASSERT_TRUE(compiled) << compiled.error().display();
  // Looks for one particular code instead of an empty list, since other issues of the context
  // would not contradict the case.
  for (const auto& issue : compiled->context.completeness.issues)
    EXPECT_NE(issue.code, "source_refresh_failed") << issue.reason;
  EXPECT_TRUE(compiled->context.completeness.source_fresh);
  auto bootstrap = runtime::working_context::bootstrap_work_context(opened, {.work = "W-1"});
  ASSERT_TRUE(bootstrap) << bootstrap.error().display();
  auto delta = runtime::working_context::work_context_delta(opened, {.work = "W-1"});
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_TRUE(delta->source_refresh_ok);

  auto next = open_context_read(folder.project());
  ASSERT_TRUE(next) << next.error().display();
  // Opening again refreshes, records kChangedLedger and moves the revision; this also makes the
  // changed title the recorded state for the cached read below.
  EXPECT_GT(next->project.project_revision, read->project.project_revision);

  // The recorded state a read-only store falls back to is proven over the read as before.
  auto cached = open_snapshot_read(folder.project(), true);
  ASSERT_TRUE(cached) << cached.error().display();
  // The recorded state now has the changed title while the file has the first one again, so the
  // cached read is behind its source.
  folder.write("work.yaml", kLedger);
  auto recorded = runtime::working_context::compile_work_context(
      opened_read(*cached), {.input = {.work = "W-1", .detached = true}});
  // The compile still succeeds; the difference is reported through source_fresh instead of an
  // error.
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_FALSE(recorded->context.completeness.source_fresh);
}

// Sets the openings that refuse an incomplete projection against those that keep it in the
// summary, on the same broken source.
TEST(ReadFrameRefresh, AnIncompleteRefreshIsRefusedWhereTheOpenerSaysSo) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  folder.write("work.yaml", kBrokenLedger);

  // What the refresh could record of the broken source it committed: the refusal names the revision it left.
  const uint64_t before = folder.revision();
  // No expected revision is given, so the refusal can come only from the incomplete refresh and
  // not from a revision conflict.
  auto refreshed = open_refreshed_write(folder.project(), std::nullopt);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, core::ErrorKind::SourceStale);
  // A refused opening is not a rollback: the refresh has committed, and a caller that retries with
  // its old revision would meet a conflict.
  ASSERT_GT(folder.revision(), before);
  EXPECT_EQ(refreshed.error().text, std::string(kWriteRefreshIncomplete) +
                                        "; its refresh moved the project to revision " +
                                        std::to_string(folder.revision()) + ", which a retry expects");
  const core::ErrorReport moved = core::render_report(refreshed.error());
  ASSERT_TRUE(moved.details);
  // The same revision is given as a field of the details, so a program need not parse it out of
  // the message.
  EXPECT_EQ((*moved.details)["project_revision"], folder.revision());
  // A recorded write refreshes nothing, so the broken source does not stand in its way.
  EXPECT_TRUE(open_project_write(folder.project()));

  // The failed projection is recorded: a cached snapshot reports it pending.
  auto cached = open_snapshot_read(folder.project(), true);
  ASSERT_TRUE(cached) << cached.error().display();
  EXPECT_EQ(read_metadata_json(*cached)["ok"], false);
  auto stale = require_source_refresh(*cached);
  ASSERT_FALSE(stale);
  // display() puts the prefix of the error kind before the text, while the checks on text compare
  // the bare message.
  EXPECT_EQ(stale.error().display(), std::string("source is stale: ") + std::string(kRefreshIncomplete));

  // Unlike the write above, this opening succeeds with the projection incomplete; the caller
  // learns of it from ok and source_issues, or by calling require_source_refresh.
  auto read = open_refreshed_read(folder.project());
  ASSERT_TRUE(read) << read.error().display();
  const core::Json meta = read_metadata_json(*read);
  EXPECT_EQ(meta["ok"], false);
  ASSERT_EQ(meta["source_issues"].size(), 1u);
  const core::Json& issue = meta["source_issues"][0];
  for (const char* key : {"code", "locator", "mapping", "message"}) EXPECT_TRUE(issue.contains(key)) << key;
  EXPECT_FALSE(require_source_refresh(*read));

  // A write refused so carries the issues that stopped it, in the form a read reports them; a refresh that
  // committed nothing more leaves the revision as it was, and says nothing of it.
  auto write = open_refreshed_write(folder.project(), folder.revision());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, core::ErrorKind::SourceStale);
  // The whole text is compared, which shows that the part about a moved revision is missing: this
  // refresh met the same broken source again and had nothing more to commit.
  EXPECT_EQ(write.error().text, kWriteRefreshIncomplete);
  const core::ErrorReport report = core::render_report(write.error());
  ASSERT_TRUE(report.details);
  // Both lists come from the same broken source, so a consumer can read the issues of a refused
  // write and of a read with the same code.
  EXPECT_EQ((*report.details)["source_issues"], meta["source_issues"]);
  EXPECT_FALSE(report.details->contains("project_revision"));
  EXPECT_EQ(core::render_details_text(report.details),
            "\n  Source issue: " + issue["locator"].get<std::string>() + ": " +
                issue["message"].get<std::string>());
}

TEST(ReadFrameRefresh, WriteOpeningChecksTheRevisionBeforeAndAfterItsRefresh) {
  ProjectFolder folder;
  folder.make_project(kLedger);
  const uint64_t before = folder.revision();

  // No revision of the project matches before + 7, so the check ahead of the refresh refuses, and
  // the actual revision in the message is still before.
  auto stale = open_refreshed_write(folder.project(), before + 7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "revision conflict: expected " + std::to_string(before + 7) +
                                         ", actual " + std::to_string(before));

  folder.write("work.yaml", kChangedLedger);
  // The expected revision is right when the opening starts, so the first check passes; the refresh
  // then indexes the changed ledger, and the second check finds after instead of before.
  auto moved = open_refreshed_write(folder.project(), before);
  ASSERT_FALSE(moved);
  const uint64_t after = folder.revision();
  ASSERT_GT(after, before);
  EXPECT_EQ(moved.error().display(),
            "revision conflict: expected " + std::to_string(before) + ", actual " + std::to_string(after));

  // The retry a caller is meant to make: the change is already recorded, so this refresh leaves
  // the revision at after and both checks pass.
  auto retried = open_refreshed_write(folder.project(), after);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->project.project_revision, after);
  // Gives up the write's store before the next openings work on the same database.
  retried->store.close();

  // A checkpoint's opening refuses in the checkpoint's own words, before its refresh and after it alike.
  auto checkpoint_at = [&](uint64_t expected) {
    // Goes to the runtime opening directly with the Checkpoint purpose, which selects the error
    // kind; the database path has to be spelled out here.
    return runtime::open_write(folder.root(), folder.root() / ".kiv" / "state.db", expected,
                               runtime::WritePurpose::Checkpoint);
  };
  // Puts a change in waiting for both checkpoint openings; the first must refuse without recording
  // it, so that the second still has something to refresh.
  folder.write("work.yaml", kLedger);
  auto stale_checkpoint = checkpoint_at(before);
  ASSERT_FALSE(stale_checkpoint);
  EXPECT_EQ(stale_checkpoint.error().kind, core::ErrorKind::CheckpointRevisionConflict);
  // The actual revision is still after, although a changed source was waiting: the refusal came
  // before the refresh.
  EXPECT_EQ(stale_checkpoint.error().display(),
            core::Error::checkpoint_revision_conflict(before, after).display());
  auto moved_checkpoint = checkpoint_at(after);
  ASSERT_FALSE(moved_checkpoint);
  const uint64_t last = folder.revision();
  // This opening did run its refresh, which recorded the waiting change and moved the revision
  // from after to last.
  ASSERT_GT(last, after);
  EXPECT_EQ(moved_checkpoint.error().kind, core::ErrorKind::CheckpointRevisionConflict);
  EXPECT_EQ(moved_checkpoint.error().display(),
            core::Error::checkpoint_revision_conflict(after, last).display());
}

// Builds a read with no store opened, fit for the functions that look at its fields alone. The
// revision is a fixed 12, and a read-only one counts as not refreshed, as with a cached snapshot.
ProjectRead summary_read(core::records::ProjectionSummary summary, bool read_only) {
  ProjectRead read;
  read.project.project_revision = 12;
  read.source_refresh_performed = !read_only;
  read.source_refresh = std::move(summary);
  read.read_only = read_only;
  return read;
}

TEST(ReadFrameHeaders, MetadataCountsWarningsAndListsIssuesInOrder) {
  core::records::ProjectionSummary summary;
  // ok follows this flag and not the issue list: the expected JSON has ok true beside two issues.
  summary.projection_complete = true;
  // The warnings are reported as a total over the sources, here 3 + 2 + 0 = 5, and not as texts.
  summary.sources.push_back({.source_id = "A", .warnings = {"w1", "w2", "w3"}});
  summary.sources.push_back({.source_id = "B", .warnings = {"w4", "w5"}});
  summary.sources.push_back({.source_id = "C"});
  // Has neither locator nor details, and the output treats the two differently: the locator is
  // printed as null, while the details key is left out.
  summary.issues.push_back({.mapping = "m1", .code = "c1", .message = "first"});
  summary.issues.push_back({.mapping = "m2",
                            .locator = "file:///x",
                            .code = "c2",
                            .message = "second",
                            .details = core::Json{{"k", 1}}});
  const core::Json meta = read_metadata_json(summary_read(summary, false));
  // An exact text comparison, so it also fixes the key order, which is alphabetical at each level.
  EXPECT_EQ(core::json::compact(meta),
            "{\"freshness_basis\":\"source_refresh\",\"ok\":true,\"project_revision\":12,\"read_only\":false,"
            "\"source_issues\":[{\"code\":\"c1\",\"locator\":null,\"mapping\":\"m1\",\"message\":\"first\"},"
            "{\"code\":\"c2\",\"details\":{\"k\":1},\"locator\":\"file:///x\",\"mapping\":\"m2\",\"message\":"
            "\"second\"}],\"source_refresh_performed\":true,\"source_warnings\":5}");
}

TEST(ReadFrameHeaders, EnvelopeReportsTheRevisionItIsGivenAndTheFreshnessOfTheOpening) {
  // The read itself holds revision 12, but 40 is printed: a caller that has written passes its new
  // revision.
  EXPECT_EQ(core::json::compact(read_envelope_json(summary_read({}, false), 40)),
            "{\"freshness_basis\":\"source_refresh\",\"ok\":true,\"project_revision\":40,"
            "\"source_refresh_performed\":true}");
  // With no refresh and no summary the basis is runtime_database, the third value beside
  // source_refresh and last_recorded_source_state.
  ProjectRead plain;
  EXPECT_EQ(core::json::compact(read_envelope_json(plain, 3)),
            "{\"freshness_basis\":\"runtime_database\",\"ok\":true,\"project_revision\":3,"
            "\"source_refresh_performed\":false}");
}

TEST(ReadFrameHelpers, ReadLimitBoundsTheLimitFirstThenTheContent) {
  struct Case {
    uint64_t length;
    uint64_t limit;
    std::string_view refusal;  // empty: accepted
  };
  // Covers both ends of the limit, 1 and 16777216 (16 * 1024 * 1024), and content exactly at and
  // one byte over it. In the third row both numbers are too large and the message about the limit
  // wins, so the limit is checked first. Empty content passes under a valid limit.
  const Case cases[] = {
      {0, 0, "read limit must be 1..16777216 bytes"},
      {0, 16777217, "read limit must be 1..16777216 bytes"},
      {16777218, 16777217, "read limit must be 1..16777216 bytes"},
      {16777216, 16777216, ""},
      {16777217, 16777216, "content has 16777217 bytes; read limit is 16777216"},
      {1, 1, ""},
      {2, 1, "content has 2 bytes; read limit is 1"},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.limit));
    auto checked = check_read_limit(c.length, c.limit);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(checked.error().text, c.refusal);
  }
}

TEST(ReadFrameHelpers, DisplayTextIsAnExcerptOrWithheld) {
  // Outer blanks are dropped, and a run of blanks, line ends and tabs within the text becomes one
  // space.
  EXPECT_EQ(screen_display_text("  two\n\twords  "), "two words");
  // The whole text is replaced, not just the part that looks like a secret.
  EXPECT_EQ(screen_display_text("login with password=hunter2 please"), "[sensitive content withheld]");
  const std::string long_text(300, 'x');
  const std::string shown = screen_display_text(long_text);
  EXPECT_TRUE(shown.ends_with("…"));
  // The excerpt is 240 characters with its ellipsis, so 239 of the 300 remain. The ellipsis counts
  // as one character although it takes three bytes in UTF-8, so the length in bytes is larger.
  EXPECT_EQ(shown, std::string(239, 'x') + "…");
}

TEST(ReadFrameHelpers, OutputIsPrettyJsonOrTextWithOneNewlineAndNothingOnAFailure) {
  // The keys are given as b, a and are expected back as a, b: the printed order is sorted and does
  // not depend on how the value was built.
  const core::Json value{{"b", 1}, {"a", {true}}};
  CapturedOutput json;
  ASSERT_TRUE(emit_output(json, value, "ignored", true));
  EXPECT_EQ(json.text(), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}\n");
  CapturedOutput text;
  ASSERT_TRUE(emit_output(text, value, "Line one\nLine two", false));
  EXPECT_EQ(text.text(), "Line one\nLine two\n");
  CapturedOutput broken;
  // The byte 0xff cannot occur in UTF-8, so the string cannot be written as JSON.
  auto refused = emit_output(broken, core::Json{{"a", std::string("\xff")}}, "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::Json);
  // Nothing reached the output, so the value must be turned into text completely before the first
  // write.
  EXPECT_EQ(broken.text(), "");
}

}  // namespace
}  // namespace kiv::cli::frame
