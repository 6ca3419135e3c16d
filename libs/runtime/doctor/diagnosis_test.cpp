/*
 * Runs the doctor against fixture projects whose files, store rows or receipts were put into one
 * known state, then compares the findings exactly. Most tests arrange the state, call diagnose()
 * and check code, severity, object and message, along with the counters and the verdict in
 * `database.ok`. The verdict covers the whole diagnosis, so a single warning turns it false while
 * an info finding leaves it true. Later parts vary the manifest by parameter, install client
 * hooks, and leave writers' receipts unfinished until a recover settles them. Several tests
 * diagnose twice, to show that a finding disappears once its cause is gone.
 */
#include "runtime/doctor/diagnosis.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "platform/temp_dir.hpp"
#include "platform/testing/temp_folders.hpp"
#include "runtime/client_hooks/codex_hooks.hpp"
#include "runtime/doctor/internal/paused_diagnosis.hpp"
#include "runtime/doctor/internal/swept_leftovers.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/testing/host_save_project.hpp"
#include "runtime/testing/management_project.hpp"
#include "runtime/testing/own_temp_directory.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/artifacts/artifact_registry.hpp"
#include "store/client/client_binding.hpp"
#include "store/events/write_transaction.hpp"

namespace kiv::runtime::doctor {
namespace {

namespace fs = std::filesystem;

// 1 MiB, far above the artifacts registered here; the test of the cap itself passes a smaller one.
constexpr uint64_t kCap = 1048576;

// The keys of the outermost object of compact JSON text, in written order.
std::vector<std::string> top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Braces inside strings never reach this count, because a string is stepped over as a whole
    // below.
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    // Finds the closing quote. A backslash advances by two, so an escaped quote does not end the
    // string.
    size_t end = i + 1;
    while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // A string at depth 1 followed directly by a colon is a key, which is why the text must be
    // compact. {"a":{"b":1},"c":"d"} yields a and c: b sits at depth 2, and d is followed by a
    // brace.
    if (depth == 1 && text[end + 1] == ':') keys.push_back(text.substr(i + 1, end - i - 1));
    // Continues behind the closing quote, which would otherwise be taken for the start of another
    // string.
    i = end;
  }
  return keys;
}

// Keeps the order of the report, so comparing the result checks the sorting as well as the codes.
std::vector<std::string> codes(const DoctorReport& report) {
  std::vector<std::string> out;
  for (const DoctorFinding& f : report.findings) out.push_back(f.code);
  return out;
}

class DoctorTest : public testing::ManagementProject {
 protected:
  fs::path database() const { return project.root() / source::snapshot::kStoreRelativePath; }

  // The doctor sweeps the temporary directory: its own, so that nothing another test left there is named.
  const testing::OwnTempDirectory temp;

  // A failed diagnosis is recorded as a test failure and answered with an empty report, so the
  // caller never dereferences an error.
  DoctorReport diagnose(uint64_t cap = kCap) {
    auto report = diagnose_project(project.root(), database(), cap);
    EXPECT_TRUE(report) << report.error().display();
    return report ? *report : DoctorReport{};
  }

  // Registers an artifact at `locator` with this digest and size; its id.
  std::string register_artifact(const std::string& locator, const std::string& sha256, uint64_t size) {
    // The artifact names a source event, so an event is committed first. This commit moves the
    // project revision, and the call below therefore asks revision() again instead of reusing the
    // first value.
    auto note = store::events::run_write_transaction(
        project.store, project_id, revision(), store::events::new_event("note.added", "build finished"),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) -> core::Status { return {}; });
    EXPECT_TRUE(note) << note.error().display();
    auto written =
        store::artifacts::record_artifact(project.store, project_id, revision(),
                                          {.artifact_type = "report",
                                           .locator = locator,
                                           .sha256 = sha256,
                                           .size = size,
                                           .mime = "text/plain",
                                           .source_event_id = note ? note->event.id : std::string()});
    EXPECT_TRUE(written) << written.error().display();
    return written ? written->artifact.id : std::string();
  }
  // Writes `bytes` at the relative path and registers them truthfully.
  std::string add_artifact(const std::string& relative, const std::string& bytes) {
    // Digest and size are taken from the bytes written. Tests that need false metadata call
    // register_artifact directly.
    project.write(relative, bytes);
    return register_artifact(relative, core::hash::sha256_hex(bytes), bytes.size());
  }
};

// The database path names no file, so InvalidInput instead of NotFound proves that the cap was
// judged before the store was opened.
TEST_F(DoctorTest, ArtifactCapOutsideItsRangeIsRefusedBeforeTheDatabaseOpens) {
  const fs::path missing = project.root() / "no-such.db";
  for (uint64_t cap : {uint64_t{0}, kMaxArtifactReadCap + 1}) {
    auto refused = diagnose_project(project.root(), missing, cap);
    ASSERT_FALSE(refused) << cap;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text, "doctor artifact read cap must be 1..1073741824 bytes");
  }
  // Both ends of the range are valid, this time with the real store.
  for (uint64_t cap : {uint64_t{1}, kMaxArtifactReadCap}) {
    auto accepted = diagnose_project(project.root(), database(), cap);
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_TRUE(accepted->database.ok) << cap;
  }
  // The cap is valid now, so the missing store is what gets reported.
  auto no_database = diagnose_project(project.root(), missing, 1);
  ASSERT_FALSE(no_database);
  EXPECT_EQ(no_database.error().kind, core::ErrorKind::NotFound);
  // Beside the project's manifest, as in a fresh clone, the missing store names its one repair; without
  // one it is a plain missing store.
  EXPECT_TRUE(no_database.error().text.ends_with(kStoreMissingRepair)) << no_database.error().text;
  // Takes away one of the conditions for the repair hint; the error kind must stay the same
  // without it.
  fs::remove(project.root() / ".kiv/project.toml");
  auto no_manifest = diagnose_project(project.root(), missing, 1);
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(no_manifest.error().text.find("init --accept"), std::string::npos) << no_manifest.error().text;
}

// What killed commands left of their own temporary files the doctor removes
// and names, each an info finding that leaves the verdict as it was; a
// folder whose owner runs, folders of the user's with names of the shape of
// the program's (neither removed nor named), and a restore's journal, stay.
// A second doctor finds nothing more. The rollback copy of a restore killed
// before its journal goes; one beside a journal that cannot be read stays.
TEST_F(DoctorTest, SweepsAndNamesWhatKilledCommandsLeft) {
  // Made first: making one sweeps too.
  auto live = platform::PrivateTempDir::create("kiv-live-");
  // The folder belongs to this running process, so the sweep has to leave it alone.
  ASSERT_TRUE(live) << live.error().display();
  const fs::path copy = temp.abandoned("kiv-copy-", 4096);
  // Kept in a list so that the end of the test can ask whether any of them changed.
  const std::vector<fs::path> users = platform::testing::plant_users_folders(temp.path());
  // This restore has a journal, "{}", that cannot be read as one. Its unfinished staging copy is
  // swept, while the rollback copy beside it stays.
  const fs::path restore = project.root() / ".kiv/restores/01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const fs::path staging = restore / "rollback/state.db-01ARZ3NDEKTSV4RRFFQ69G5FAW.tmp";
  project.write(".kiv/restores/01ARZ3NDEKTSV4RRFFQ69G5FAV/receipt.json", "{}");
  project.write(".kiv/restores/01ARZ3NDEKTSV4RRFFQ69G5FAV/rollback/state.db-01ARZ3NDEKTSV4RRFFQ69G5FAW.tmp",
                "part of a store");
  project.write(".kiv/restores/01ARZ3NDEKTSV4RRFFQ69G5FAV/rollback/state.db", "a store");
  // This second restore has a rollback copy but no receipt.json, the mark of one killed before its
  // journal was written, so the copy goes.
  const fs::path unbegun = project.root() / ".kiv/restores/01ARZ3NDEKTSV4RRFFQ69G5FAX/rollback/state.db";
  project.write(".kiv/restores/01ARZ3NDEKTSV4RRFFQ69G5FAX/rollback/state.db", "a whole store");

  const DoctorReport report = diagnose();
  // Listed in the order in which finish sorts by code: copy, rollback, staging. The sizes are the
  // lengths of the planted contents: "a whole store" has 13 bytes and "part of a store" has 15.
  const std::vector<DoctorFinding> expected = {
      {.code = "abandoned_copy_removed",
       .severity = "info",
       .object_kind = "temporary_folder",
       .object_id = copy.native(),
       .message = internal::removed_folder_message(4096)},
      {.code = "abandoned_rollback_removed",
       .severity = "info",
       .object_kind = "restore_rollback",
       .object_id = unbegun.native(),
       .message = internal::removed_rollback_message(13)},
      {.code = "abandoned_staging_removed",
       .severity = "info",
       .object_kind = "restore_staging",
       .object_id = staging.native(),
       .message = internal::removed_staging_message(15)},
  };
  // Compares the whole list, so a finding about the live folder or the user's folders would fail
  // here too.
  EXPECT_EQ(report.findings, expected) << core::codec::to_text(report.findings);
  EXPECT_TRUE(report.database.ok);
  // The expected findings were built with the same message functions that the doctor uses, so the
  // literal texts are pinned separately here and below.
  EXPECT_EQ(
      expected[0].message,
      "Removed a private temporary folder of 4096 bytes that a killed kiv command left; the process that "
      "made it is gone.");
  EXPECT_EQ(
      expected[2].message,
      "Removed a restore staging of 15 bytes that a killed restore or recovery left unfinished; journals "
      "and rollback copies stay.");
  EXPECT_EQ(
      expected[1].message,
      "Removed a rollback copy of 13 bytes that a restore killed before it began left; the database was "
      "never touched, and the restore's journal stays.");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(platform::testing::users_folders_changed(users), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(live->path()));
  EXPECT_TRUE(fs::exists(restore / "receipt.json"));
  EXPECT_TRUE(fs::exists(restore / "rollback/state.db"));
  EXPECT_FALSE(fs::exists(unbegun));
  // The first run removed what it named, so a second has nothing to report.
  EXPECT_TRUE(diagnose().findings.empty());
}

// Fixes what a report without findings looks like, including the order in which its fields are
// written.
TEST_F(DoctorTest, HealthyProjectIsCleanAndWrittenInDeclaredOrder) {
  const DoctorReport report = diagnose();
  EXPECT_TRUE(report.database.ok);
  EXPECT_TRUE(report.database_ok);
  EXPECT_TRUE(report.findings.empty()) << core::codec::to_text(report.findings);
  EXPECT_TRUE(report.read_only);
  EXPECT_FALSE(report.source_refresh_performed);
  EXPECT_EQ(report.project_id, project_id);
  EXPECT_EQ(report.project_revision, revision());
  // Equal to project_revision because nothing was committed between the audit and the final read.
  EXPECT_EQ(report.observed_final_revision, revision());
  EXPECT_GT(report.checked_at, 0);
  EXPECT_EQ(report.sources_checked, 1u);
  EXPECT_EQ(report.artifacts_checked, 0u);
  // Three limitations stand in every report; a fourth is added only when the database is unsound.
  EXPECT_EQ(report.limitations,
            (std::vector<std::string>{std::string(kLivenessLimitation), std::string(kLiveWriterLimitation),
                                      std::string(kReadCapLimitation)}));

  const std::string text = core::codec::to_text(report);
  // The database's fields come first, without an object of their own around them, and the doctor's
  // fields follow. The leading "ok" is therefore `database.ok`, the verdict that finish wrote.
  // Adding, renaming or moving a field has to be matched here.
  EXPECT_EQ(top_level_keys(text), (std::vector<std::string>{"ok",
                                                            "application_id",
                                                            "schema_version",
                                                            "sqlite_version",
                                                            "journal_mode",
                                                            "foreign_keys",
                                                            "busy_timeout_ms",
                                                            "migrations",
                                                            "integrity",
                                                            "foreign_key_violations",
                                                            "schema_issues",
                                                            "store_bytes",
                                                            "largest_tables",
                                                            "database_ok",
                                                            "read_only",
                                                            "source_refresh_performed",
                                                            "project_id",
                                                            "project_revision",
                                                            "observed_final_revision",
                                                            "checked_at",
                                                            "findings",
                                                            "sources_checked",
                                                            "artifacts_checked",
                                                            "limitations"}))
      << text;
  EXPECT_TRUE(core::codec::to_pretty_text(report).starts_with("{\n  \"ok\": true,\n  \"application_id\": "));
}

TEST_F(DoctorTest, UnregisteredFileInManagedStorageIsReportedAndKept) {
  // A registered file in the same folder shows that the finding goes to the stray file and not to
  // managed storage in general.
  const std::string registered = add_artifact(".kiv/artifacts/01KNOWNARTIFACT", "kept report");
  project.write(".kiv/artifacts/stray", "left by an import");

  const DoctorReport report = diagnose();
  ASSERT_EQ(report.findings.size(), 1u) << core::codec::to_text(report.findings);
  const DoctorFinding& orphan = report.findings[0];
  EXPECT_EQ(orphan.code, "orphan_artifact");
  EXPECT_EQ(orphan.severity, "warning");
  EXPECT_EQ(orphan.object_kind, "artifact_file");
  EXPECT_EQ(orphan.object_id, (project.root() / ".kiv/artifacts/stray").string());
  EXPECT_EQ(orphan.message, kOrphanArtifactMessage);
  // The finding offers no repair, and the last check below confirms that the doctor left the file
  // where it was.
  EXPECT_EQ(orphan.repair, std::nullopt);
  // A warning is enough to turn the verdict false.
  EXPECT_FALSE(report.database.ok);
  EXPECT_EQ(report.artifacts_checked, 1u);
  EXPECT_TRUE(fs::exists(project.root() / ".kiv/artifacts/stray"));
}

TEST_F(DoctorTest, EditedSourceNamesBothFingerprints) {
  // Read from the store before the edit; diagnosing does not reindex, so the message must still
  // carry this value.
  auto indexed = project.store.connection.query_value<std::string>(
      "SELECT fingerprint FROM sources WHERE project_id=?1 AND active=1", project_id);
  ASSERT_TRUE(indexed);
  const std::string edited = std::string(testing::kGoals) + "work_items:\n" + std::string(testing::kWork1);
  project.write("work.yaml", edited);

  const DoctorReport report = diagnose();
  ASSERT_EQ(report.findings.size(), 1u) << core::codec::to_text(report.findings);
  EXPECT_EQ(report.findings[0].code, "source_fingerprint_changed");
  EXPECT_EQ(report.findings[0].severity, "warning");
  // The fingerprint observed on disk comes first and the indexed one second. Swapping them would
  // still read well, so the whole message is compared.
  EXPECT_EQ(report.findings[0].message, "Observed " + core::hash::sha256_fingerprint(edited) + "; indexed " +
                                            *indexed +
                                            ". Retained projection was not changed; reindex required.");
  // The source was read to the end, so it counts as checked even though its fingerprint differs.
  EXPECT_EQ(report.sources_checked, 1u);
  EXPECT_FALSE(report.database.ok);
}

TEST_F(DoctorTest, MissingManifestIsAFindingAndArtifactsAreStillChecked) {
  // The artifact lies inside the project but outside .kiv/artifacts, so its path has to be
  // accepted without help from a manifest.
  add_artifact("reports/run.txt", "all passed");
  fs::remove(project.root() / ".kiv/project.toml");

  const DoctorReport report = diagnose();
  ASSERT_EQ(report.findings.size(), 1u) << core::codec::to_text(report.findings);
  EXPECT_EQ(report.findings[0].code, "source_manifest_unavailable");
  EXPECT_EQ(report.findings[0].severity, "error");
  EXPECT_EQ(report.findings[0].object_kind, "manifest");
  EXPECT_EQ(report.findings[0].object_id, ".kiv/project.toml");
  // Without a manifest there is no selection to compare, so no source is read, while the artifact
  // below is still hashed.
  EXPECT_EQ(report.sources_checked, 0u);
  EXPECT_EQ(report.artifacts_checked, 1u);
}

// A FIFO registered as an artifact must neither hang the doctor nor be read.
TEST_F(DoctorTest, FifoArtifactIsUnverifiedWithoutHanging) {
  const fs::path fifo = project.root() / "reports/pipe";
  fs::create_directories(fifo.parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, so a doctor that opened it
  // like a regular file would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Registered with size 0, the size an empty FIFO commonly reports, so that the file type is what
  // has to give it away.
  register_artifact("reports/pipe", std::string(64, 'a'), 0);

  // The child answers through its exit status; a regression ends it by the alarm.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The diagnosis runs in a child so that a hang cannot stop the whole test program. The default
  // action of SIGALRM ends the child after ten seconds, and the parent's wait then returns.
  if (child == 0) {
    ::alarm(10);
    auto report = diagnose_project(project.root(), database(), kCap);
    // Assertions made in the child would not reach the parent's test result, so the outcome is
    // folded into one bool and sent as the exit status. Leaving by _exit also skips destructors
    // and exit handlers, so the child does not clean up the fixture that the parent is still
    // using.
    const bool unverified =
        report && report->findings.size() == 1 && report->findings[0].code == "artifact_unverified" &&
        report->findings[0].severity == "error" &&
        report->findings[0].message ==
            "source fingerprint conflict: artifact file type/size differs from registered metadata" &&
        report->artifacts_checked == 0;
    ::_exit(unverified ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, which is what the alarm does to a diagnosis that hangs.
  ASSERT_TRUE(WIFEXITED(status)) << "the diagnosis did not finish (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DoctorTest, FindingsSortByCodeThenKindThenObject) {
  add_artifact(".kiv/artifacts/01BADDIGEST", "changed later");
  // Both texts have 13 bytes. The size check therefore passes and the digest decides, giving
  // artifact_digest_mismatch instead of artifact_unverified.
  project.write(".kiv/artifacts/01BADDIGEST", "changed now!!");
  // The stray files are created b before a, against the order expected in the report.
  project.write(".kiv/artifacts/b-stray", "x");
  project.write(".kiv/artifacts/a-stray", "y");
  project.write("work.yaml", "goals: {}\nwork_items: {}\n");

  const DoctorReport report = diagnose();
  EXPECT_EQ(codes(report), (std::vector<std::string>{"artifact_digest_mismatch", "orphan_artifact",
                                                     "orphan_artifact", "source_fingerprint_changed"}));
  ASSERT_EQ(report.findings.size(), 4u);
  // The two orphans tie on code and kind, so the object id settles their order.
  EXPECT_LT(report.findings[1].object_id, report.findings[2].object_id);
}

// Registers one artifact for each way a file can disagree with its record and diagnoses them
// together, so the test also shows that one problem does not hide another.
TEST_F(DoctorTest, EachArtifactProblemIsItsOwnFinding) {
  auto outside = platform::PrivateTempDir::create("kiv-doctor-outside-");
  ASSERT_TRUE(outside);
  // Canonical, so that links on the way to the temporary directory cannot change which path is
  // registered.
  const fs::path foreign = fs::canonical(outside->path()) / "elsewhere.txt";
  // The artifact is registered with the true digest and size of these 7 bytes, leaving its
  // location as the only thing wrong.
  std::ofstream(foreign, std::ios::binary) << "outside";
  fs::create_directories(project.root() / "reports/folder");
  // Small enough that a file of 65 bytes goes over it, while the other files stay well below.
  constexpr uint64_t kSmallCap = 64;
  const std::string type_or_size =
      "source fingerprint conflict: artifact file type/size differs from registered metadata";

  // A null `code` means that the artifact must have no finding. Findings are matched by `id`,
  // because several rows register the same path under separate ids.
  struct Case {
    const char* name;
    std::string id;
    const char* code;
    const char* severity;
    std::string message;  // empty: only the code and severity are compared
  };
  // The entries of a braced list are evaluated in order, so the first row has written
  // reports/ok.txt before later rows register it again. "other size" claims 3 bytes for the 4 in
  // the file. "other digest" keeps the size at 4, so that the size check passes and the hash is
  // really compared.
  std::vector<Case> cases = {
      {"intact", add_artifact("reports/ok.txt", "fine"), nullptr, nullptr, ""},
      {"non-local", register_artifact("https://example.com/r.txt", std::string(64, 'a'), 1),
       "artifact_unverified", "warning", std::string(kNonLocalArtifactMessage)},
      {"missing", register_artifact("reports/gone.txt", std::string(64, 'a'), 1), "artifact_missing", "error",
       ""},
      {"outside the roots", register_artifact(foreign.string(), core::hash::sha256_hex("outside"), 7),
       "artifact_path_unavailable", "error", std::string(kOutsideRootsMessage)},
      {"other size", register_artifact("reports/ok.txt", core::hash::sha256_hex("fine"), 3),
       "artifact_unverified", "error", type_or_size},
      {"directory", register_artifact("reports/folder", std::string(64, 'a'), 0), "artifact_unverified",
       "error", type_or_size},
      {"above the cap", add_artifact("reports/big.txt", std::string(kSmallCap + 1, 'x')),
       "artifact_unverified", "error",
       "invalid input: artifact exceeds 64 byte inspection cap; increase --max-bytes"},
      {"other digest", register_artifact("reports/ok.txt", core::hash::sha256_hex("FINE"), 4),
       "artifact_digest_mismatch", "error", std::string(kDigestMismatchMessage)},
  };

  const DoctorReport report = diagnose(kSmallCap);
  for (const Case& c : cases) {
    std::vector<DoctorFinding> about;
    for (const DoctorFinding& f : report.findings)
      if (f.object_id == c.id) about.push_back(f);
    if (c.code == nullptr) {
      EXPECT_TRUE(about.empty()) << c.name;
      continue;
    }
    // Exactly one finding for each artifact: a size or type mismatch must not be followed by a
    // digest mismatch for the same id.
    ASSERT_EQ(about.size(), 1u) << c.name << ": " << core::codec::to_text(report.findings);
    EXPECT_EQ(about[0].code, c.code) << c.name;
    EXPECT_EQ(about[0].severity, c.severity) << c.name;
    EXPECT_EQ(about[0].object_kind, "artifact") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(about[0].message, c.message) << c.name;
    }
  }
  // Eight rows, of which the intact one has no finding, leave seven. The sum catches findings
  // about objects that are not in the table.
  EXPECT_EQ(report.findings.size(), cases.size() - 1) << core::codec::to_text(report.findings);
  // The intact one and the one whose digest differs were hashed to the end.
  EXPECT_EQ(report.artifacts_checked, 2u);
}

// Integrity problems stop the diagnosis after the database facts, and a
// report resting on a damaged database never reads as success.
TEST_F(DoctorTest, CorruptedPageStopsTheDiagnosisWithOneFinding) {
  // The keys at the end of an index page: the pages stay readable, the index no longer matches its table.
  auto page_size = project.store.connection.query_value<int64_t>("PRAGMA page_size");
  // The root page of an index, whose content can be changed without touching the table it belongs
  // to.
  auto root_page = project.store.connection.query_value<int64_t>(
      "SELECT rootpage FROM sqlite_schema WHERE type='index' AND name='event_delta'");
  ASSERT_TRUE(page_size && root_page);
  // Closed before the file is edited directly, so that no connection of this test stands between
  // the bytes on disk and the diagnosis.
  project.store.close();
  {
    std::fstream file(database(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page number times page size is the offset just past that
    // page. With pages of 4096 bytes and root page 5 the write starts at 20464, the last 16 bytes
    // of the page. SQLite fills a page with cells from its end, so this hits stored keys and not
    // the page header.
    file.seekp(*root_page * *page_size - 16);
    const std::string garbage(16, '\x7f');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  const DoctorReport report = diagnose();
  EXPECT_NE(report.database.integrity, std::vector<std::string>{"ok"});
  // One finding and no more: the checks that would read the damaged store are not run.
  ASSERT_EQ(report.findings.size(), 1u) << core::codec::to_text(report.findings);
  EXPECT_EQ(report.findings[0].code, "runtime_checks_unavailable");
  EXPECT_EQ(report.findings[0].object_kind, "database");
  EXPECT_EQ(report.findings[0].object_id, "integrity");
  EXPECT_EQ(report.findings[0].message, kIntegrityMessage);
  EXPECT_FALSE(report.database.ok);
  EXPECT_FALSE(report.database_ok);
  // The three standing limitations plus the one that finish adds for an unsound database.
  ASSERT_EQ(report.limitations.size(), 4u);
  EXPECT_EQ(report.limitations[3], kDatabaseLimitation);
  // The run stopped before the project was looked up, so the optional fields about it are unset,
  // not zero.
  EXPECT_EQ(report.project_id, std::nullopt);
  EXPECT_EQ(report.project_revision, std::nullopt);
  EXPECT_EQ(report.observed_final_revision, std::nullopt);
}

TEST_F(DoctorTest, CommitDuringTheDiagnosisIsFlaggedWithBothRevisions) {
  const uint64_t before = revision();
  // The callback runs after the last check and before the final read of the project. Its empty
  // write still commits an event, which raises the revision by one.
  auto report = internal::diagnose_project_pausing(project.root(), database(), kCap, [this] {
    auto note = store::events::run_write_transaction(
        project.store, project_id, revision(), store::events::new_event("note.added", "written meanwhile"),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) -> core::Status { return {}; });
    EXPECT_TRUE(note) << note.error().display();
  });
  ASSERT_TRUE(report) << report.error().display();
  // Taken from the audit, before the callback committed; the final revision on the next line was
  // read after it.
  EXPECT_EQ(report->project_revision, before);
  EXPECT_EQ(report->observed_final_revision, before + 1);
  ASSERT_EQ(report->findings.size(), 1u) << core::codec::to_text(report->findings);
  EXPECT_EQ(report->findings[0].code, "concurrent_project_change");
  EXPECT_EQ(report->findings[0].severity, "warning");
  EXPECT_EQ(report->findings[0].object_kind, "project");
  EXPECT_EQ(report->findings[0].object_id, project_id);
  EXPECT_EQ(report->findings[0].message, kConcurrentChangeMessage);
  EXPECT_FALSE(report->database.ok);
}

// The manifest's current selection against the indexed sources, one change at a time.
enum class SourceChange {
  AddedNotIndexed,
  DroppedFromManifest,
  ProfileSwitched,
  LedgerDeleted,
  // A directory takes the ledger's place, so the path still exists but cannot be read as a file.
  LedgerUnreadable
};

// DoctorTest is already a test fixture, so the parameter comes in through WithParamInterface and
// not through a second test base.
class DoctorSourceTest : public DoctorTest, public ::testing::WithParamInterface<SourceChange> {
 protected:
  // Begins with a line break so that it can be appended directly to the ledger's source entry.
  static constexpr std::string_view kRules =
      "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\nadapter = "
      "\"markdown-rules-v1\"\n";
  // Changes only the disk and the manifest. Until refresh() runs, the store knows nothing of the
  // rules source.
  void add_rules() {
    project.write("rules.md", "# Paths {severity=hard scope=path value=src/**}\nKeep it tidy.\n");
    project.write_manifest(std::string(testing::kLedgerSource) + std::string(kRules));
  }
  std::string source_id(std::string_view domain) {
    // Dereferences the result at once, so the domain must have an active indexed source when this
    // is called.
    return *project.store.connection.query_value<std::string>(
        "SELECT id FROM sources WHERE project_id=?1 AND active=1 AND domain=?2", project_id,
        std::string(domain));
  }
};

TEST_P(DoctorSourceTest, ReportsWhatARefreshWouldChange) {
  struct Expected {
    std::string code, object_kind, object_id;
  };
  // Filled inside the switch, because the ids and paths are known only once the change has been
  // made.
  std::vector<Expected> expected;
  // How many sources the doctor can read to the end; for most of the changes that is the ledger
  // alone.
  uint64_t readable = 1;
  switch (GetParam()) {
    case SourceChange::AddedNotIndexed:
      add_rules();
      // No source row exists yet, so the object is named by its file locator and not by an id. The
      // file is readable all the same, which makes two sources checked.
      expected = {{"source_not_indexed", "source", "file://" + (project.root() / "rules.md").string()}};
      readable = 2;
      break;
    case SourceChange::DroppedFromManifest:
      add_rules();
      // The rules must be indexed before the manifest drops them; otherwise the store would hold
      // nothing that is no longer selected.
      refresh();
      project.write_manifest(testing::kLedgerSource);
      expected = {{"source_no_longer_selected", "source", source_id("rules")}};
      break;
    case SourceChange::ProfileSwitched:
      // The ledger's bytes stay as they were and only the profile differs, so this has to show as
      // a configuration change and not as a changed fingerprint.
      project.write(".kiv/project.toml", "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n" +
                                             std::string(testing::kLedgerSource));
      expected = {{"source_configuration_changed", "source", source_id("ledger")}};
      break;
    case SourceChange::LedgerDeleted:
      // Its mapping cannot be inventoried, so its source is not reported as dropped as well.
      fs::remove(project.root() / "work.yaml");
      // Named by its mapping, as domain and path, because a missing file leaves the mapping with
      // no source to point to.
      expected = {{"source_access_failed", "source_mapping", "ledger|work.yaml"}};
      readable = 0;
      break;
    case SourceChange::LedgerUnreadable:
      fs::remove(project.root() / "work.yaml");
      fs::create_directories(project.root() / "work.yaml");
      // Here the mapping can still be resolved to its indexed source, so the finding carries the
      // source id instead of "ledger|work.yaml".
      expected = {{"source_access_failed", "source", source_id("ledger")}};
      readable = 0;
      break;
  }

  const DoctorReport report = diagnose();
  // Fatal on purpose: the loop below indexes the findings by the expected count.
  ASSERT_EQ(report.findings.size(), expected.size()) << core::codec::to_text(report.findings);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.findings[i].code, expected[i].code);
    EXPECT_EQ(report.findings[i].object_kind, expected[i].object_kind);
    EXPECT_EQ(report.findings[i].object_id, expected[i].object_id);
  }
  EXPECT_EQ(report.sources_checked, readable);
}

// Each value of SourceChange is listed by hand. A new one runs only when it is added here, and it
// needs its own case in the switch above.
INSTANTIATE_TEST_SUITE_P(Changes, DoctorSourceTest,
                         ::testing::Values(SourceChange::AddedNotIndexed, SourceChange::DroppedFromManifest,
                                           SourceChange::ProfileSwitched, SourceChange::LedgerDeleted,
                                           SourceChange::LedgerUnreadable));

// Codex skips hooks it was not allowed to run without a word: the doctor names
// each work whose installed kiv hooks never saved a conversation's binding.
TEST_F(DoctorTest, NamesInstalledCodexHooksThatNeverDelivered) {
  // Resolved first, because the hooks count as this project's only if the root in their commands
  // matches the one the doctor resolves.
  const std::string root = fs::canonical(project.root()).string();
  // Wraps a command in the nesting of the hooks file: a group object whose "hooks" list holds the
  // command.
  const auto group = [](const std::string& command) {
    return core::Json{{"hooks", core::Json::array({core::Json{{"command", command}}})}};
  };
  // W-1 is installed under two events and W-3 under one, both for this folder. W-2 runs for
  // another folder, and the last command has nothing to do with kiv.
  const core::Json hooks{
      {"hooks",
       {{"SessionStart",
         core::Json::array({group(client_hooks::codex_hook_command("/bin/kiv", root, "W-1"))})},
        {"Stop", core::Json::array({group(client_hooks::codex_hook_command("/bin/kiv", root, "W-1")),
                                    group(client_hooks::codex_hook_command("/bin/kiv", root, "W-3")),
                                    group(client_hooks::codex_hook_command("/bin/kiv", "/elsewhere", "W-2")),
                                    group("echo other tool")})}}}};
  project.write(".codex/hooks.json", hooks.dump());
  // Diagnoses anew on each call, so the same lambda shows the effect of the bindings saved between
  // calls. Findings with other codes are passed over.
  const auto never_delivered = [&] {
    std::vector<std::string> works;
    for (const DoctorFinding& f : diagnose().findings) {
      if (f.code != "client_hooks_never_delivered") continue;
      EXPECT_EQ(f.severity, "info");
      EXPECT_EQ(f.object_kind, "codex_hooks");
      EXPECT_EQ(f.message, kHooksNeverDeliveredMessage);
      works.push_back(f.object_id);
    }
    return works;
  };
  // W-1 appears once despite its two hooks. W-2 is absent because its hook serves another folder.
  EXPECT_EQ(never_delivered(), (std::vector<std::string>{"W-1", "W-3"}));
  // The hooks of another folder (one this was moved or copied from) run kiv there, never here.
  std::vector<std::string> other_root;
  for (const DoctorFinding& f : diagnose().findings) {
    if (f.code != "client_hooks_other_root") continue;
    EXPECT_EQ(f.severity, "warning");
    EXPECT_NE(f.message.find("run kiv for the folder /elsewhere, not for this one " + root),
              std::string::npos);
    EXPECT_NE(f.message.find("kiv client install --client codex --work W-2 --accept"), std::string::npos);
    other_root.push_back(f.object_id);
  }
  // The same hook is reported under this code instead, with the command that would install it for
  // this folder.
  EXPECT_EQ(other_root, std::vector<std::string>{"W-2"});

  // A binding saved by hand names no hook event; one a hook saved does.
  const auto save = [&](const std::string& work, const std::string& conversation,
                        std::optional<std::string> hook_event) {
    // `last_hook_event` is the one thing that tells a binding saved by a hook from one saved by
    // hand.
    const store::client::ClientBinding binding{.client = "codex",
                                               .external_session = conversation,
                                               .session_id = start_session(work),
                                               .next_action = "Go",
                                               .last_hook_event = std::move(hook_event)};
    auto saved = store::client::save_client_continuity(project.store, project_id, revision(), binding, false);
    ASSERT_TRUE(saved) << saved.error().display();
  };
  save("W-3", "by-hand", std::nullopt);
  save("W-1", "hooked", "SessionStart");
  // W-1 drops out because its binding names the event that saved it. W-3 also has a binding now,
  // but without an event it proves no delivery.
  EXPECT_EQ(never_delivered(), std::vector<std::string>{"W-3"});

  // "{" is not valid JSON, and "[]" is valid but not an object. In both cases no installed hook
  // can be read, so none can be called undelivered.
  for (const char* unreadable : {"{", "[]"}) {
    project.write(".codex/hooks.json", unreadable);
    EXPECT_TRUE(never_delivered().empty()) << unreadable;
  }
}

// A host save left prepared keeps its key until it is recovered, whether or
// not it wrote anything: the doctor names it until a recover settles it, and
// names a save directory whose receipt nothing can read.
class DoctorHostSaveTest : public testing::HostSaveProject {
 protected:
  // A diagnose of its own, since this fixture builds on HostSaveProject and does not inherit the
  // one in DoctorTest.
  DoctorReport diagnose() {
    auto report =
        diagnose_project(project.root(), project.root() / source::snapshot::kStoreRelativePath, kCap);
    EXPECT_TRUE(report) << report.error().display();
    return report ? *report : DoctorReport{};
  }
};

TEST_F(DoctorHostSaveTest, NamesAPendingHostSaveUntilItIsRecovered) {
  // Shows that the fixture starts without findings, so the one that appears later comes from the
  // prepared save.
  EXPECT_TRUE(diagnose().findings.empty());
  const host_save::HostSaveRequest r = request(fields(core::Json{{"title", "Renamed"}}), "editor/7");
  // Leaves the save's receipt in its prepared phase without carrying the save through.
  publish_prepared(r);
  const DoctorReport pending = diagnose();
  ASSERT_EQ(pending.findings.size(), 1u) << core::codec::to_text(pending.findings);
  const DoctorFinding& finding = pending.findings.front();
  EXPECT_EQ(finding.code, "pending_host_save");
  EXPECT_EQ(finding.severity, "warning");
  EXPECT_EQ(finding.object_kind, "host_save");
  EXPECT_EQ(finding.object_id, "editor/7");
  // The message must contain the recover command with the key filled in, ready to be run.
  EXPECT_NE(finding.message.find("host recover --key editor/7"), std::string::npos) << finding.message;
  EXPECT_FALSE(pending.database.ok);

  // Uses the current revision. The result must carry a completion, since a recover that left the
  // save pending would keep the finding alive.
  auto recovered = host_save::recover_host_save(project.store, project.root(), r.request_key, revision());
  ASSERT_TRUE(recovered && recovered->completion) << (recovered ? recovered->view.dump() : "");
  EXPECT_TRUE(diagnose().findings.empty()) << core::codec::to_text(diagnose().findings);
  // Nor is a finished save that no longer binds, as after the project moved.
  const std::string receipt =
      ".kiv/mutations/" + *host_save::host_save_directory_name(project_id, r.request_key) + "/receipt.json";
  std::ifstream in(project.root() / receipt, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The quotes are part of the search text, so it matches a JSON string equal to the root and not
  // a longer path that merely starts with it.
  const std::string root_text = "\"" + root().string() + "\"";
  // Without this check a missing root would make the replace below throw instead of failing with a
  // clear result.
  ASSERT_NE(text.find(root_text), std::string::npos);
  // Changes the recorded root, as if the project had been moved after the save. The receipt is
  // still finished, so the doctor has nothing pending to name.
  text.replace(text.find(root_text), root_text.size(), "\"" + root().string() + "-moved\"");
  project.write(receipt, text);
  EXPECT_TRUE(diagnose().findings.empty()) << core::codec::to_text(diagnose().findings);

  // Has the shape of a save directory's name, the prefix and 64 digits, but its receipt breaks off
  // after one character.
  const std::string torn = "host-save-" + std::string(64, '0');
  project.write(".kiv/mutations/" + torn + "/receipt.json", "{");
  const DoctorReport invalid = diagnose();
  ASSERT_EQ(invalid.findings.size(), 1u) << core::codec::to_text(invalid.findings);
  EXPECT_EQ(invalid.findings.front().code, "invalid_host_save");
  EXPECT_EQ(invalid.findings.front().severity, "error");
  // The request key would come from the receipt, which cannot be read, so the directory name
  // identifies the object.
  EXPECT_EQ(invalid.findings.front().object_id, torn);
}

// Every writer's receipt left before its terminal phase is named with its
// status and recover commands until a recover settles it; so is a directory
// of a writer whose receipt cannot be read.
TEST_F(DoctorHostSaveTest, NamesEveryWritersPendingReceiptUntilItIsRecovered) {
  const work_create::CreateWorkInput creation{.version = 1, .request_key = "c-7", .title = "Made"};
  // A preview first: it writes nothing to the ledger and returns the fingerprint and revision that
  // the applying call has to present.
  auto previewed =
      work_create::create_work(project.store, root(), creation, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(previewed) << previewed.error().display();
  const fs::path ledger = root() / "work.yaml";
  ::chmod(ledger.c_str(), 0444);
  // The ledger was made read-only just before, so this call publishes its receipt and then cannot
  // write the ledger. It returns a result without a completion, not an error. The mode is restored
  // right after, because the recover below has to write the file.
  auto stopped = work_create::create_work(project.store, root(), creation, true,
                                          previewed->view["preview"]["fingerprint"].get<std::string>(),
                                          previewed->view["project_revision"].get<uint64_t>());
  ::chmod(ledger.c_str(), 0644);
  ASSERT_TRUE(stopped && !stopped->completion) << (stopped ? stopped->view.dump() : "");
  const DoctorReport pending = diagnose();
  ASSERT_EQ(pending.findings.size(), 1u) << core::codec::to_text(pending.findings);
  const DoctorFinding& finding = pending.findings.front();
  EXPECT_EQ(finding.code, "pending_work_creation");
  EXPECT_EQ(finding.severity, "warning");
  EXPECT_EQ(finding.object_kind, "work_creation");
  EXPECT_EQ(finding.object_id, "c-7");
  // The whole text is compared, since both commands in it must carry the key of this creation.
  EXPECT_EQ(finding.message,
            "Work creation is prepared but unfinished; inspect work create-status --key c-7 and use work "
            "create-recover --key c-7 with the current revision to finish it, or to settle what it left");

  // Finishes the creation from its receipt. The next diagnosis finding nothing shows that the
  // receipt reached a terminal phase.
  auto recovered = work_create::recover_creation(project.store, root(), "c-7", revision());
  ASSERT_TRUE(recovered && recovered->completion) << (recovered ? recovered->view.dump() : "");
  EXPECT_TRUE(diagnose().findings.empty()) << core::codec::to_text(diagnose().findings);

  // The prefix of the directory name tells which writer it belongs to: "batch-" gives
  // invalid_batch, where "host-save-" gave invalid_host_save in the test before.
  const std::string torn = "batch-" + std::string(64, '0');
  project.write(".kiv/mutations/" + torn + "/receipt.json", "{");
  const DoctorReport invalid = diagnose();
  ASSERT_EQ(invalid.findings.size(), 1u) << core::codec::to_text(invalid.findings);
  EXPECT_EQ(invalid.findings.front().code, "invalid_batch");
  EXPECT_EQ(invalid.findings.front().object_id, torn);
}

}  // namespace
}  // namespace kiv::runtime::doctor
