/*
 * Checks build_projection_meta against one context at source revision 5 that knows a single goal
 * id: first a hit, then two misses, then the revision overflow.
 */
#include "source/projection/projection_meta.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/ulid.hpp"

namespace kiv::source::projection {
namespace {

constexpr const char* kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kKnown = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

TEST(ProjectionMeta, KnownIdsStayAndNewOnesAreDrawn) {
  // Only (Goal, "G") is known, so changing either the kind or the key makes a miss.
  ProjectionContext context{
      .source = {.id = kSource, .project_id = kSource, .locator = "file:///l.yaml", .revision = 5},
      .object_ids = {{{core::EntityKind::Goal, "G"}, kKnown}}};
  auto goal =
      build_projection_meta(context, core::EntityKind::Goal, "G", "file:///l.yaml", "sha256:ab", "/goals/0");
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->id, kKnown);
  EXPECT_EQ(goal->external_key, "G");
  EXPECT_EQ(goal->revision, 1u);
  // The source reference is one ahead of the context, 5 + 1 = 6, while the record's own revision
  // is 1.
  EXPECT_EQ(goal->source_ref, (core::SourceRef{.source_id = kSource,
                                               .locator = "file:///l.yaml",
                                               .source_revision = 6,
                                               .source_fingerprint = "sha256:ab",
                                               .pointer = "/goals/0"}));

  // The same key under another kind is another object; two misses draw two ids.
  auto plan = build_projection_meta(context, core::EntityKind::Plan, "G", "l", "f");
  auto again =
      build_projection_meta(context, core::EntityKind::Plan, "G", "l", "f", std::nullopt, LineRange{3, 3});
  ASSERT_TRUE(plan && again);
  EXPECT_TRUE(core::ulid::is_valid(plan->id));
  EXPECT_NE(plan->id, kKnown);
  // The first miss does not enter its id into the context, so the same call draws again.
  EXPECT_NE(plan->id, again->id);
  // Without a line range both line fields stay unset instead of taking LineRange's default of 1.
  EXPECT_FALSE(plan->source_ref.start_line);
  EXPECT_EQ(again->source_ref.start_line, 3u);
  EXPECT_EQ(again->source_ref.end_line, 3u);

  // (Goal, "G") is still a known id, yet the call fails, since the revision is checked before the
  // lookup.
  context.source.revision = std::numeric_limits<uint64_t>::max();
  auto overflow = build_projection_meta(context, core::EntityKind::Goal, "G", "l", "f");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(overflow.error().text, "source revision overflow");
}

}  // namespace
}  // namespace kiv::source::projection
