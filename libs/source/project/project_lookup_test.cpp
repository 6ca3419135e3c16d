#include "source/project/project_lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "source/manifest/manifest.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/project_registration.hpp"

namespace kiv::source::project {
namespace {

namespace fs = std::filesystem;
using store::sources::ProjectRecord;
using store::sources::RecordedRootStanding;

// Project "svc" recorded for folder a, in a store kept outside every folder,
// as a store travels with a folder that is moved or copied.
class ProjectLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = folder("a", "svc");
    auto store = store::opening::open_for_migration(db_);
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::move(*store);
    auto project = store::sources::init_project(store_, a_, "svc", "Service");
    ASSERT_TRUE(project) << project.error().display();
    project_ = *project;
  }
  // A folder whose manifest names project `key`; its canonical path.
  std::string folder(const std::string& name, const std::string& key) {
    const fs::path root = dir_.path() / name;
    fs::create_directories(root / ".kiv");
    std::ofstream(root / ".kiv" / "project.toml") << fmt::format(
        "[project]\nname = \"{}\"\nexternal_key = \"{}\"\n\n[[sources]]\ndomain = \"plan\"\nrole = "
        "\"primary\"\npath = \"PLAN.md\"\nadapter = \"markdown-heading-v1\"\n",
        name, key);
    auto m = manifest::load_manifest(root);
    EXPECT_TRUE(m) << m.error().display();
    return fs::canonical(root).native();
  }
  std::string refusal(RecordedRootStanding standing, const std::string& root) {
    return store::sources::recorded_elsewhere_text(project_, standing, root);
  }

  testing::ScratchDir dir_;
  fs::path db_ = dir_.path() / "state.db";
  std::string a_;
  ProjectRecord project_;
  store::opening::StoreHandle store_;
};

// Each folder's answer: its own project, the moved-folder refusal with the
// rebind, the copy refusal, or a true NotFound when the store holds nothing of
// the project the folder's manifest names.
TEST_F(ProjectLookupTest, EveryFolderGetsTheAnswerOfItsStanding) {
  auto found = find_project_by_root(store_, dir_.path() / "a" / ".." / "a");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, project_);

  // A copy beside the folder it came from, which keeps its own store of the project.
  const std::string copy = folder("copy", "svc");
  ASSERT_TRUE(store_.connection.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  fs::copy_file(db_, fs::path(a_) / ".kiv" / "state.db");
  const std::string other = folder("other", "another-project");
  fs::create_directory(dir_.path() / "plain");
  const std::string unmanaged = fs::canonical(dir_.path() / "plain").native();
  struct Case {
    std::string root;
    core::ErrorKind kind;
    std::string text;
  };
  const Case live[] = {
      {copy, core::ErrorKind::Storage, refusal(RecordedRootStanding::Live, copy)},
      {other, core::ErrorKind::NotFound, "project root " + other},
      {unmanaged, core::ErrorKind::NotFound, "project root " + unmanaged},
  };
  for (const Case& c : live) {
    auto answer = find_project_by_root(store_, c.root);
    ASSERT_FALSE(answer) << c.root;
    EXPECT_EQ(answer.error().kind, c.kind) << c.root;
    EXPECT_EQ(answer.error().text, c.text);
    EXPECT_EQ(store::sources::is_recorded_elsewhere(answer.error()), c.kind == core::ErrorKind::Storage);
  }

  // Once folder a is gone the copy, like a folder a was moved to, is the project's moved folder.
  fs::remove_all(a_);
  const std::string moved = folder("moved", "svc");
  for (const std::string& root : {copy, moved}) {
    auto answer = find_project_by_root(store_, root);
    ASSERT_FALSE(answer) << root;
    EXPECT_EQ(answer.error().kind, core::ErrorKind::Storage);
    EXPECT_EQ(answer.error().text, refusal(RecordedRootStanding::Moved, root));
    auto elsewhere = find_recorded_elsewhere(store_, root);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->project, project_);
    EXPECT_EQ(elsewhere->standing, RecordedRootStanding::Moved);
  }
  auto still_other = find_project_by_root(store_, other);
  ASSERT_FALSE(still_other);
  EXPECT_EQ(still_other.error().kind, core::ErrorKind::NotFound);
  // A folder that does not exist cannot be looked up at all.
  auto gone = find_project_by_root(store_, a_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, core::ErrorKind::Io);
}

}  // namespace
}  // namespace kiv::source::project
