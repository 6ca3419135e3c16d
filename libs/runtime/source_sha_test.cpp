/*
 * Runs one table of absent, well-formed and malformed SHAs through the three rules, comparing both
 * outcome and refusal text.
 */
#include "runtime/source_sha.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::runtime {
namespace {

// A full source hash is 40 or 64 hexadecimal digits in either case; a backup records only a Git SHA-1.
TEST(SourceSha, EachRuleTakesItsLengthsAndRefusesInItsOwnWords) {
  // Lower and upper case digits mixed in one value.
  const std::string sha1 = std::string(20, 'a') + std::string(20, 'F');
  const std::string sha256 = std::string(32, '0') + std::string(32, 'b');
  struct Case {
    std::optional<std::string> sha;
    bool hash_passes;
    bool backup_passes;
  };
  // The malformed rows miss by one: 39 and 41 digits, then 40 and 64 characters whose last is no
  // hexadecimal digit. An empty string counts as present and is refused, unlike nullopt.
  const std::vector<Case> cases = {
      {std::nullopt, true, true},
      {sha1, true, true},
      {sha256, true, false},
      {sha1.substr(1), false, false},
      {sha1 + "a", false, false},
      {std::string(39, 'a') + "g", false, false},
      {std::string(63, '1') + " ", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha.value_or("(none)"));
    const std::optional<std::string_view> sha =
        c.sha ? std::optional<std::string_view>(*c.sha) : std::optional<std::string_view>();
    for (const SourceShaRule& rule : {kCommandSourceSha, kToolSourceSha, kBackupSourceSha}) {
      // The rule's length picks the expected column, so both source hash rules share one.
      const bool passes = rule.length == ShaLength::GitSha1 ? c.backup_passes : c.hash_passes;
      const core::Status checked = check_source_sha(sha, rule);
      EXPECT_EQ(checked.has_value(), passes) << rule.refusal;
      // A SHA that passed wrongly has failed the expectation above and holds no error to read.
      if (passes || checked) continue;
      EXPECT_EQ(checked.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().text, rule.refusal);
    }
  }
}

}  // namespace
}  // namespace kiv::runtime
