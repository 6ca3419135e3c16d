/*
 * Checks the snapshot records in memory, from values built here, without reading or writing a
 * file. One sample manifest feeds the seal and manifest tests; each takes its own copy and alters
 * it, so no test depends on another. The seal is compared with a hash of text spelled out by hand,
 * and the manifest is written, read back, reshaped and damaged. The name rules are checked through
 * tables that pair a name with its expected verdict.
 */
#include "runtime/runtime_snapshot/snapshot_records.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

constexpr std::string_view kId = "01J0000000000000000000000A";
constexpr std::string_view kProject = "01J0000000000000000000000B";
constexpr std::string_view kSource = "01J0000000000000000000000C";
// Every blob and fingerprint of the sample shares this value, so the expected canonical text can
// splice it in; blobs differ only by path and length.
const std::string kSha = "sha256:" + std::string(64, 'a');

// Leaves `companion`, `caller_source_sha` and `fingerprint` unset and both versions at their
// defaults, so the tests also cover how absent and default members are written. The seal test
// spells out all of these values, so a change here must be made there too.
Snapshot sample() {
  Snapshot s;
  s.id = kId;
  s.created_at = 1700000000000;
  s.project_root = "/p";
  s.project_id = kProject;
  s.project_revision = 4;
  s.program = Program{"/bin/kiv", "0.5.1", Blob{"program/kiv.exe", kSha, 10}};
  s.source_state_fingerprint = kSha;
  store::records::Source source;
  source.id = kSource;
  source.project_id = kProject;
  source.domain = "ledger";
  source.role = "primary";
  source.locator = "file:///p/work.yaml";
  source.format = "yaml";
  source.adapter = "yaml-ledger-v1";
  source.revision = 2;
  source.fingerprint = kSha;
  source.freshness = core::SourceFreshness::Fresh;
  // Keys are given out of order at both depths (z before a, y before b), so the seal test fails if
  // only the outer object is sorted.
  source.config = core::Json{{"z", 1.5}, {"a", {{"y", "\x01\t\x7f\xc3\xa9"}, {"b", nullptr}}}};
  s.sources.push_back(
      SourceCopy{source, source.locator, Blob{"sources/" + std::string(kSource) + ".bin", kSha, 3}});
  // Inserted before `clients/a.json` but written after it: the map orders names by their bytes,
  // not by insertion.
  s.runtime_files["project.toml"] = Blob{"runtime/project.toml", kSha, 5};
  s.runtime_files["clients/a.json"] = Blob{"runtime/clients/a.json", kSha, 6};
  s.database = Blob{"runtime/state.db", kSha, 4096};
  return s;
}

// The seal hashes this exact text: keys sorted at every depth, "config"
// included, control characters escaped, DEL and non-ASCII raw, floats with a fraction.
TEST(SnapshotSeal, HashesTheCanonicalTextOfTheRecordAsRead) {
  const std::string sha = "\"" + kSha + "\"";
  const std::string expected =
      R"({"caller_source_sha":null,"companion":null,"created_at":1700000000000,"database":{"bytes":4096,"path":"runtime/state.db","sha256":)" +
      sha +
      R"(},"fingerprint":"","id":"01J0000000000000000000000A","program":{"binary":{"bytes":10,"path":"program/kiv.exe","sha256":)" +
      sha +
      R"(},"original_path":"/bin/kiv","version":"0.5.1"},"project_id":"01J0000000000000000000000B","project_revision":4,"project_root":"/p","runtime_files":{"clients/a.json":{"bytes":6,"path":"runtime/clients/a.json","sha256":)" +
      sha + R"(},"project.toml":{"bytes":5,"path":"runtime/project.toml","sha256":)" + sha +
      R"(}},"schema_version":8,"source_state_fingerprint":)" + sha +
      R"(,"sources":[{"content":{"bytes":3,"path":"sources/01J0000000000000000000000C.bin","sha256":)" + sha +
      R"(},"observed_locator":"file:///p/work.yaml","source":{"adapter":"yaml-ledger-v1","config":{"a":{"b":null,"y":"\u0001\t)" +
      "\x7f\xc3\xa9" + R"("},"z":1.5},"domain":"ledger","fingerprint":)" + sha +
      R"(,"format":"yaml","freshness":"fresh","id":"01J0000000000000000000000C","locator":"file:///p/work.yaml","project_id":"01J0000000000000000000000B","revision":2,"role":"primary"}}],"version":1})";
  Snapshot s = sample();
  // The expected text holds an empty `fingerprint`, so this value must not reach the hash;
  // otherwise a sealed manifest could never reproduce the seal it carries.
  s.fingerprint = "anything";
  auto seal = seal_fingerprint(s);
  ASSERT_TRUE(seal) << seal.error().display();
  EXPECT_EQ(*seal, core::hash::sha256_fingerprint(expected));

  // Only object keys are sorted: the inner list stays an array and keeps its order, true before
  // null.
  auto fingerprint = value_fingerprint(core::Json{{"b", 1}, {"a", {true, nullptr}}});
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, core::hash::sha256_fingerprint(R"({"a":[true,null],"b":1})"));
}

TEST(SnapshotManifest, WritesInDeclaredOrderAndReadsBackToTheSameSeal) {
  Snapshot s = sample();
  s.fingerprint = *seal_fingerprint(s);
  auto text = write_snapshot_manifest(s);
  ASSERT_TRUE(text) << text.error().display();
  // Sorted keys would put `caller_source_sha` first, so opening with `version` proves the declared
  // order.
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"id\": ")) << *text;
  // The seal is the last declared member, so the text closes with its quote, one line feed and the
  // brace, and nothing after.
  EXPECT_TRUE(text->ends_with("\"\n}")) << *text;
  // Absent optionals are written as null, not dropped, and in declared order, which here is the
  // reverse of the sorted one.
  EXPECT_NE(text->find("\n  \"companion\": null,\n  \"caller_source_sha\": null,\n"), std::string::npos);
  EXPECT_LT(text->find("clients/a.json"), text->find("project.toml"));

  auto read = read_snapshot_manifest(*text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, s);
  EXPECT_EQ(*seal_fingerprint(*read), s.fingerprint);

  // Another layout and member order of the same values keeps the seal; any value changes it.
  auto value = core::json::parse(*text);
  ASSERT_TRUE(value);
  // An absent optional reads the same as null, and a source record skips a member it does not
  // know. Neither edit reaches the record, and the seal is taken from the record, not from the
  // file's text.
  value->erase("caller_source_sha");
  (*value)["sources"][0]["source"]["extra"] = "skipped";
  auto compact = read_snapshot_manifest(core::json::compact(*value));
  ASSERT_TRUE(compact) << compact.error().display();
  EXPECT_EQ(*seal_fingerprint(*compact), s.fingerprint);
  compact->created_at += 1;
  EXPECT_NE(*seal_fingerprint(*compact), s.fingerprint);
}

// Each case damages a fresh copy of one good value in a single place, so the error can come only
// from that edit. Messages are matched as fragments, and the kind must be Json in every case.
TEST(SnapshotManifest, ReadingRulesNameWhatIsWrong) {
  Snapshot s = sample();
  const core::Json good = core::codec::to_json(s);
  struct Case {
    std::string name;
    core::Json value;
    std::string message;
  };
  std::vector<Case> cases;
  core::Json extra = good;
  // A blob refuses an unknown member, unlike the source record in the test above, which skips it.
  extra["database"]["x"] = 1;
  cases.push_back(
      {"unknown Blob member", extra, "unknown field `x`, expected one of `path`, `sha256`, `bytes`"});
  core::Json missing = good;
  // The seal is a plain string, not an optional, so leaving it out is an error where leaving out
  // `caller_source_sha` is not.
  missing.erase("fingerprint");
  cases.push_back({"missing member", missing, "missing field `fingerprint`"});
  core::Json short_blob = good;
  // A blob may also be given as an array in declared order: path, sha256, bytes. Two elements
  // leave out the length; the full form with three is accepted at the end of this test.
  short_blob["database"] = core::Json::array({"runtime/state.db", kSha});
  cases.push_back({"short array", short_blob, "struct Blob with 3 elements"});
  core::Json wrong = good;
  wrong["program"] = 3;
  cases.push_back({"wrong kind", wrong, "struct Program"});
  core::Json negative = good;
  negative["project_revision"] = -1;
  cases.push_back({"negative unsigned", negative, "-1"});
  for (const auto& c : cases) {
    auto read = read_snapshot_manifest(core::json::compact(c.value));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, core::ErrorKind::Json) << c.name;
    EXPECT_NE(read.error().text.find(c.message), std::string::npos) << c.name << ": " << read.error().text;
  }
  core::Json as_array = good;
  as_array["database"] = core::Json::array({"runtime/state.db", kSha, 4096});
  auto read = read_snapshot_manifest(core::json::compact(as_array));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->database, s.database);
}

TEST(RuntimeFileNames, ExclusionTable) {
  const std::string a = "01J0000000000000000000000A";
  struct Case {
    std::string name;
    std::optional<std::string> restore;
    bool excluded;
  };
  // The store's names match only at the top level and need the exact name or a dash after it:
  // `state.db2` and `x/state.db-wal` are kept. A lock is excluded at any depth. A restore's
  // receipt is excluded only when that restore's own id is passed.
  const Case cases[] = {
      {"state.db", {}, true},
      {"state.db-wal", {}, true},
      {"state.db-shm", {}, true},
      {"state.db-journal", {}, true},
      {"state.db-restore.pending", {}, true},
      {"state.db-sources.cache", {}, true},
      {"state.db2", {}, false},
      {"x/state.db-wal", {}, false},
      {"x/y.lock", {}, true},
      {"state.db-runtime.lock", {}, true},
      {"workspace-credentials.json", {}, true},
      {"project.toml", {}, false},
      {"restores/" + a + "/receipt.json", {}, false},
      {"restores/" + a + "/receipt.json", a, true},
      {"restores/01J0000000000000000000000B/receipt.json", a, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded_runtime_name(c.name, c.restore), c.excluded) << c.name;
}

// A backup keeps every restore's journal and leaves out its whole stores:
// the rollback copies and the staged candidate, parts of them included.
TEST(RuntimeFileNames, ABackupLeavesOutTheStoresOfEveryRestore) {
  const std::string a = "01J0000000000000000000000A";
  // The rule needs `restores/`, one non-empty id and then `rollback/` or a name starting with
  // `candidate.db`. So `restores//rollback/state.db` has no id, `restores/rollback/state.db` has
  // `rollback` in the id's place, and a bare `rollback` lacks the slash.
  const std::pair<std::string, bool> cases[] = {
      {"restores/" + a + "/rollback/state.db", true},
      {"restores/" + a + "/rollback/state.db-wal", true},
      {"restores/" + a + "/rollback/state.db-01J0000000000000000000000B.tmp", true},
      {"restores/" + a + "/rollback/", true},
      {"restores/" + a + "/candidate.db", true},
      {"restores/" + a + "/candidate.db-01J0000000000000000000000B.tmp", true},
      {"restores/" + a + "/receipt.json", false},
      {"restores/" + a + "/receipt-01J0000000000000000000000B.tmp", false},
      {"restores/" + a + "/rollback", false},
      {"restores/rollback/state.db", false},
      {"restores//rollback/state.db", false},
      {"rollback/state.db", false},
      {"x/restores/" + a + "/rollback/state.db", false},
      {"candidate.db", false},
  };
  for (const auto& [name, left_out] : cases) {
    EXPECT_EQ(is_left_out_of_backup(name), left_out) << name;
    // No restore id is passed here, since with `a` given the whole directory of that restore would
    // count as excluded.
    EXPECT_FALSE(is_excluded_runtime_name(name)) << name << ": an older backup that holds it stays valid";
  }
}

TEST(RuntimeFileNames, RelativeNamesHoldOnlyPlainComponents) {
  for (std::string_view good : {"a", "a/b", "a\\b", "runtime/state.db"}) {
    EXPECT_TRUE(check_relative_name(good)) << good;
  }
  // `C:a` has no separator after the drive and is still refused, and so is `./a`, although it
  // would not leave the directory.
  for (std::string_view bad : {"", ".", "./a", "a/../b", "..", "/a", "\\a", "C:a", "c:\\a", "\\\\srv\\s"}) {
    auto checked = check_relative_name(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(), "rule violation: snapshot paths must be relative without traversal");
  }
}

}  // namespace
}  // namespace kiv::runtime::runtime_snapshot
