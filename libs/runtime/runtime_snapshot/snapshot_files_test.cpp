/*
 * Exercises the file operations on a real temporary directory, then the restore marker, the
 * restore journal and the database inventory kept in such a directory. The fixture seeds files
 * with plain stream writes, so the functions under test meet files that they did not create
 * themselves. Outcomes are checked in the returned value and, where a file is made or kept, by
 * looking at the disk again. Refusals are pinned by error kind or by message text, so rewording a
 * message breaks tests here.
 */
#include "runtime/runtime_snapshot/snapshot_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/codec/record.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/runtime_snapshot/restore_journal.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

class SnapshotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::PrivateTempDir::create("kiv-snapshot-files-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    // The exact opens refuse a link in any component, so the root is resolved first; a temporary
    // directory reached through a link would otherwise fail every read below it.
    root_ = fs::canonical(dir_.path());
  }
  // Creates missing folders and truncates an existing file, which is how the tests edit a file in
  // place. The unnamed stream closes at the end of its statement, so the bytes are there for the
  // next call.
  void write(const fs::path& relative, std::string_view bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so comparing with a non-empty text also proves that
  // the file exists.
  std::string slurp(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(SnapshotFilesTest, BoundedReadTakesRegularFilesUpToTheCap) {
  // The two sizes sit on either side of kMarkerCap: 128 bytes is the largest file accepted and 129
  // the smallest refused.
  write("f", std::string(128, 'x'));
  write("g", std::string(129, 'x'));
  fs::create_directory(root_ / "d");
  fs::create_symlink(root_ / "f", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto exact = read_bounded_file(root_ / "f", kMarkerCap);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size(), 128u);
  // A FIFO with no writer would block a plain open; it is refused at once.
  for (const char* refused : {"g", "d", "link", "fifo"}) {
    auto read = read_bounded_file(root_ / refused, kMarkerCap);
    ASSERT_FALSE(read) << refused;
    EXPECT_EQ(read.error().display(), "invalid input: snapshot needs a bounded regular file") << refused;
  }
  // Absence has its own kind, so a caller can tell a missing file from one of the wrong type or
  // size.
  auto missing = read_bounded_file(root_ / "nope", kMarkerCap);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::SourceUnavailable);

  // The streamed read opens the same way and takes no cap.
  auto streamed = stream_regular_file(root_ / "g", "g");
  ASSERT_TRUE(streamed) << streamed.error().display();
  // The 129-byte file refused under the cap above is accepted here, and its streamed digest and
  // size equal those computed from the bytes in memory.
  EXPECT_EQ(*streamed, blob_of_bytes("g", std::string(129, 'x')));
  for (const char* refused : {"d", "link", "fifo"}) {
    auto read = stream_regular_file(root_ / refused, refused);
    ASSERT_FALSE(read) << refused;
    EXPECT_EQ(read.error().display(), "invalid input: snapshot needs a bounded regular file") << refused;
  }
  auto missing_stream = stream_regular_file(root_ / "nope", "nope");
  ASSERT_FALSE(missing_stream);
  EXPECT_EQ(missing_stream.error().kind, core::ErrorKind::SourceUnavailable);
}

TEST_F(SnapshotFilesTest, NewFilesNeverReplaceAndLeaveNoTemporaryBehind) {
  // The folder `program` does not exist yet, so this also covers the creation of parents.
  auto blob = write_snapshot_file(root_, "program/kiv.exe", "binary", 0755);
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(*blob, blob_of_bytes("program/kiv.exe", "binary"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "program/kiv.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Different bytes are offered the second time, so the content check below would reveal a
  // replacement.
  auto again = write_snapshot_file(root_, "program/kiv.exe", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(slurp("program/kiv.exe"), "binary");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "program")) ++entries;
  EXPECT_EQ(entries, 1u) << "the refused temporary file is not left behind as a second name";

  auto traversal = write_snapshot_file(root_, "../x", "b");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().kind, core::ErrorKind::RuleViolation);

  EXPECT_TRUE(ensure_directory(root_ / "program"));
  // Only one level is created per call: `no` is missing, so `child` has no parent to open and the
  // call fails.
  auto orphan = ensure_directory(root_ / "no" / "child");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, core::ErrorKind::SourceUnavailable);
}

// A link gives the file a second name without copying it, never over a taken
// name; the file then stays whole under it once the first name is replaced.
// Across file systems no link can be made: nothing is, and the caller copies.
TEST_F(SnapshotFilesTest, ALinkKeepsTheFileUnderANewNameOnly) {
  write("state.db", "a store");
  write("rollback/taken", "other");
  auto linked = link_new_file(root_ / "state.db", root_ / "rollback/state.db");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_TRUE(*linked);
  // Equivalence compares the identity of the file, not its content, so a copy would not pass.
  EXPECT_TRUE(fs::equivalent(root_ / "state.db", root_ / "rollback/state.db"));
  write("candidate.db", "the snapshot's store");
  // The rename points `state.db` at the candidate's file and leaves the old one reachable through
  // its second name, which must still read "a store".
  fs::rename(root_ / "candidate.db", root_ / "state.db");
  EXPECT_EQ(slurp("rollback/state.db"), "a store");

  auto taken = link_new_file(root_ / "state.db", root_ / "rollback/taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(slurp("rollback/taken"), "other");

  struct stat here {
  }, shm{};
  // A link can only fail for crossing file systems if the two device numbers differ; where they
  // are equal the rest would prove nothing and is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to link across";
  const fs::path elsewhere = fs::path("/dev/shm") / ("kiv-link-" + root_.filename().string());
  // This refusal is a successful result holding false, unlike the taken name above, which is an
  // error.
  auto across = link_new_file(root_ / "state.db", elsewhere);
  ASSERT_TRUE(across) << across.error().display();
  EXPECT_FALSE(*across);
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(SnapshotFilesTest, VerifiedPayloadNamesAnEditedFile) {
  write("runtime/project.toml", "abc");
  const Blob recorded = blob_of_bytes("runtime/project.toml", "abc");
  EXPECT_TRUE(read_verified_payload(root_, recorded));
  // The edit keeps the length at three bytes, so only the digest can tell the files apart.
  write("runtime/project.toml", "abd");
  auto edited = read_verified_payload(root_, recorded);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().display(),
            "source fingerprint conflict: backup payload differs: runtime/project.toml");
}

TEST_F(SnapshotFilesTest, MarkerAndJournalAreReadStrictly) {
  const std::string id = "01J0000000000000000000000A";
  EXPECT_TRUE(refuse_pending_restore(root_));
  write("state.db-restore.pending", id);
  auto pending = refuse_pending_restore(root_);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(),
            "source fingerprint conflict: runtime restore is pending; inspect restore-status and recover");
  auto marker = read_restore_marker(root_);
  ASSERT_TRUE(marker) << marker.error().display();
  EXPECT_EQ(*marker, id);
  // The marker must be the bare id: a trailing newline is not trimmed, and text that is no ULID or
  // no UTF-8 gets the same message.
  for (std::string bad : {id + "\n", std::string("not-a-ulid"), std::string("\xff")}) {
    write("state.db-restore.pending", bad);
    auto read = read_restore_marker(root_);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().display(), "source fingerprint conflict: invalid restore marker");
  }

  fs::create_directories(restore_directory(root_, id));
  RestoreJournal journal;
  journal.id = id;
  journal.phase = "prepared";
  journal.project_root = "/p";
  journal.project_id = id;
  journal.backup = "/b";
  journal.preview = core::Json{{"fingerprint", "f"}};
  // Each database file gets an entry, null when it was absent; only `state.db` then receives a
  // Blob.
  for (std::string_view name : kDatabaseFiles) journal.before_database[std::string(name)] = std::nullopt;
  journal.before_database["state.db"] = blob_of_bytes("state.db", "db");
  journal.rollback["state.db"] = blob_of_bytes("rollback/state.db", "db");
  ASSERT_TRUE(write_restore_journal(root_, journal));
  // A stray temporary file with broken JSON lies beside the receipt, and the load below must not
  // be disturbed by it.
  write(fs::path("restores") / id / "receipt-stray.tmp", "{");
  journal.phase = "completed";
  // The journal is written a second time under the same id, and the load must return the completed
  // phase, so this write replaces the earlier one.
  ASSERT_TRUE(write_restore_journal(root_, journal));
  auto loaded = load_restore_journal(root_, id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, journal);
  EXPECT_TRUE(
      slurp(fs::path("restores") / id / "receipt.json").starts_with("{\n  \"version\": 1,\n  \"id\": "));

  const std::string receipt = (fs::path("restores") / id / "receipt.json").string();
  auto value = core::codec::to_json(journal);
  struct Case {
    std::string name;
    core::Json value;
    std::string message;
  };
  // Each case changes one thing in a valid journal, so the expected message can come from that
  // change alone. An unaccepted phase is reported with the same text as a foreign id.
  core::Json applied = value;
  applied["phase"] = "applied";
  core::Json other = value;
  other["id"] = "01J0000000000000000000000B";
  core::Json thirteen = value;
  thirteen["extra"] = 1;
  core::Json twelve = value;
  twelve.erase("restored_revision");
  const Case cases[] = {
      {"applied", applied, "source fingerprint conflict: restore receipt identity differs"},
      {"other id", other, "source fingerprint conflict: restore receipt identity differs"},
      {"thirteenth key", thirteen, "unknown field `extra`"},
      {"missing key", twelve, "missing field `restored_revision`"},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / receipt);
    write(receipt, core::json::compact(c.value));
    auto read = load_restore_journal(root_, id);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().display().find(c.message), std::string::npos)
        << c.name << ": " << read.error().display();
  }
  // A receipt may also be an array of values without keys. They are matched by position, so this
  // list must follow the field order of the RestoreJournal layout.
  core::Json array = core::Json::array();
  for (const char* key :
       {"version", "id", "phase", "created_at", "project_root", "project_id", "backup", "backup_fingerprint",
        "preview", "before_database", "rollback", "restored_revision"})
    array.push_back(value[key]);
  fs::remove(root_ / receipt);
  write(receipt, core::json::compact(array));
  auto from_array = load_restore_journal(root_, id);
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(*from_array, journal);
}

TEST_F(SnapshotFilesTest, InventoryAlwaysNamesTheFourDatabaseFiles) {
  write("state.db", "db");
  // Only `state.db` exists, so the other three entries must be present and empty.
  auto inventory = database_inventory(root_);
  ASSERT_TRUE(inventory) << inventory.error().display();
  ASSERT_EQ(inventory->size(), 4u);
  EXPECT_EQ(inventory->at("state.db"), blob_of_bytes("state.db", "db"));
  EXPECT_FALSE(inventory->at("state.db-wal") || inventory->at("state.db-shm") ||
               inventory->at("state.db-journal"));
  const std::string text = core::json::compact(core::codec::to_json(*inventory));
  // Absent files are written as explicit nulls, not dropped, so the text shows that they were
  // looked for.
  EXPECT_TRUE(text.ends_with(R"(},"state.db-journal":null,"state.db-shm":null,"state.db-wal":null})"))
      << text;
}

}  // namespace
}  // namespace kiv::runtime::runtime_snapshot
