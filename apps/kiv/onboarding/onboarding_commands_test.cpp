/*
 * Feeds whole command lines to the parser and compares the records they fill. The `init` lines go
 * through `read_line` with the reader for `InitInput`; the `intake` and `organization` lines go
 * through `routed_record`, which is given the command and subcommand words as well as the options.
 * The expected values pin what the grammar tables allow together and what form a value has once it
 * is in its record.
 */
#include "kiv/onboarding/onboarding_commands.hpp"

#include <gtest/gtest.h>

#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/organization_command.hpp"
#include "kiv/onboarding/init_command.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli::onboarding {
namespace {

using namespace cli::testing::line_reading;

using onboarding::InitInput;
constexpr auto read_init_input = read_args<InitInput>;

TEST(InitRecord, DefaultsAndRepeatedMapsInOrder) {
  auto bare = read_line(read_init_input, {"init"});
  const InitInput& b = bare.record;
  EXPECT_FALSE(b.manifest || b.expected_preview || b.goal || b.write_draft || b.from_draft);
  EXPECT_FALSE(b.accept);
  EXPECT_TRUE(b.status_map.empty());
  EXPECT_TRUE(b.field_map.empty());

  // Each repeatable option gathers its own values in the order written, even when the two are
  // interleaved. A value is kept whole: `a=b,c=d` stays one entry, and `no-equals` gets into the
  // record although it maps nothing.
  auto maps = read_line(read_init_input, {"init", "--status-map", "pending=planned", "--field-map",
                                          "title=task_name", "--status-map", "a=b,c=d", "--status-map",
                                          "no-equals", "--goal", "G", "--write-draft", "draft.json"});
  EXPECT_EQ(maps.record.status_map, (std::vector<std::string>{"pending=planned", "a=b,c=d", "no-equals"}));
  EXPECT_EQ(maps.record.field_map, (std::vector<std::string>{"title=task_name"}));
  EXPECT_EQ(maps.record.goal, "G");
  EXPECT_EQ(maps.record.write_draft, "draft.json");

  // `--expected-preview` needs `--accept`, so the line has to carry both.
  auto draft =
      read_line(read_init_input, {"init", "--from-draft", "d", "--accept", "--expected-preview", "p"});
  EXPECT_EQ(draft.record.from_draft, "d");
  EXPECT_TRUE(draft.record.accept);
  EXPECT_EQ(draft.record.expected_preview, "p");
}

TEST(IntakeRecord, ReviewShapesAndInspect) {
  const auto s = routed_record<IntakeReviewArgs>({"intake", "review", "--source", "notes.md"});
  EXPECT_EQ(s.source, "notes.md");
  EXPECT_FALSE(s.write_draft || s.from_review);

  // `--source` is required unless `--from-review` is there, so this line is complete without it.
  const auto a = routed_record<IntakeReviewArgs>({"intake", "review", "--from-review", "review.json"});
  EXPECT_EQ(a.from_review, "review.json");
  EXPECT_FALSE(a.source || a.write_draft);

  const auto inspect =
      routed_record<IntakeInspectArgs>({"intake", "inspect", "--branch", "b", "--source-sha", "abc"});
  EXPECT_EQ(inspect.branch, "b");
  EXPECT_EQ(inspect.source_sha, "abc");
}

TEST(OrganizationRecord, EverySubcommandCarriesItsRequiredFields) {
  // The id is typed as `kLowerUlid` and expected as `kUlid`: reading the record normalises it.
  const auto show = routed_record<OrganizationShowArgs>(
      {"organization", "show", "--source", kLowerUlid, "--mapping", "map.json"});
  EXPECT_EQ(show.source, kUlid);
  EXPECT_EQ(show.mapping, "map.json");
  // The largest unsigned 64-bit value must survive exactly; a signed integer or a double on the
  // way could not hold it.
  const auto c =
      routed_record<OrganizationChangeArgs>({"organization", "change", "--input", "f", "--expected-preview",
                                             "p", "--expected-revision", "18446744073709551615"});
  EXPECT_EQ(c.input, "f");
  EXPECT_EQ(c.expected_preview, "p");
  EXPECT_EQ(c.expected_revision, UINT64_MAX);
  const auto recover = routed_record<RequestRecoverArgs>(
      {"organization", "recover", "--key", "k", "--expected-revision", "0"});
  EXPECT_EQ(recover.key, "k");
  const auto status = routed_record<RequestStatusArgs>({"organization", "status", "--key", "k"});
  EXPECT_EQ(status.key, "k");
}

}  // namespace
}  // namespace kiv::cli::onboarding
