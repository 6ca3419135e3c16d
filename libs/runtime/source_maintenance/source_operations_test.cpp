#include "runtime/source_maintenance/source_operations.hpp"

#include <gtest/gtest.h>

#include "runtime/testing/session_project.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::source_maintenance {
namespace {

class ShowSourceTest : public testing::SessionProjectTest {
 protected:
  core::Result<ShownSource> show(const SourceRead& input) {
    auto project = store::sources::find_project_by_root(store_, root_);
    EXPECT_TRUE(project) << project.error().display();
    const OpenedRead read{.store = store_, .project = *project, .root = root_};
    return show_source(read, input);
  }
};

// The content is only read when asked for; a line range is kept with the
// lines it gave, and half a range is refused (the command line's grammar
// never sends one, another caller may).
TEST_F(ShowSourceTest, ContentOnlyWhenAskedAndOnlyForAWholeRange) {
  auto bare = show({.reference = "ledger"});
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_TRUE(bare->found.active);
  EXPECT_FALSE(bare->content);

  auto first_line = show({.reference = "ledger", .content = true, .start_line = 1, .end_line = 1});
  ASSERT_TRUE(first_line) << first_line.error().display();
  ASSERT_TRUE(first_line->content && first_line->content->lines);
  EXPECT_EQ(first_line->content->text, "work_items:\n");
  EXPECT_EQ(first_line->content->lines->first, 1u);
  EXPECT_EQ(first_line->content->lines->last, 1u);
  EXPECT_EQ(first_line->content->locator, "file://" + (root_ / "work.yaml").string());

  auto half = show({.reference = "ledger", .content = true, .start_line = 1});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().display(), "invalid input: both start and end lines are required");
}

}  // namespace
}  // namespace kiv::runtime::source_maintenance
