// The two ways a pattern search runs (the interpreter after the literal
// screen, for short texts; JIT code, for long ones) must give the same
// answers. Every other test of the classifier in this folder runs with each
// search made both ways and compared (see EngineCrossCheck below), so all of
// their tables, hostile shapes and randomized texts take part; the tests here
// cover laziness and the screen's edges.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/patterns.hpp"

namespace kiv::core::secrets::internal {
namespace {

// Every text to the interpreter, screened first: the short-text path.
PatternSetOptions interpreted_everywhere() {
  return {.interpreted_text_bytes = std::numeric_limits<size_t>::max()};
}

// Every text to JIT code, never screened: what each search did before texts were told apart.
PatternSetOptions jit_everywhere() {
  return {.interpreted_text_bytes = 0, .literal_screen = false};
}

std::string excerpt(std::string_view text) {
  return text.size() <= 120 ? std::string(text) : std::string(text.substr(0, 120)) + "...";
}

void report_difference(PatternId id, std::string_view text, size_t start, const PatternMatch& found,
                       const PatternMatch& reference) {
  ADD_FAILURE() << "pattern " << static_cast<int>(id) << " from " << start << " in [" << excerpt(text)
                << "] (" << text.size() << " bytes): short-text path status "
                << static_cast<int>(found.status) << " at " << found.start << ".." << found.end
                << ", JIT path status " << static_cast<int>(reference.status) << " at " << reference.start
                << ".." << reference.end;
}

// Runs each test of the classifier's folder with every search made on both
// paths. The tests of the pattern sets themselves put their own sets in place
// and are left alone.
class EngineCrossCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    const std::string_view file = test.file();
    const std::string_view suite = test.test_suite_name();
    if (file.find("core/secrets/") == std::string_view::npos || suite == "Patterns" ||
        suite == "PatternEngines")
      return;
    PatternSetOptions options = interpreted_everywhere();
    options.reference = &reference_;
    options.on_difference = report_difference;
    checked_.emplace(options);
    scope_.emplace(*checked_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    scope_.reset();
    checked_.reset();
  }

 private:
  PatternSet reference_{jit_everywhere()};
  std::optional<PatternSet> checked_;
  std::optional<ScopedPatternSetForTesting> scope_;
};

[[maybe_unused]] const bool cross_check_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EngineCrossCheck);
  return true;
}();

TEST(PatternEngines, CommandLineWordsCompileNothing) {
  PatternSet set(true);
  ScopedPatternSetForTesting use(set);
  for (std::string_view arg : {"kiv",
                               "/usr/local/bin/kiv",
                               "--version",
                               "--help",
                               "status",
                               "--json",
                               "--queue",
                               "ready",
                               "--offset",
                               "+7",
                               "--page-size",
                               "100",
                               "--work",
                               "A",
                               "--",
                               "-",
                               "fix the parser's error text",
                               "src/core/args/parser.cpp",
                               "--title",
                               "First draft"}) {
    EXPECT_EQ(classify_text(arg), std::nullopt) << arg;
  }
  EXPECT_EQ(set.compiled_count(), 0u);
}

TEST(PatternEngines, ShortTextsInterpretLongTextsCompileJitOnce) {
  PatternSet set(true);
  ScopedPatternSetForTesting use(set);
  EXPECT_EQ(classify_text("password=hunter2"), SensitiveCategory::LabelledValue);
  const size_t after_short = set.compiled_count();
  EXPECT_GT(after_short, 0u);
  EXPECT_LE(after_short, 2u);  // the assignment and its joined form, nothing else

  std::string long_text;
  while (long_text.size() < kInterpretedTextBytes) long_text += "plain words on a line\n";
  EXPECT_EQ(classify_text(long_text + "password=hunter2"), SensitiveCategory::LabelledValue);
  const size_t after_long = set.compiled_count();
  EXPECT_GT(after_long, after_short);  // JIT code of its own

  EXPECT_EQ(classify_text(long_text + "DB_PASSWORD=hunter2"), SensitiveCategory::LabelledValue);
  EXPECT_EQ(classify_text("password=swordfish"), SensitiveCategory::LabelledValue);
  EXPECT_EQ(set.compiled_count(), after_long);
}

TEST(PatternEngines, FirstUseFromManyThreadsAtOnce) {
  PatternSet set(true);
  const std::string long_text = std::string(2 * kInterpretedTextBytes, 'x') + " Bearer abcdefgh12345678";
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      ScopedPatternSetForTesting use(set);
      for (int i = 0; i < 20; ++i) {
        wrong[t] += classify_text("postgres://u:p@h/db") != SensitiveCategory::Credential;
        wrong[t] += classify_text("x DB_PASSWORD=hunter2") != SensitiveCategory::LabelledValue;
        wrong[t] += classify_text(long_text) != SensitiveCategory::Credential;
        wrong[t] += classify_text("plain words") != std::nullopt;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The screen compares ASCII case-folded; characters beyond ASCII that caseless
// matching folds onto ASCII letters (the Kelvin sign onto 'k', the long s onto
// 's') must still find their matches.
TEST(PatternEngines, ScreenedSearchesAnswerAsUnscreenedOnes) {
  const PatternSet screened(interpreted_everywhere());
  const PatternSet plain(jit_everywhere());
  const std::string texts[] = {
      "SK-ABCDEFGHIJKLMNOP1234",
      "s\u212A-abcdefghijklmnop1234",
      "\u017Fk-abcdefghijklmnop1234",
      "GITHUB_PAT_11ABCDEFG0123456789_abcdefghij",
      "XoXb-123456789012-abc",
      "akiaiosfodnn7example",
      "-----begin private key-----",
      "Authorization: BEARER abcdefgh",
      "basic dXNlcjpwYXNz",
      "api_\u212Aey: x",
      "DB_PASSWORD=1",
      "Client-Secret = x",
      "PRIVATE PROMPT:",
      "## Private Prompt",
      "ENVIRONMENT_VARS:",
      "Env = x",
      "FOO_BAR=1",
      "foo_bar=1",
      "interface A { a: string }",
      "EyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghij",
      "my_token",
      "password",
      "token:",
      ":=",
      "",
      // A key word counts only right in front of a separator, with white space and quotes between.
      "password \t\"'`:x",
      "api key'=1",
      "ACCESS-TOKEN\" : 1",
      "token\r\n= 1",
      "the password is: x",
      "password-x: 1",
      "x: password",
      "=password =secret",
      "a: b = c token",
      "a: b = c token:",
      "passwordy: 1",
      "my env dump:",
      "Environment Variables =",
      "env's: x",
      "environment;: x",
  };
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // The screen looks for a literal's first byte sixteen places at a time, then byte by byte for
  // the rest: each match put at every place of a longer text, among bytes that start a literal
  // in one case or the other without completing it.
  for (std::string_view match :
       {"Bearer abcdefgh", "sk-abcdefghijklmnop1234", "DB_PASSWORD=1", "ENV: x", "Secret_Key '= x",
        "-----BEGIN PRIVATE KEY-----", "xoxb-123456789012-abc", "akiaiosfodnn7example"}) {
    const std::string filler = "pP sS-bB eE:aA xX kK";
    for (size_t before = 0; before <= 40; ++before) {
      std::string text;
      for (size_t i = 0; i < before; ++i) text += filler[i % filler.size()];
      text += match;
      for (size_t i = 0; i < 40 - before; ++i) text += filler[(i + 7) % filler.size()];
      all.push_back(std::move(text));
    }
  }
  for (const auto& text : all) {
    for (size_t i = 0; i < kPatternCount; ++i) {
      const auto id = static_cast<PatternId>(i);
      PatternMatch a = screened.find(id, text, 0);
      PatternMatch b = plain.find(id, text, 0);
      EXPECT_EQ(a.status, b.status) << "pattern " << i << " in [" << text << "]";
      EXPECT_EQ(a.start, b.start) << "pattern " << i << " in [" << text << "]";
      EXPECT_EQ(a.end, b.end) << "pattern " << i << " in [" << text << "]";
      EXPECT_EQ(a.group_start, b.group_start) << "pattern " << i << " in [" << text << "]";
    }
  }
}

}  // namespace
}  // namespace kiv::core::secrets::internal
