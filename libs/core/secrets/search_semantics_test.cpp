// The split searches of the classifier (lookbehind boundaries, URLs found from
// their "://", prefixed names read backwards) must visit exactly the matches
// that the plain patterns with a consumed boundary character visit.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>

#include "core/secrets/internal/patterns.hpp"
#include "core/secrets/internal/scan_limits.hpp"

namespace kiv::core::secrets::internal {
namespace {

// Only the inside of a character class, so it must be pasted between brackets, plain or negated.
// The raw string leaves the escapes for PCRE2 to read, and \t-\r spans tab, line feed, vertical
// tab, form feed and carriage return.
#define WS R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
// Consumes the boundary character, so a match begins there and not at the key word. Without the
// multiline option ^ holds only at offset 0.
#define B R"((?:^|[^\p{L}\p{N}_]))"

// Byte ranges, end exclusive, of the matches from left to right without overlap. Each search
// resumes at the previous end but still sees the whole text, so ^ cannot match again:
// "token=token=" gives [0,6) alone for pass 3, since the '=' is already consumed, while "token=
// token=" also gives [6,13).
std::vector<std::pair<size_t, size_t>> reference_matches(const std::string& pattern, uint32_t options,
                                                         std::string_view text) {
  int error;
  PCRE2_SIZE offset;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | options, &error, &offset, nullptr);
  EXPECT_NE(code, nullptr) << pattern;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<std::pair<size_t, size_t>> out;
  size_t pos = 0;
  // The pattern must consume at least one character per match; an empty match inside the text
  // would leave pos where it is and the loop would not end.
  while (pos <= text.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace_back(ov[0], ov[1]);
    pos = ov[1];
    if (pos >= text.size()) break;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return out;
}

std::string reference_pattern(int pass) {
  // Ends at the ':' or '=', so the value is never part of the match. "secret_key=" still matches
  // although "secret" is tried first, because the missing sign makes PCRE2 go on to the longer
  // alternatives.
  const std::string kw =
      "(?:api[" WS "_\\-]*key|access[" WS "_\\-]*token|refresh[" WS "_\\-]*token|id[" WS
      "_\\-]*token|client[" WS "_\\-]*secret|private[" WS
      "_\\-]*prompt|password|passwd|pwd|secret|token|authorization|密码|密碼|口令|令牌|"
      "密钥|密鑰|私有提示词|私有提示詞|私有[" WS "_\\-]*prompt|secret[" WS "_\\-]*access[" WS
      "_\\-]*key|secret[" WS "_\\-]*key|account[" WS "_\\-]*key)[" WS "\"'`]*[:=]";
  switch (pass) {
    case 0: {
      std::string tokens;
      // Each entry brings its own '|', and the last one leads into the alternatives below, so no
      // empty alternative arises.
      for (size_t i = 0; i < kTokenPrefixCount; ++i) tokens += std::string(kTokenPrefixes[i].regex) + "|";
      return B "(?:" + tokens +
             R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}|-----BEGIN (?:[A-Za-z0-9]+ )?PRIVATE KEY-----|)"
             R"([A-Za-z][A-Za-z0-9+.\-]*://[^)" WS R"(/@:]+:[^)" WS R"(/@]+@))";
    }
    case 1:
      return B "bearer[" WS "]+([A-Za-z0-9+/_=\\-]+)";
    case 3:
      return B "(?:[A-Za-z][A-Za-z0-9_]*[_\\-])?" + kw;
    case 4:
      // Blanks after the '=' belong to the match and can use up the next name's boundary: "FOO=
      // BAR=1" gives only [0,5).
      return "(?:^|[" WS ";])(?:export[ \\t]+)?[A-Z_][A-Z0-9_]{1,80}[ \\t]*=[ \\t]*";
    case 6:
      // A narrower boundary than B: '.', '/' and '-' do not count either, so "env:" matches at the
      // start of a text but ".env:" does not.
      return R"((?:^|[^\p{L}\p{N}_./\-])(?:env(?:ironment(?:[ _\-]*(?:variables|vars|dump))?)?|环境变量|環境變數))"
             "[" WS "\"']*[:=]";
  }
  // An empty pattern matches without advancing, so a pass added to the test's list needs a case
  // above.
  return {};
}

TEST(SearchSemantics, SplitSearchesMatchThePlainPatterns) {
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "_",
                                           "-",
                                           ".",
                                           "+",
                                           ":",
                                           "=",
                                           "/",
                                           "@",
                                           " ",
                                           "\n",
                                           ";",
                                           "\"",
                                           "x1",
                                           "é",
                                           "ü_",
                                           "名",
                                           "sk-",
                                           "abcdefghijklmnop",
                                           "ghp_",
                                           "AKIA",
                                           "0123456789ABCDEF",
                                           "eyJ",
                                           "aaaaaaaa.",
                                           "://",
                                           "u:p@h",
                                           "bearer ",
                                           "password",
                                           "token",
                                           "api",
                                           "key",
                                           "api_key",
                                           "DB_",
                                           "my-",
                                           "secret",
                                           "密码",
                                           "env",
                                           "environment_vars",
                                           "export ",
                                           "FOO_BAR",
                                           "=1",
                                           "env:",
                                           "Env =",
                                           ".env:",
                                           "-----BEGIN ",
                                           "PRIVATE KEY-----",
                                           "RSA "};
  // The fixed seed and plain modulo give the same texts on every run.
  std::mt19937 rng(12345);
  for (int pass : {0, 1, 3, 4, 6}) {
    const std::string pattern = reference_pattern(pass);
    // Pass 4 alone is case-sensitive: its names must be in capitals.
    const uint32_t options = pass == 4 ? 0 : PCRE2_CASELESS;
    size_t matches = 0;
    for (int round = 0; round < 6000; ++round) {
      std::string text;
      int n = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
      auto expected = reference_matches(pattern, options, text);
      auto actual = pass_matches_for_testing(pass, text);
      ASSERT_EQ(actual, expected) << "pass " << pass << " text [" << text << "]";
      matches += expected.size();
    }
    // Two empty lists compare equal, so this makes sure that the random texts really produced
    // matches for the pass.
    EXPECT_GT(matches, 30u) << "pass " << pass;
  }
}

}  // namespace
}  // namespace kiv::core::secrets::internal
