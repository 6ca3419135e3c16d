/*
 * Checks the option words from two sides: directly through the parse functions, and through the
 * argument parser with a real option built on the same table. The first test catches a table whose
 * order has drifted from its enumeration, and the second shows which words a user is told about.
 */
#include "kiv/common/option_values.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/args/parser.hpp"

namespace kiv::cli::inline common {
namespace {

TEST(OptionValues, NamesAndAliasesSelectExactlyInTableOrder) {
  EXPECT_EQ(parse_object_kind("work"), ObjectKind::WorkItem);
  EXPECT_EQ(parse_object_kind("work_item"), ObjectKind::WorkItem);
  EXPECT_EQ(parse_object_kind("work-item"), ObjectKind::WorkItem);
  EXPECT_EQ(parse_object_kind("checkpoint"), ObjectKind::Checkpoint);
  EXPECT_FALSE(parse_object_kind("Work"));
  // A valid entity kind, but not in the object table.
  EXPECT_FALSE(parse_object_kind("decision"));

  EXPECT_EQ(parse_entity_kind("work-item"), EntityKind::WorkItem);
  // Entry 4 is Decision here and Checkpoint among the object kinds, so using the wrong table would
  // show.
  EXPECT_EQ(parse_entity_kind("decision"), EntityKind::Decision);
  EXPECT_EQ(parse_entity_kind("evidence"), EntityKind::Evidence);
  EXPECT_FALSE(parse_entity_kind("checkpoint"));

  EXPECT_EQ(parse_proposal_status("draft"), ProposalStatus::Draft);
  EXPECT_EQ(parse_proposal_status("failed"), ProposalStatus::Failed);
  EXPECT_FALSE(parse_proposal_status("merged"));

  EXPECT_EQ(parse_end_outcome("ended"), SessionEndOutcome::Ended);
  EXPECT_EQ(parse_end_outcome("incomplete"), SessionEndOutcome::Incomplete);
  EXPECT_FALSE(parse_end_outcome("Ended"));
}

TEST(OptionValues, AnOptionOfTheseWordsReadsTheNameAndListsNoAlias) {
  static constexpr core::args::Option kOptions[] = {
      {.name = "kind", .kind = core::args::ValueKind::Word, .value_name = "KIND", .words = kObjectKindWords}};
  static constexpr core::args::Command kCommand{.name = "show", .options = kOptions};
  std::vector<std::string_view> args = {"--kind", "work_item"};
  auto parsed = core::args::parse(kCommand, args);
  ASSERT_TRUE(parsed.has_value());
  // parse_object_kind takes names and aliases alike, so this holds whichever of the two the parser
  // hands on.
  EXPECT_EQ(parse_object_kind(*parsed->text("kind")), ObjectKind::WorkItem);

  args = {"--kind", "Work"};
  parsed = core::args::parse(kCommand, args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().text.find("[possible values: goal, plan, rule, work, checkpoint]"),
            std::string::npos);
  // Aliases are accepted but stay out of the message, which lists names in table order.
  EXPECT_EQ(parsed.error().text.find("work_item"), std::string::npos);
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::common
// clang-format on
