/*
 * Drops paths from a shared folder store that a first machine has published to, and checks the
 * report, the index and the local state together. The tests cover refusal, a normal commit, a
 * store without a manifest and a peer that keeps winning the commit.
 */
#include "workspace/exchange/drop.hpp"

#include <gtest/gtest.h>

#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/sigv4/encoding.hpp"
#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::exchange {
namespace {

class Drop : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    a_ = testing::make_machine(dir_.path(), "a", dir_.path() / "shared", {"notes", "docs"});
    a_.write("notes/a.md", "alpha");
    a_.write("docs/d.md", "delta");
    auto context = a_.open();
    ASSERT_TRUE(publish(context));
    // The path leaves the track before it may be dropped.
    a_.config.track = {"notes"};
  }

  testing::Machine a_;
};

TEST_F(Drop, RefusesRequestsBeforeTouchingAnything) {
  auto context = a_.open();
  struct Case {
    std::vector<std::string> paths;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {{}, core::ErrorKind::InvalidInput, "workspace drop needs at least one --path"},
      {{"  "},
       core::ErrorKind::RuleViolation,
       "workspace path \"\" is not a project-relative path inside the project root"},
      {{"notes/a.md"},
       core::ErrorKind::InvalidInput,
       "1 path(s) are still in project.track; remove them from track first, then drop: notes/a.md"},
      {{"notes/b.md", "docs/d.md", "notes"},
       core::ErrorKind::InvalidInput,
       "2 path(s) are still in project.track; remove them from track first, then drop: notes, notes/b.md"},
  };
  // The last case names three paths but counts two: docs/d.md has left the track, while "notes"
  // and everything below it are still covered. They are listed in sorted order, not as given.
  for (const Case& c : cases) {
    auto report = drop_paths(context, c.paths);
    ASSERT_FALSE(report) << c.message;
    EXPECT_EQ(report.error().kind, c.kind);
    EXPECT_EQ(report.error().text, c.message);
  }
  // The revision is still that of the first publish, so no refused request committed anything.
  EXPECT_EQ(read_index(context, false)->revision, 1u);
}

TEST_F(Drop, RemovesPathsFromTheIndexAndForgetsThem) {
  // A publish of the path killed before its moves left a content object staged.
  const std::filesystem::path folder = dir_.path() / "shared/projects/k/files/docs%2Fd.md";
  testing::write_file(folder / testing::staged_name(sigv4::payload_hash("delta 2")), "delt");
  auto context = a_.open();
  ASSERT_TRUE(context.state.files.contains("docs/d.md"));
  // Known to the local state alone, so it must be reported as skipped and still be forgotten.
  context.state.files["gone.md"] = {sigv4::payload_hash("x"), 1};
  // The same path twice, once with spaces around it, must give one entry in the report.
  auto report = drop_paths(context, {" docs/d.md ", "docs/d.md", "gone.md"});
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->dropped, std::vector<std::string>{"docs/d.md"});
  EXPECT_EQ(report->skipped_absent, std::vector<std::string>{"gone.md"});
  EXPECT_EQ(report->index_source, "manifest");
  EXPECT_EQ(report->commit_mode, "cas");
  EXPECT_FALSE(context.state.files.contains("docs/d.md"));
  EXPECT_FALSE(context.state.files.contains("gone.md"));
  auto index = read_index(context, false);
  // One commit for the whole request takes the revision from 1 to 2.
  EXPECT_EQ(index->revision, 2u);
  EXPECT_FALSE(index->files.contains("docs/d.md"));
  EXPECT_EQ(verify_index(context)->drift_count, 0u);
  // The local copy is untouched by the drop.
  EXPECT_EQ(a_.read("docs/d.md"), "delta");
  // The drop collected it; the content objects themselves stay.
  EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{sigv4::payload_hash("delta")});
}

TEST_F(Drop, WithoutAManifestDeletesOnlyThePointers) {
  auto context = a_.open();
  // Without the manifest the index has to be rebuilt from the pointers, so there is no manifest to
  // commit against.
  ASSERT_TRUE(context.store->delete_object(manifest_key("k")).value());
  auto report = drop_paths(context, {"docs/d.md"});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dropped, std::vector<std::string>{"docs/d.md"});
  EXPECT_EQ(report->index_source, "pointers");
  auto index = read_index(context, false);
  EXPECT_EQ(index->source, IndexSource::Pointers);
  EXPECT_FALSE(index->files.contains("docs/d.md"));
  // The other pointer survives, which shows that only the requested one was deleted.
  EXPECT_TRUE(index->files.contains("notes/a.md"));
}

TEST_F(Drop, APeerThatWinsEveryAttemptLeavesThePathsContended) {
  auto peer = testing::make_machine(dir_.path(), "peer", dir_.path() / "shared");
  int rounds = 0;
  auto context =
      a_.open_with(std::make_unique<testing::HookedStore>(dir_.path() / "shared", manifest_key("k"), [&] {
        auto other = peer.open();
        auto index = read_index(other, false);
        auto files = index->files;
        // A new name each round, x0, x1 and so on, makes every peer write a real change to the
        // manifest.
        files["x" + std::to_string(rounds++)] = ManifestEntry{sigv4::payload_hash("x"), 1, {}, {}};
        (void)write_manifest(other, *index, files);
      }));
  auto report = drop_paths(context, {"docs/d.md"});
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->contended, std::vector<std::string>{"docs/d.md"});
  EXPECT_TRUE(report->dropped.empty());
  // A contended path keeps its state entry, as it is still in the shared index.
  EXPECT_TRUE(context.state.files.contains("docs/d.md"));
  // The peer got in three times before the drop gave up and reported the path as contended.
  EXPECT_EQ(rounds, 3);
}

}  // namespace
}  // namespace kiv::workspace::exchange
