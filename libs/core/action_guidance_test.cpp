/*
 * Checks that a guidance owns its texts, survives a round trip through both its text and its Json
 * value form, and yields the expected messages when a key is absent or repeated or the input has
 * the wrong shape.
 */
#include "core/action_guidance.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"

namespace kiv::core {
namespace {

TEST(ActionGuidance, BuildAndForms) {
  std::string when = "A started execution has no terminal outcome";
  auto g = guidance::new_guidance_item(when, "", "Query execution status", "A terminal result is recorded");
  // Clearing the source after the build shows that the record holds its own copy.
  when.clear();
  EXPECT_EQ(g.when, "A started execution has no terminal outcome");
  EXPECT_EQ(g.basis, "");
  EXPECT_EQ(
      codec::to_text(g),
      R"({"when":"A started execution has no terminal outcome","basis":"","next_action":"Query execution )"
      R"(status","recheck":"A terminal result is recorded"})");
  EXPECT_EQ(*codec::read_text<ActionGuidance>(codec::to_text(g)), g);
  EXPECT_EQ(*codec::read<ActionGuidance>(codec::to_json(g)), g);
}

TEST(ActionGuidance, ReadingErrors) {
  // The absent key is known only at the closing brace, which is the 42nd character of this text.
  EXPECT_EQ(
      codec::read_text<ActionGuidance>(R"({"when":"w","basis":"b","next_action":"n"})").error().display(),
      "missing field `recheck` at line 1 column 42");
  EXPECT_EQ(codec::read_text<ActionGuidance>(
                R"({"when":"w","basis":"b","basis":"c","next_action":"n","recheck":"r"})")
                .error()
                .display()
                .starts_with("duplicate field `basis`"),
            true);
  EXPECT_EQ(codec::read<ActionGuidance>(Json(true)).error().display(),
            "invalid type: boolean `true`, expected struct ActionGuidance");
  // An array is read by position, so it needs one element per field.
  EXPECT_EQ(codec::read<ActionGuidance>(Json::array({"a"})).error().display(),
            "invalid length 1, expected struct ActionGuidance with 4 elements");
}

}  // namespace
}  // namespace kiv::core
