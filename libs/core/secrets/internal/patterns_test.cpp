#include "core/secrets/internal/patterns.hpp"

#include <gtest/gtest.h>

#include "core/secrets/classifier.hpp"
#include "core/secrets/findings.hpp"

namespace kiv::core::secrets::internal {
namespace {

TEST(Patterns, ProcessWideSetUsesJit) {
  for (size_t i = 0; i < kPatternCount; ++i)
    EXPECT_TRUE(PatternSet::instance().uses_jit(static_cast<PatternId>(i)));
}

TEST(Patterns, InterpreterFallbackClassifiesAlike) {
  PatternSet interpreter(false);
  ScopedPatternSetForTesting use(interpreter);
  EXPECT_FALSE(PatternSet::instance().uses_jit(PatternId::CredentialToken));
  EXPECT_EQ(classify_text("postgres://u:p@h/db"), SensitiveCategory::Credential);
  EXPECT_EQ(classify_text("x DB_PASSWORD=hunter2"), SensitiveCategory::LabelledValue);
  EXPECT_EQ(classify_text("FOO_BAR=1234"), SensitiveCategory::EnvironmentDump);
  EXPECT_EQ(classify_text("interface C { password: string; token?: string | null }"), std::nullopt);
  EXPECT_EQ(classify_text("plain words"), std::nullopt);
}

// Object keys' verdicts are remembered per thread; one reached under a test's own pattern set is
// neither taken from the memo nor put in it.
TEST(Patterns, KeyVerdictsOfAnotherSetStayApart) {
  const std::string_view key = "summary_text";
  EXPECT_EQ(classify_entry(key, "plain"), std::nullopt);
  {
    PatternSet starved(PatternSetOptions{.allow_jit = false,
                                         .literal_screen = false,
                                         .interpreter_base_steps = 0,
                                         .interpreter_steps_per_byte = 0});
    ScopedPatternSetForTesting use(starved);
    // The assignment-name search cannot finish: the key counts as a secret name.
    EXPECT_EQ(classify_entry(key, "plain"), SensitiveCategory::LabelledValue);
  }
  EXPECT_EQ(classify_entry(key, "plain"), std::nullopt);
}

// A search that runs out of steps is a finding of the pattern's category at the
// place where the search began, never clean text.
TEST(Patterns, ExhaustedSearchCountsAsFinding) {
  PatternSet starved(false, 50, 0);
  ScopedPatternSetForTesting use(starved);
  std::string text = "plain ";
  for (int i = 0; i < 300; ++i) text += "bearer-";  // every word starts a Bearer attempt
  EXPECT_EQ(PatternSet::instance().find(PatternId::Bearer, text, 0).status, MatchStatus::LimitHit);
  EXPECT_EQ(classify_text(text), SensitiveCategory::Credential);
  auto findings = find_findings(text);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings.front().start, 0u);
  EXPECT_EQ(findings.front().category, SensitiveCategory::Credential);
}

TEST(Patterns, TokenPrefixTableIsTheSourceOfTheAlternatives) {
  ASSERT_EQ(kTokenPrefixCount, 5u);
  for (std::string_view sample :
       {"sk-0123456789abcdefXY", "ghs_0123456789abcdefghijAB", "github_pat_0123456789abcdefghij_x",
        "xoxp-0123456789ab", "ASIA0123456789ABCDEF"}) {
    EXPECT_EQ(classify_text(sample), SensitiveCategory::Credential) << sample;
  }
}

}  // namespace
}  // namespace kiv::core::secrets::internal
