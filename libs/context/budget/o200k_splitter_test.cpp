// Checks O200kSplitter against hand-written pieces, against malformed UTF-8, and against PCRE2
// running the published pattern. The comparison sends each text through both the free split() and
// Pcre2::split(), which return owned strings, so the two lists compare directly. Generated text
// and the class table test both go through Pcre2Classes, which asks PCRE2 for a code point's class
// in the splitter's own bits. The width macro has to come before pcre2.h, which uses it to choose
// the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "context/budget/o200k_splitter.hpp"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kiv::context::budget {
namespace {

// Copies each piece, since the views that next() hands out point into the caller's text.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  O200kSplitter splitter(text);
  std::string_view piece;
  while (splitter.next(piece)) out.emplace_back(piece);
  return out;
}

// Encodes by magnitude: U+017F is below 0x800, so it gives 0xC0 | 5 = 0xC5 and 0x80 | 0x3F = 0xBF.
// Surrogates are not rejected here; the callers skip them first, because PCRE2 in UTF mode refuses
// their encoding.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The published pattern run by PCRE2. \s is spelled out as Unicode White_Space, which is what the
// reference engine means by it (PCRE2's own \s leaves out U+0085).
constexpr const char* kWhiteSpace =
    R"(\t\n\x0B\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The white space list has no brackets of its own, so it can be spliced into larger classes.
// "(?!\S)" becomes a lookahead that refuses any character outside the list. The order of the
// alternatives matters, as the first one that matches wins.
std::string published_pattern() {
  const std::string ws = kWhiteSpace;
  return std::string(
             R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)") +
         R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)" +
         R"(|\p{N}{1,3}| ?[^)" + ws + R"(\p{L}\p{N}]+[\r\n/]*|[)" + ws + R"(]*[\r\n]+|[)" + ws + "]+(?![^" +
         ws + "])|[" + ws + "]+";
}

class Pcre2 {
 public:
  explicit Pcre2(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // UTF mode makes classes match whole code points and lets the caseless 's accept U+017F, which
    // the "it'ſ" case relies on.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    // The result can be ignored: without JIT code, pcre2_match falls back to its interpreter.
    if (code_ != nullptr) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    // One offset pair is enough, as only the bounds of the whole match are read.
    data_ = pcre2_match_data_create(1, nullptr);
  }
  ~Pcre2() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool ok() const { return code_ != nullptr; }

  // Length of the match anchored at offset, or -1.
  long match_at(std::string_view text, std::size_t offset) {
    // Passing the whole text with an offset, anchored, stops the search from skipping ahead to a
    // later match. The offset must fall on a character boundary.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                         PCRE2_ANCHORED, data_, nullptr);
    if (rc < 0) return -1;
    // The end offset counts from the start of the text, not from the match.
    return static_cast<long>(pcre2_get_ovector_pointer(data_)[1] - offset);
  }
  std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      long n = match_at(text, at);
      // An empty match would loop forever, so it ends the split like a failure does; the marker
      // then shows up as a differing piece.
      if (n <= 0) {
        out.push_back("<no match at " + std::to_string(at) + ">");
        break;
      }
      out.emplace_back(text.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// The class PCRE2 gives a code point, in the splitter's bits.
class Pcre2Classes {
 public:
  // The bits overlap: a combining mark gets both the upper and the lower bit but not the letter
  // bit.
  std::uint8_t of(char32_t cp) {
    const std::string s = utf8(cp);
    std::uint8_t cls = 0;
    if (upper_.match_at(s, 0) > 0) cls |= kClassUpper;
    if (lower_.match_at(s, 0) > 0) cls |= kClassLower;
    if (letter_.match_at(s, 0) > 0) cls |= kClassLetter;
    if (number_.match_at(s, 0) > 0) cls |= kClassNumber;
    if (space_.match_at(s, 0) > 0) cls |= kClassSpace;
    if (cp == '\r' || cp == '\n') cls |= kClassNewline;
    return cls;
  }

 private:
  Pcre2 upper_{R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])"};
  Pcre2 lower_{R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])"};
  Pcre2 letter_{R"(\p{L})"};
  Pcre2 number_{R"(\p{N})"};
  Pcre2 space_{std::string("[") + kWhiteSpace + "]"};
};

TEST(O200kSplitter, SplitsLikeThePublishedPattern) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // In the third case the first white space run ends after its last line break. The two spaces
  // before b then split, because the second one leads " b", while the three at the end of the text
  // stay together.
  const std::vector<Case> cases = {
      {"", {}},
      {"hello world", {"hello", " world"}},
      {"a  \n\n  b\t\tc   ", {"a", "  \n\n", " ", " b", "\t", "\tc", "   "}},
      {"1234567 r12 @r99", {"123", "456", "7", " r", "12", " @", "r", "99"}},
      {"We'RE don't it'ſ", {"We'RE", " don't", " it'ſ"}},
      {"HTTPServer camelCase", {"HTTPServer", " camel", "Case"}},
      {"a/b//\n\nc", {"a", "/b", "//\n\n", "c"}},
      {"x\r\n\r\n  y", {"x", "\r\n\r\n", " ", " y"}},
      {"e\xCC\x81t\xC3\xA9", {"e\xCC\x81t\xC3\xA9"}},  // combining acute inside a word
      {"<|endoftext|>", {"<|", "endoftext", "|>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.pieces) << c.text;
}

TEST(O200kSplitter, InvalidUtf8IsSplitIntoWholeBytesWithoutLoss) {
  // Covers bytes that can never lead, stray continuation bytes, truncated sequences, an encoded
  // surrogate, a value above U+10FFFF and an overlong form.
  const std::vector<std::string> texts = {
      "\xFF",
      "abc\xFF\xFE def",
      "\xE4\xB8",
      "x\xE4\xB8",
      "\x80\x80 word",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80",
      "\xC0\xAF overlong",
      "tail\xF0\x9F\x98",
  };
  for (const auto& t : texts) {
    std::string joined;
    for (const auto& p : split(t)) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, t);
  }
  // Both bad bytes count as punctuation, so they form one run, which ends at the space.
  EXPECT_EQ(split("abc\xFF\xFE def"), (std::vector<std::string>{"abc", "\xFF\xFE", " def"}));
}

// PCRE2 validates the whole subject before matching, and "^" matches any valid text, even an empty
// one, so a negative result means malformed input.
bool valid_utf8(std::string_view text) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^"), 1, PCRE2_UTF, &err, &offset, nullptr);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return rc >= 0;
}

std::vector<std::string> repository_texts() {
  std::vector<std::string> out;
  for (const char* dir : {"libs", "docs", "scripts", "bench", "tests/tokenizer", "cmake"}) {
    const std::filesystem::path root = std::filesystem::path(KIV_SOURCE_DIR) / dir;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().string().find("node_modules") != std::string::npos)
        continue;
      // Binary mode keeps line endings as they are on disk.
      std::ifstream in(entry.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Random text over code points on which PCRE2's Unicode tables agree with ours (PCRE2 may know an
// older Unicode version), mixed with ASCII so that every alternative of the pattern comes up.
std::string generated_text(std::mt19937& rng, Pcre2Classes& classes, std::size_t size) {
  static const std::vector<std::string> ascii = {
      " ", "  ", "\n", "\r\n", "\t", "'s",     "'LL",      "'",        "a",
      "Z", "7",  "/",  ".",    "\r", "   \n ", "\xC5\xBF", "\xC2\x85", "\xE2\x80\xA8"};
  std::string s;
  std::uniform_int_distribution<int> pick(0, 9);
  // The size is in bytes and may be overshot by part of the last fragment.
  while (s.size() < size) {
    if (pick(rng) < 4) {
      s += ascii[rng() % ascii.size()];
      continue;
    }
    char32_t cp = static_cast<char32_t>(rng() % 0x30000);
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Without this check, a difference in Unicode versions would look like a splitter error.
    if (classes.of(cp) != code_point_class(cp)) continue;
    s += utf8(cp);
  }
  return s;
}

TEST(O200kSplitterDifferential, AgreesWithPcre2OnRepositoryAndGeneratedText) {
  Pcre2 reference(published_pattern());
  ASSERT_TRUE(reference.ok());
  Pcre2Classes classes;
  std::vector<std::string> texts = repository_texts();
  ASSERT_FALSE(texts.empty());
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(20240607);
  for (int i = 0; i < 200; ++i) texts.push_back(generated_text(rng, classes, 2000));
  std::size_t valid = 0;
  for (const auto& t : texts) {
    // PCRE2 in UTF mode needs valid input; the splitter's own handling of invalid bytes is above.
    if (!valid_utf8(t)) continue;
    ++valid;
    ASSERT_EQ(split(t), reference.split(t)) << t.substr(0, 200);
  }
  // The generated texts account for only 200, so at least one valid repository file must have been
  // compared as well.
  EXPECT_GT(valid, 200u);
}

// PCRE2 may predate some code points, but on everything it assigns a class to it must agree with
// the table except where Unicode itself changed a character's category.
TEST(O200kSplitter, ClassTableAgreesWithPcre2OnOlderCodePoints) {
  Pcre2Classes classes;
  std::size_t differ = 0;
  // Tests every code point below 0x30000 and then each 97th, to keep the run short.
  for (char32_t cp = 0; cp < 0x110000; cp += (cp < 0x30000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::uint8_t theirs = classes.of(cp);
    // Zero means unassigned as well as punctuation or symbol, so such code points are not
    // compared.
    if (theirs != 0 && theirs != code_point_class(cp)) ++differ;
  }
  EXPECT_LT(differ, 10u) << differ;
}

}  // namespace
}  // namespace kiv::context::budget
