#include "source/reviews/content_reviews.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "source/testing/scratch_dir.hpp"

namespace kiv::source::reviews {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr std::string_view kNotes = "notes\npassword=hunter2\n";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

core::content_review::SourceContentReview filled(const ScratchDir& project, std::string reason) {
  auto review = review_file(project.path(), "notes.md");
  EXPECT_TRUE(review) << review.error().display();
  if (!review) return {};
  review->reviewer = "alice";
  review->reviewed_at = 1700000000000;
  for (const auto& f : review->assessment.findings) review->decisions.push_back({f.id, reason});
  return *review;
}

TEST(ContentReviews, RecordOnceThenLoadAsSource) {
  ScratchDir project;
  project.write("notes.md", kNotes);
  EXPECT_EQ(review_source(project.path(), "notes.md", 1000).error().kind, core::ErrorKind::SensitiveSource);

  auto unfilled = review_file(project.path(), "notes.md");
  ASSERT_TRUE(unfilled);
  EXPECT_FALSE(unfilled->assessment.findings.empty());
  EXPECT_FALSE(record_review(project.path(), *unfilled));

  auto review = filled(project, "a documented example");
  auto archive = record_review(project.path(), review);
  ASSERT_TRUE(archive) << archive.error().display();
  const std::string bytes = read(*archive);
  auto again = record_review(project.path(), review);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read(*again), bytes);

  auto other = record_review(project.path(), filled(project, "another reason"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "a different immutable receipt already covers this source version");
  EXPECT_EQ(read(*archive), bytes);
  // Nothing but the archive is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(archive->parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto loaded = review_source(project.path(), "notes.md", 1000);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, kNotes);
  project.write("notes.md", "Notes\npassword=hunter2\n");
  EXPECT_FALSE(review_source(project.path(), "notes.md", 1000));

  review.project_root = "/elsewhere";
  EXPECT_EQ(record_review(project.path(), review).error().text, "review belongs to another project root");
}

TEST(ContentReviews, TargetsInsideTheProjectOutsideRuntimeState) {
  ScratchDir project, outside;
  project.write(".kiv/project.toml", "x\n");
  project.write(".kiv/intake/goal.md", "# Goal\n");
  project.write("docs/a.md", "# A\n");
  outside.write("b.md", "# B\n");
  fs::create_symlink(project.path() / "docs", project.path() / "alias");
  const std::string refused =
      "content review requires a file inside the project, outside runtime state (authored .kiv/intake files "
      "are "
      "supported)";
  EXPECT_EQ(resolve_review_target(project.path(), ".kiv/project.toml").error().text, refused);
  EXPECT_EQ(resolve_review_target(project.path(), outside.path() / "b.md").error().text, refused);
  EXPECT_TRUE(resolve_review_target(project.path(), ".kiv/intake/goal.md"));
  auto linked = resolve_review_target(project.path(), "alias/a.md");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->file, project.path() / "docs/a.md");
  EXPECT_EQ(resolve_review_target(project.path(), "missing.md").error().kind, core::ErrorKind::Io);
}

TEST(ContentReviews, PublicationNeverReplacesAnArchive) {
  // The unnamed-file path and the named-temporary fallback behave alike.
  for (auto publish : {&publish_review_file, &publish_review_file_named}) {
    ScratchDir project;
    project.write(".kiv/content-reviews/.keep", "");
    int folder =
        ::open((project.path() / ".kiv/content-reviews").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(publish(folder, ".t1.tmp", "r.json", "{}", project.path()));
    EXPECT_TRUE(publish(folder, ".t2.tmp", "r.json", "{}", project.path()));
    EXPECT_EQ(publish(folder, ".t3.tmp", "r.json", "{\"a\":1}", project.path()).error().kind,
              core::ErrorKind::SourceConflict);
    ::close(folder);
    EXPECT_EQ(read(project.path() / ".kiv/content-reviews/r.json"), "{}");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(project.path() / ".kiv/content-reviews"))
      left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".keep", "r.json"}));  // no temporary left behind
  }
}

}  // namespace
}  // namespace kiv::source::reviews
