/*
 * Checks the key layout, index reading, manifest commits and content objects against a store that
 * is a plain folder on disk. Objects are planted as files under that folder or written through the
 * exchange functions, and the results are read back through the same functions. The commit tests
 * keep an index from an earlier read and commit with it again, which plays a second writer without
 * needing a second machine.
 */
#include "workspace/exchange/shared_index.hpp"

#include <gtest/gtest.h>

#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::exchange {
namespace {

using testing::write_file;

// Digests of the one-byte contents "a" and "b", so an entry that pairs them with size 1 is
// consistent with the bytes the content test stores.
const std::string kShaA = sigv4::payload_hash("a");
const std::string kShaB = sigv4::payload_hash("b");

// The machine is built over shared(), so a file written below that folder is what an open context
// reads as a store object.
class SharedIndexTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    machine_ = testing::make_machine(dir_.path(), "a", shared());
  }
  std::filesystem::path shared() const { return dir_.path() / "shared"; }
  // Writes raw text past write_manifest, which lets a test plant a manifest that the writer would
  // not produce.
  void put_manifest(std::string_view text) const { write_file(shared() / "projects/k/manifest.json", text); }

  testing::Machine machine_;
};

TEST(ObjectLayout, KeysEncodePathsAsOneSegmentAndReadBack) {
  // The slash becomes %2F and the space %20, so a path of any depth fills exactly one segment
  // between "files/" and "/current.json".
  EXPECT_EQ(pointer_key("k", "src/My File.txt"), "projects/k/files/src%2FMy%20File.txt/current.json");
  EXPECT_EQ(content_key("k", "a/b", "ff"), "projects/k/files/a%2Fb/ff");
  EXPECT_EQ(handoff_key("k", "a", "notes"), "projects/k/handoffs/a/notes.json");
  EXPECT_EQ(parse_pointer_key("k", "projects/k/files/src%2FMy%20File.txt/current.json"), "src/My File.txt");
  // Content objects share the prefix with pointers and differ only in the last segment, a digest
  // instead of current.json.
  EXPECT_EQ(parse_pointer_key("k", "projects/k/files/a%2Fb/ff"), std::nullopt);
  // The project key must match as a whole segment: "kk" does not accept a key of project "k".
  EXPECT_EQ(parse_pointer_key("kk", "projects/k/files/a/current.json"), std::nullopt);
  auto handoff = parse_handoff_key("k", "projects/k/handoffs/h%20x/n.json");
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->first, "h x");
  // The name comes back with its ending, while handoff_key adds the ending itself, so the parsed
  // name cannot be passed back to it unchanged.
  EXPECT_EQ(handoff->second, "n.json");
  // In turn: no host segment, an empty host, an empty name, and another project's key.
  for (std::string_view key : {"projects/k/handoffs/n.json", "projects/k/handoffs//n.json",
                               "projects/k/handoffs/h/", "projects/q/handoffs/h/n.json"})
    EXPECT_FALSE(parse_handoff_key("k", key)) << key;
}

TEST_F(SharedIndexTest, RefusesManifestsThatDoNotDescribeTheProject) {
  std::string many = R"({"schema":1,"project_key":"k","files":{)";
  // The bound is inclusive: 0 through 10000 makes 10001 entries, one more than kMaxIndexEntries.
  for (int i = 0; i <= 10000; ++i)
    many += fmt::format(R"({}"f{}":{{"sha256":"{}"}})", i ? "," : "", i, kShaA);
  many += "}}";
  // The cases go from the whole text inwards: syntax, including a repeated member, then schema and
  // project, then the entry count, then single entries. A bad digest or size makes the source
  // unavailable, while a bad path or name is a rule violation. The size 67108865 is one byte over
  // the limit.
  struct Case {
    std::string text;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"{", core::ErrorKind::SourceUnavailable,
       "workspace manifest projects/k/manifest.json is not valid JSON"},
      {R"({"schema":1,"schema":1,"project_key":"k"})", core::ErrorKind::SourceUnavailable,
       "workspace manifest projects/k/manifest.json is not valid JSON"},
      {R"({"schema":2,"project_key":"k"})", core::ErrorKind::SourceUnavailable,
       "workspace manifest projects/k/manifest.json does not describe project k"},
      {R"({"schema":1,"project_key":"other"})", core::ErrorKind::SourceUnavailable,
       "workspace manifest projects/k/manifest.json does not describe project k"},
      {many, core::ErrorKind::SourceUnavailable,
       "workspace manifest projects/k/manifest.json names 10001 files; maximum is 10000"},
      {R"({"schema":1,"project_key":"k","files":{"a":{"sha256":")" + testing::to_upper(kShaA) + R"("}}})",
       core::ErrorKind::SourceUnavailable, "workspace index entry a has a malformed sha256"},
      {R"({"schema":1,"project_key":"k","files":{"a":{"sha256":")" + kShaA + R"(","size":67108865}}})",
       core::ErrorKind::SourceUnavailable,
       "workspace index entry a claims 67108865 bytes; maximum is 67108864"},
      {R"({"schema":1,"project_key":"k","files":{"a//b":{"sha256":")" + kShaA + R"("}}})",
       core::ErrorKind::RuleViolation,
       "workspace path \"a//b\" is not a project-relative path inside the project root"},
      {R"({"schema":1,"project_key":"k","files":{"a":{"sha256":")" + kShaA + R"(","pushed_by":".kiv"}}})",
       core::ErrorKind::RuleViolation,
       "workspace name \".kiv\" names a Git history or KIV runtime that never leaves a machine"},
  };
  auto context = machine_.open();
  for (const Case& c : cases) {
    // Each case overwrites the same object, so one open context serves them all.
    put_manifest(c.text);
    auto index = read_index(context, false);
    ASSERT_FALSE(index) << c.message;
    EXPECT_EQ(index.error().kind, c.kind);
    EXPECT_EQ(index.error().text, c.message);
  }
  // Tolerated here: a number where updated_by expects text, unknown members at both levels, a null
  // pushed_by, and an absent revision and size.
  put_manifest(R"({"schema":1,"project_key":"k","updated_by":7,"other":1,"files":{"a":{"sha256":")" + kShaA +
               R"(","pushed_by":null,"extra":1}}})");
  auto index = read_index(context, false);
  ASSERT_TRUE(index) << index.error().text;
  EXPECT_EQ(index->source, IndexSource::Manifest);
  // An absent revision stays absent instead of taking the default of 1 that WorkspaceManifest
  // carries.
  EXPECT_FALSE(index->revision);
  EXPECT_EQ(index->files.at("a").size, 0u);
}

TEST_F(SharedIndexTest, RebuildsFromPointersWithoutAManifest) {
  auto context = machine_.open();
  // The pointer leaves out size, so the rebuilt entry says 0 although the content object holds one
  // byte; the size is not taken from the object.
  write_file(shared() / pointer_key("k", "notes/a.md"), R"({"schema":1,"sha256":")" + kShaA + R"("})");
  write_file(shared() / content_key("k", "notes/a.md", kShaA), "a");
  auto index = read_index(context, false);
  ASSERT_TRUE(index) << index.error().text;
  EXPECT_EQ(index->source, IndexSource::Pointers);
  EXPECT_FALSE(index->etag);
  ASSERT_EQ(index->files.size(), 1u);
  EXPECT_EQ(index->files.at("notes/a.md").size, 0u);

  // One pointer without a sha256 fails the whole rebuild, even though the pointer for a.md is
  // still good.
  write_file(shared() / pointer_key("k", "notes/b.md"), R"({"schema":1,"size":1})");
  auto broken = read_index(context, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text,
            "workspace pointer projects/k/files/notes%2Fb.md/current.json is not valid JSON");
}

TEST_F(SharedIndexTest, CommitsCreateOnlyThenByCompareAndSwap) {
  auto context = machine_.open();
  auto empty = read_index(context, false);
  ASSERT_TRUE(empty);
  std::map<std::string, ManifestEntry> files = {{"notes/a.md", {kShaA, 1, "a", 5}}};
  // The empty index has no ETag, so this commit may only create the manifest.
  ASSERT_TRUE(write_manifest(context, *empty, files).value());
  // A second writer that read the same (absent) manifest loses.
  EXPECT_FALSE(write_manifest(context, *empty, files).value());
  auto first = read_index(context, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->source, IndexSource::Manifest);
  // This commit succeeds and changes the stored manifest, so the next one, made with the same
  // earlier read, is refused.
  ASSERT_TRUE(write_manifest(context, *first, {}).value());
  EXPECT_FALSE(write_manifest(context, *first, files).value());
  // Two commits succeeded and two were refused, so the revision is 2: a refused commit does not
  // use up a number.
  EXPECT_EQ(read_index(context, false)->revision, 2u);
  EXPECT_EQ(commit_mode(context), "cas");
}

TEST_F(SharedIndexTest, GuardedCommitDoesNotOverwriteAChangedManifest) {
  auto context = machine_.open_with(std::make_unique<testing::HookedStore>(shared(), "", nullptr, false));
  EXPECT_EQ(commit_mode(context), "guarded");
  ASSERT_TRUE(write_manifest(context, SharedIndex{}, {}).value());
  auto read = read_index(context, false);
  ASSERT_TRUE(read);
  ASSERT_TRUE(write_manifest(context, *read, {{"x", {kShaA, 1, {}, {}}}}).value());
  // The index in read predates the commit of "x". Had this write gone through, the manifest would
  // be empty and the count below 0 instead of 1.
  EXPECT_FALSE(write_manifest(context, *read, {}).value());
  EXPECT_EQ(read_index(context, false)->files.size(), 1u);
}

TEST_F(SharedIndexTest, ContentObjectsAreWriteOnce) {
  auto context = machine_.open();
  EXPECT_TRUE(content_object_missing(context, "p", kShaA).value());
  EXPECT_TRUE(put_content_object(context, "p", "a", kShaA).value());
  EXPECT_FALSE(put_content_object(context, "p", "a", kShaA).value());
  EXPECT_FALSE(content_object_missing(context, "p", kShaA).value());
  // Plants a wrong byte under the digest of "b". Both contents are one byte long, so the clash
  // shows only when the bytes themselves are checked, not their length.
  write_file(shared() / content_key("k", "p", kShaB), "x");
  auto clash = put_content_object(context, "p", "b", kShaB);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text,
            "content object projects/k/files/p/" + kShaB + " already holds 1 bytes that are not " + kShaB);
  EXPECT_EQ(fetch_content_object(context, "p", kShaA).value(), "a");
}

TEST_F(SharedIndexTest, VerifyIndexShowsPointerDrift) {
  auto context = machine_.open();
  std::map<std::string, ManifestEntry> files = {{"a", {kShaA, 1, {}, {}}}, {"b", {kShaB, 1, {}, {}}}};
  ASSERT_TRUE(write_manifest(context, SharedIndex{}, files).value());
  // The value is an optional warning, so false means that the pointer was written without one.
  for (const auto& [path, entry] : files) ASSERT_FALSE(write_pointer(context, path, entry).value());
  // The manifest still names a and b while the mirror keeps only a, which gives exactly one drift
  // row.
  ASSERT_FALSE(delete_pointer(context, "b").value());
  auto report = verify_index(context);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->manifest_files, 2u);
  EXPECT_EQ(report->pointer_files, 1u);
  ASSERT_EQ(report->drift_count, 1u);
  EXPECT_EQ(report->drift[0].path, "b");
  EXPECT_EQ(report->drift[0].manifest, kShaB.substr(0, 12));
  EXPECT_EQ(report->drift[0].pointer, "");
}

}  // namespace
}  // namespace kiv::workspace::exchange
