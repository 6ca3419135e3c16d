/*
 * Tests the setting words and their TOML writers by exact text, by parsing the written lines back
 * with toml++, and by a refused key. The helper project_lines repeats the rule that the standard
 * profile writes no line, so the first two tests share it.
 */
#include "kiv/intake_plan_values.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
// The manifest reader is not in the tree yet; toml++ stands in for it here.
#include <toml++/toml.h>

namespace kiv::cli {
namespace {

// The [project] table's two enumerated lines as the manifest writer emits them.
std::string project_lines(ContextProfile profile) {
  std::string table;
  EXPECT_TRUE(write_authority_mode_field(table, "authority_mode", AuthorityMode::SourceFirst).has_value());
  // Only the minimal profile gets a line; for the standard one the text ends after
  // `authority_mode`.
  if (profile == ContextProfile::Minimal) {
    EXPECT_TRUE(write_context_profile_field(table, "context_profile", profile).has_value());
  }
  return table;
}

TEST(IntakePlanValues, StandardProfileWritesNoLineAndMinimalWritesItAfterAuthority) {
  EXPECT_EQ(project_lines(ContextProfile::Standard), "authority_mode = \"source_first\"\n");
  EXPECT_EQ(project_lines(ContextProfile::Minimal),
            "authority_mode = \"source_first\"\ncontext_profile = \"minimal\"\n");
}

TEST(IntakePlanValues, LinesReadBackAsTheSameValues) {
  for (ContextProfile profile : {ContextProfile::Standard, ContextProfile::Minimal}) {
    const std::string text = "[project]\n" + project_lines(profile);
    toml::table doc;
    try {
      doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
      // FAIL returns from the test at once, so the lookups below never run on an unparsed
      // document.
      FAIL() << e.what();
    }
    const auto mode = doc["project"]["authority_mode"].value<std::string>();
    ASSERT_TRUE(mode);
    EXPECT_EQ(parse_authority_mode(*mode), AuthorityMode::SourceFirst);
    // A missing line reads as the standard profile.
    const std::string word = doc["project"]["context_profile"].value_or(std::string("standard"));
    EXPECT_EQ(parse_context_profile(word), profile);
  }
  // Near misses are refused: a capital letter in one, a hyphen for the underscore in the other.
  EXPECT_FALSE(parse_context_profile("Minimal"));
  EXPECT_FALSE(parse_authority_mode("source-first"));
}

TEST(IntakePlanValues, AKeyThatIsNotBareIsRefusedAndNothingWritten) {
  // Starts with existing text, so the comparison below shows that a refusal neither appends nor
  // clears.
  std::string table = "name = \"x\"\n";
  auto written = write_context_profile_field(table, "context profile", ContextProfile::Minimal);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(table, "name = \"x\"\n");
  EXPECT_FALSE(write_authority_mode_field(table, "", AuthorityMode::SourceFirst).has_value());
}

}  // namespace
}  // namespace kiv::cli
