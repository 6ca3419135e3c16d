// Every road that reads a file a caller names (a registered artifact or
// evidence locator, an artifact import source, a request file, an inventory
// baseline, a content review's file, an artifact the doctor hashes), given one of the store's own files by
// its name, through
// "..", through a link or through another hard link, while the process holds a
// connection of the store: the road answers as it answers for any file of
// those bytes, and the process still holds SQLite's shared lock on the store
// and its lock on the store's index. A descriptor of the process's own on
// either file, once closed, would have released them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "platform/child_read.hpp"
#include "runtime/artifact/artifact_import.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/request_file.hpp"
#include "runtime/source_maintenance/source_operations.hpp"
#include "runtime/testing/organization_project.hpp"
#include "source/access/exact_read.hpp"
#include "source/reviews/content_reviews.hpp"
#include "store/artifacts/artifact_registry.hpp"
#include "store/events/custom_events.hpp"
#include "store/opening/store_files.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/sqlite_locks.hpp"

namespace kiv::runtime {
namespace named_store_files_test {
namespace {

namespace fs = std::filesystem;
using store::testing::kSqliteLocksHeld;
using store::testing::sqlite_locks_of;

constexpr uint64_t kLimit = 16777216;
const std::string kZeroDigest(64, '0');

// A name of one of the store's files, relative to the project root, and the link it needs, if any.
struct StoreName {
  const char* form;
  std::string locator;
  enum class Link : uint8_t { None, Symbolic, Hard } link;
  std::string target;  // relative to the root, for a link
  // The index changes under every read of the store, so only its size is compared.
  bool index() const { return (link == Link::None ? locator : target).ends_with("-shm"); }
};

const std::vector<StoreName>& store_names() {
  static const std::vector<StoreName> names = {
      {"the store by its name", ".kiv/state.db", StoreName::Link::None, ""},
      {"the store through ..", "reports/../.kiv/state.db", StoreName::Link::None, ""},
      {"the store through a link", "reports/link.db", StoreName::Link::Symbolic, ".kiv/state.db"},
      {"the store through a hard link", "reports/hard.db", StoreName::Link::Hard, ".kiv/state.db"},
      {"the index by its name", ".kiv/state.db-shm", StoreName::Link::None, ""},
      {"the index through a link", "reports/link.shm", StoreName::Link::Symbolic, ".kiv/state.db-shm"},
      {"the index through a hard link", "reports/hard.shm", StoreName::Link::Hard, ".kiv/state.db-shm"},
  };
  return names;
}

class NamedStoreFiles : public testing::OrganizationProject {
 protected:
  void SetUp() override {
    write_project("goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n");
    fs::create_directories(project.root() / "reports");
    database_ = project.root() / ".kiv" / "state.db";
  }

  // The held connection opened afresh, once no other is open (a lock lost stays lost while any connection
  // of the store is open, and would be blamed on the roads after), and the name's link made: a store with
  // a second name cannot be opened, and the index is made anew with the first connection.
  void hold_and_name(const StoreName& name) {
    project.store.close();
    auto held = store::opening::open_for_write(database_);
    ASSERT_TRUE(held) << held.error().display();
    project.store = std::move(*held);
    ASSERT_TRUE(project.store.connection.query_value<int64_t>("SELECT count(*) FROM events"));
    ASSERT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld) << "before " << name.form;
    const fs::path path = project.root() / name.locator;
    if (name.link == StoreName::Link::Symbolic) fs::create_symlink(project.root() / name.target, path);
    if (name.link == StoreName::Link::Hard) fs::create_hard_link(project.root() / name.target, path);
  }

  void unname(const StoreName& name) {
    if (name.link != StoreName::Link::None) fs::remove(project.root() / name.locator);
  }

  // The file's size and digest as a child reads it: the test must not open the store's files either.
  std::pair<uint64_t, std::string> seen(const StoreName& name) {
    auto read = platform::read_regular_file_in_child(project.root() / name.locator, kLimit);
    EXPECT_TRUE(read && *read) << name.form;
    if (!read || !*read) return {};
    return {(*read)->size(), core::hash::sha256_hex(**read)};
  }

  fs::path database_;
};

TEST(StoreFiles, AreKnownByIdentityWhateverTheirName) {
  auto folder = platform::PrivateTempDir::create("kiv-store-files-");
  ASSERT_TRUE(folder);
  const fs::path root = fs::canonical(folder->path());
  fs::create_directories(root / "state");
  fs::create_directories(root / "other");
  const fs::path database = root / "state" / "state.db";
  const auto touch = [](const fs::path& path) { std::ofstream{path}; };
  for (const char* name : {"state.db", "state.db-wal", "state.db-shm", "state.db-journal", "state.db-x"})
    touch(root / "state" / name);
  fs::create_symlink(root / "state" / "state.db-wal", root / "other" / "wal-link");
  fs::create_hard_link(root / "state" / "state.db-journal", root / "other" / "journal-hard");
  fs::create_symlink(root / "state", root / "alias");
  touch(root / "other" / "copy.db");
  struct Case {
    fs::path database;
    fs::path path;
    bool store;
  };
  const Case cases[] = {
      {database, database, true},
      {database, root / "other" / ".." / "state" / "state.db", true},
      {database, root / "state" / "state.db-shm", true},
      {database, root / "other" / "wal-link", true},
      {database, root / "other" / "journal-hard", true},
      // The store named through a link of its folder: its companions are named after its resolved path.
      {root / "alias" / "state.db", root / "state" / "state.db-shm", true},
      {database, root / "state" / "state.db-x", false},
      {database, root / "other" / "copy.db", false},
      {database, root / "other" / "missing", false},
      {database, root / "state", false},
      {root / "none" / "state.db", database, false},
  };
  for (const Case& c : cases) EXPECT_EQ(store::opening::is_store_file(c.database, c.path), c.store) << c.path;
}

TEST_F(NamedStoreFiles, ARegisteredFileIsVerifiedWithoutReleasingTheLocks) {
  for (const StoreName& name : store_names()) {
    SCOPED_TRACE(name.form);
    hold_and_name(name);
    auto bytes = artifact::verify_registered_file(project.store, project_id, name.locator, std::nullopt,
                                                  kZeroDigest, kLimit);
    EXPECT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld);
    ASSERT_FALSE(bytes);
    // A locator whose last component is a link is refused by its metadata before anything is opened.
    EXPECT_EQ(bytes.error().display(),
              name.link == StoreName::Link::Symbolic
                  ? "invalid input: registered content is not a regular file"
                  : "source fingerprint conflict: registered content SHA256 does not match");
    unname(name);
  }
}

TEST_F(NamedStoreFiles, AnImportCopiesTheFileWithoutReleasingTheLocks) {
  for (const StoreName& name : store_names()) {
    SCOPED_TRACE(name.form);
    hold_and_name(name);
    auto event = store::events::append_custom_event(project.store, project_id, revision(),
                                                    {.event_type = "test.ran", .summary = "ran the tests"});
    ASSERT_TRUE(event) << event.error().display();
    const auto [size, digest] = seen(name);
    auto imported = artifact::import_artifact(project.store, project_id, revision(),
                                              {.path = name.locator,
                                               .source_event_id = event->id,
                                               .artifact_type = "log",
                                               .mime = "application/octet-stream",
                                               .limit = artifact::kImportLimitMax});
    EXPECT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(imported->artifact.size, size);
    if (!name.index()) {
      EXPECT_EQ(imported->artifact.sha256, digest);
    }
    unname(name);
  }
}

TEST_F(NamedStoreFiles, ARequestFileIsReadWithoutReleasingTheLocks) {
  for (const StoreName& name : store_names()) {
    SCOPED_TRACE(name.form);
    hold_and_name(name);
    const fs::path path = project.root() / name.locator;
    const auto [size, digest] = seen(name);
    // Its bytes, as of any file: what they say is for the request's reader to judge.
    auto bytes = read_change_request(project.root(), path, kLimit);
    EXPECT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->size(), size);
    if (!name.index()) {
      EXPECT_EQ(core::hash::sha256_hex(*bytes), digest);
    }
    unname(name);
  }
}

TEST_F(NamedStoreFiles, AnInventoryBaselineIsReadWithoutReleasingTheLocks) {
  for (const StoreName& name : store_names()) {
    // A baseline is named plainly, without "..".
    if (name.locator.find("..") != std::string::npos) continue;
    SCOPED_TRACE(name.form);
    hold_and_name(name);
    auto report = source_maintenance::take_inventory(
        project.root(), {.includes = {"work.yaml"}, .exclude_globs = {}, .baseline = name.locator});
    EXPECT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld);
    ASSERT_FALSE(report);
    // A baseline is opened exactly, its last component no link.
    if (name.link == StoreName::Link::Symbolic) {
      EXPECT_EQ(report.error().kind, core::ErrorKind::SourceUnavailable);
      EXPECT_TRUE(report.error().text.ends_with(
          "exact source path could not be opened: Too many levels of symbolic links (os error 40)"))
          << report.error().text;
    } else {
      EXPECT_EQ(report.error().display(), "expected value at line 1 column 1");
    }
    unname(name);
  }
}

TEST_F(NamedStoreFiles, AContentReviewReadsItsFileWithoutReleasingTheLocks) {
  for (const StoreName& name : store_names()) {
    SCOPED_TRACE(name.form);
    hold_and_name(name);
    auto review = source::reviews::review_file(project.root(), project.root() / name.locator);
    EXPECT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld);
    ASSERT_FALSE(review);
    // Only a second name outside `.kiv` leads the review to the file itself.
    EXPECT_EQ(review.error().display(),
              name.link == StoreName::Link::Hard
                  ? "invalid input: content review requires UTF-8 source text"
                  : "rule violation: content review requires a file inside the project, outside runtime "
                    "state (authored .kiv/intake files are supported)");
    unname(name);
  }
}

TEST_F(NamedStoreFiles, TheDoctorHashesAnArtifactWithoutReleasingTheLocks) {
  for (const StoreName& name : store_names()) {
    // The doctor refuses a store with a second name before it looks at any artifact.
    if (name.link == StoreName::Link::Hard && name.target == ".kiv/state.db") continue;
    SCOPED_TRACE(name.form);
    hold_and_name(name);
    auto event = store::events::append_custom_event(project.store, project_id, revision(),
                                                    {.event_type = "test.ran", .summary = "ran the tests"});
    ASSERT_TRUE(event) << event.error().display();
    struct stat st {};
    ASSERT_EQ(::stat((project.root() / name.locator).c_str(), &st), 0);
    auto registered = store::artifacts::record_artifact(project.store, project_id, revision(),
                                                        {.artifact_type = "log",
                                                         .locator = name.locator,
                                                         .sha256 = kZeroDigest,
                                                         .size = static_cast<uint64_t>(st.st_size),
                                                         .mime = "application/octet-stream",
                                                         .source_event_id = event->id});
    ASSERT_TRUE(registered) << registered.error().display();
    auto report = doctor::diagnose_project(project.root(), database_, kLimit);
    EXPECT_EQ(sqlite_locks_of(database_), kSqliteLocksHeld);
    ASSERT_TRUE(report) << report.error().display();
    const auto finding =
        std::ranges::find(report->findings, registered->artifact.id, &doctor::DoctorFinding::object_id);
    ASSERT_NE(finding, report->findings.end());
    EXPECT_EQ(finding->code, "artifact_digest_mismatch") << finding->message;
    unname(name);
  }
}

}  // namespace
}  // namespace named_store_files_test
}  // namespace kiv::runtime
