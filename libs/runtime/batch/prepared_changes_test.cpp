#include "runtime/batch/prepared_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.hpp"

namespace kiv::runtime::batch {
namespace {

using core::Json;

source::locator::SourceSnapshot snapshot(std::string bytes) {
  return {.locator = "file:///p/a.md", .fingerprint = core::hash::sha256_fingerprint(bytes), .bytes = bytes};
}

PreparedBatchChange change(std::string path, std::string before, std::string after) {
  PreparedBatchChange c;
  c.path = std::move(path);
  c.source.id = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
  c.spec.domain = "ledger";
  c.before = snapshot(std::move(before));
  c.after = snapshot(std::move(after));
  return c;
}

TEST(PreparedChanges, PlansCarryEachChangesFingerprintsInOrder) {
  const auto plans = file_plans_from_changes({change("/p/a.md", "a", "b"), change("/p/b.md", "c", "c")});
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].path, "/p/a.md");
  EXPECT_EQ(plans[0].before_fingerprint, core::hash::sha256_fingerprint("a"));
  EXPECT_EQ(plans[0].after_fingerprint, core::hash::sha256_fingerprint("b"));
  EXPECT_EQ(plans[1].source.id, "01HZX3V8K9Q2M4N6P7R8S9T0S1");
  EXPECT_EQ(plans[1].spec.domain, "ledger");
}

TEST(PreparedChanges, PreviewShowsScreenedTextsOrStopsAtTheFirstRefusal) {
  auto preview = preview_file_entries({change("/p/a.md", "old\n", "new\n")});
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(*preview,
            (std::vector<Json>{{{"after_text", "new\n"}, {"before_text", "old\n"}, {"path", "/p/a.md"}}}));

  for (const PreparedBatchChange& refused :
       {change("/p/b.md", "ok\n", "\xff\xfe"), change("/p/c.md", "key: AKIAIOSFODNN7EXAMPLE\n", "ok\n")}) {
    auto entries = preview_file_entries({change("/p/a.md", "old\n", "new\n"), refused});
    EXPECT_FALSE(entries) << refused.path;
  }
}

}  // namespace
}  // namespace kiv::runtime::batch
