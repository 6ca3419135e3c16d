/*
 * Checks against real temporary directories how a project root is resolved and how its receipt is
 * replaced. The fixture makes an empty root "p", and the tests put files, links or mode bits in it
 * before calling. Besides the returned errors they look at what is left on disk, since a refused
 * call must not create anything.
 */
#include "runtime/project_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/temp_dir.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ProjectRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::PrivateTempDir::create("kiv-root-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    // The temporary path is made canonical first, so expected paths compare equal even where the
    // system's temporary directory is reached through a link.
    root_ = fs::canonical(dir_.path()) / "p";
    fs::create_directory(root_);
  }
  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(ProjectRootTest, ResolvesReadsAndCreatesForWritesOnly) {
  // Write mode creates `.kiv` but not the project itself, so a missing root fails in both modes.
  auto missing = resolve_project_root((root_ / "nope").string(), RootMode::Write);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
  EXPECT_FALSE(fs::exists(root_ / "nope"));

  auto absent = resolve_project_root(root_.string(), RootMode::Read);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, core::ErrorKind::SourceUnavailable);
  EXPECT_NE(absent.error().text.find((root_ / ".kiv").string() + ": "), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / ".kiv"));

  auto created = resolve_project_root(root_.string(), RootMode::Write);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, root_ / ".kiv");
  auto read = resolve_project_root(root_.string(), RootMode::Read);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, root_ / ".kiv");
}

TEST_F(ProjectRootTest, RuntimeDirectoryMustBeADirectoryInsideTheRoot) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  fs::create_directory(root_ / "inner");
  struct Case {
    std::string_view name;
    void (*make)(const fs::path& kiv, const fs::path& outside, const fs::path& root);
    bool accepted;
  };
  const Case cases[] = {
      {"regular file",
       [](const fs::path& kiv, const fs::path&, const fs::path&) { std::ofstream(kiv) << "x"; }, false},
      {"link outside",
       [](const fs::path& kiv, const fs::path& out, const fs::path&) {
         fs::create_directory_symlink(out, kiv);
       },
       false},
      {"link inside",
       [](const fs::path& kiv, const fs::path&, const fs::path& root) {
         fs::create_directory_symlink(root / "inner", kiv);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove deletes a link itself and not its target, so `outside` and `inner` survive for the
    // next case.
    fs::remove(root_ / ".kiv");
    c.make(root_ / ".kiv", outside, root_);
    // Both modes must agree, because an entry that already exists is judged and not replaced,
    // whatever the mode.
    for (RootMode mode : {RootMode::Read, RootMode::Write}) {
      auto resolved = resolve_project_root(root_.string(), mode);
      if (c.accepted) {
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(*resolved, root_ / "inner");
      } else {
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().display(), "rule violation: runtime directory escapes project root");
      }
    }
  }
}

TEST_F(ProjectRootTest, ReadOnlyRootIsRefusedForWritingOnly) {
  fs::create_directory(root_ / ".kiv");
  ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);
  // Both results are taken before the mode is restored and asserted afterwards: a fatal assertion
  // returns at once and would leave the root at 0555 for the cleanup.
  auto write = resolve_project_root(root_.string(), RootMode::Write);
  auto read = resolve_project_root(root_.string(), RootMode::Read);
  ::chmod(root_.c_str(), 0755);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text, "project directory is read-only");
  EXPECT_TRUE(read);
}

TEST_F(ProjectRootTest, ReceiptIsReplacedWholeAndNeedsAnExactDirectory) {
  ASSERT_TRUE(write_receipt_file(root_, core::Json{{"b", 1}, {"a", "x"}}));
  ASSERT_TRUE(write_receipt_file(root_, core::Json{{"second", true}}));
  // The keys "a" and "b" of the first receipt are gone, so the second one replaced it and was not
  // merged into it.
  EXPECT_EQ(slurp(root_ / "receipt.json"), "{\n  \"second\": true\n}");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left

  // The second path leads to the same directory as `root_`, yet its ".." is refused: the spelling
  // counts, not the destination.
  for (const fs::path& bad : {fs::path("relative"), root_ / ".." / "p"}) {
    auto refused = write_receipt_file(bad, core::Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::RuleViolation);
  }
}

}  // namespace
}  // namespace kiv::runtime
