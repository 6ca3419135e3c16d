#include "source/reviews/content_reviews.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "source/locator/snapshot.hpp"
#include "source/review_archive/review_archive.hpp"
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

// An archived review names the project as "." and the file by its place in it,
// so it keeps applying to the same bytes at the same place when the project
// folder is moved or renamed and in a copy of it, and to nothing else.
TEST(ContentReviews, AReviewAppliesWhereverTheProjectFolderIs) {
  ScratchDir scratch;
  const fs::path first = scratch.path() / "first";
  scratch.write("first/docs/notes.md", kNotes);
  auto draft = review_file(first, "docs/notes.md");
  ASSERT_TRUE(draft) << draft.error().display();
  EXPECT_EQ(draft->project_root, ".");
  EXPECT_EQ(draft->assessment.locator, "docs/notes.md");
  draft->reviewer = "alice";
  draft->reviewed_at = 1700000000000;
  for (const auto& f : draft->assessment.findings) draft->decisions.push_back({f.id, "an example"});
  auto archive = record_review(first, *draft);
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(read(*archive).find(scratch.path().native()), std::string::npos) << read(*archive);

  const fs::path moved = scratch.path() / "moved";
  fs::rename(first, moved);
  const fs::path copy = scratch.path() / "copy";
  fs::copy(moved, copy, fs::copy_options::recursive);
  for (const fs::path& root : {moved, copy}) {
    auto loaded = locator::load_source_snapshot(locator::FileLocator{root / "docs/notes.md"}, root, 1000);
    ASSERT_TRUE(loaded) << root << ": " << loaded.error().display();
    ASSERT_TRUE(loaded->review);
    EXPECT_EQ(*loaded->review, *draft);
  }
  // The same bytes at another place, or other bytes at that place, are not what was reviewed.
  fs::rename(copy / "docs/notes.md", copy / "docs/other.md");
  EXPECT_EQ(review_source(copy, "docs/other.md", 1000).error().kind, core::ErrorKind::SensitiveSource);
  scratch.write("moved/docs/notes.md", "Notes\npassword=hunter2\n");
  EXPECT_EQ(review_source(moved, "docs/notes.md", 1000).error().kind, core::ErrorKind::SensitiveSource);
}

// An archive an earlier release wrote names the absolute root and the file's
// URL, and is named by that URL: it is still read, at its place and after the
// folder moved, as its portable form; a review recorded in that form (an
// older draft) is archived portably.
TEST(ContentReviews, AnArchiveOfTheEarlierFormStaysReadable) {
  ScratchDir scratch;
  const fs::path first = scratch.path() / "first";
  scratch.write("first/notes.md", kNotes);
  const std::string url = "file://" + (first / "notes.md").native();
  auto assessment = core::content_review::scan_source_content(kNotes, url);
  ASSERT_TRUE(assessment);
  core::content_review::SourceContentReview earlier{
      .project_root = first.native(), .assessment = *assessment, .reviewer = "alice", .reviewed_at = 1};
  for (const auto& f : assessment->findings) earlier.decisions.push_back({f.id, "an example"});
  scratch.write("first/.kiv/content-reviews/" + review_archive::review_file_name(url, kNotes),
                review_archive::write_source_content_review(earlier));

  auto portable = review_file(first, "notes.md");
  ASSERT_TRUE(portable);
  const auto check = [&](const fs::path& root) {
    auto loaded = locator::load_source_snapshot(locator::FileLocator{root / "notes.md"}, root, 1000);
    ASSERT_TRUE(loaded) << root << ": " << loaded.error().display();
    ASSERT_TRUE(loaded->review);
    EXPECT_EQ(loaded->review->project_root, ".");
    EXPECT_EQ(loaded->review->assessment, portable->assessment);
    EXPECT_EQ(loaded->review->reviewer, "alice");
  };
  check(first);
  const fs::path moved = scratch.path() / "moved";
  fs::rename(first, moved);
  check(moved);
  // An archive of another file with the same bytes is not this file's review.
  scratch.write("moved/elsewhere/notes.md", kNotes);
  EXPECT_EQ(review_source(moved, "elsewhere/notes.md", 1000).error().kind, core::ErrorKind::SensitiveSource);

  // The earlier form of a filled draft, for the root it is recorded at, is archived portably.
  fs::remove_all(moved / ".kiv");
  earlier.project_root = moved.native();
  earlier.assessment =
      *core::content_review::scan_source_content(kNotes, "file://" + (moved / "notes.md").native());
  earlier.decisions.clear();
  for (const auto& f : earlier.assessment.findings) earlier.decisions.push_back({f.id, "an example"});
  auto archive = record_review(moved, earlier);
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(archive->filename(), review_archive::review_file_name("notes.md", kNotes));
  EXPECT_EQ(read(*archive).find(scratch.path().native()), std::string::npos) << read(*archive);
  check(moved);
}

}  // namespace
}  // namespace kiv::source::reviews
