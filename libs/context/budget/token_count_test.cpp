#include "context/budget/token_count.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "context/budget/o200k_ranks.hpp"

namespace kiv::context::budget {
namespace {

// Concatenating the tokens' bytes must give the text back, whatever the text.
void expect_round_trip(std::string_view text) {
  const auto ids = encode_ordinary(text);
  std::string joined;
  for (auto id : ids) {
    ASSERT_LT(id, o200k_ranks().size());
    joined += o200k_ranks().token(id);
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(count_tokens(text), ids.size());
}

// Runs first in its own process (ctest runs each test alone), so the threads also race to build
// the shared encoder.
TEST(TokenCount, ThreadsCountingAtOnceAgree) {
  std::vector<std::string> texts = {
      "hello world", std::string(5000, 'a'), "Grüße, 世界! 👍🏽 don't\r\n\r\n  x",
      "\nOptional chunks omitted: 0. Full details remain available through explicit queries.\n"};
  for (int i = 0; i < 50; ++i)
    texts.push_back("line " + std::to_string(i * 7919) + " of\tsome TEXT's words\n");
  std::vector<std::vector<std::uint64_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&texts, &r] {
      for (int round = 0; round < 6; ++round) {
        for (const auto& t : texts) r.push_back(count_tokens(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0][0], 2u);
}

TEST(TokenCount, KnownCounts) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"hello world", 2},
      {"a  \n\n  b\t\tc   ", 7},
      {"1234567 r12 @r99", 8},
      {"\nOptional chunks omitted: 0. Full details remain available through explicit queries.\n", 16},
      // Special-token markers are ordinary text here.
      {"<|endoftext|>", 7},
      {"<|endofprompt|>", 7},
      // Long single pieces (counts from the gpt-tokenizer package, an independent implementation).
      {std::string(100000, 'a'), 12500},
      {std::string(100000, ' '), 782},
      {std::string(100000, '9'), 33334},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_tokens(c.text), c.tokens) << c.text.substr(0, 80);
    EXPECT_EQ(detail::count_tokens_uncached(c.text), c.tokens) << c.text.substr(0, 80);
  }
}

TEST(TokenCount, KnownIds) {
  EXPECT_EQ(encode_ordinary("hello world"), (std::vector<std::uint32_t>{24912, 2375}));
  EXPECT_EQ(encode_ordinary("Grüße, 世界! 👍🏽"),
            (std::vector<std::uint32_t>{3193, 572, 13153, 11, 185558, 0, 160433, 52622, 121}));
}

TEST(TokenCount, InvalidUtf8CountsEveryByteWithoutFailing) {
  const std::vector<std::string> texts = {
      "\xFF",
      "abc\xFF\xFE def",
      "\xE4\xB8",
      "x\xE4\xB8 y",
      "\x80\x80 word",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xC0\xAF",
      "tail\xF0\x9F\x98",
      std::string("nul\0inside", 10),
      std::string(3000, '\xFF'),
  };
  for (const auto& t : texts) expect_round_trip(t);
  EXPECT_EQ(count_tokens("\xFF"), 1u);
}

TEST(TokenCount, TokensJoinBackToTheText) {
  for (std::string_view t :
       {"hello world", "  leading and trailing  ", "Straße naïve e\xCC\x81 Привет мир 你好世界",
        "👨‍👩‍👧‍👦🇩🇪 ©®™", "x = f(a, b) // comment\r\n\treturn 0;\n"}) {
    expect_round_trip(t);
  }
  expect_round_trip(std::string(20000, 'z') + "abc" + std::string(3000, '\n'));
}

// The plain merge, pair by pair: join the adjacent pair whose bytes have the lowest rank (the
// leftmost among equal ranks) until no joined pair is a token. Quadratic, so only for the tests.
std::vector<std::uint32_t> plain_merge(std::string_view piece) {
  const O200kRanks& ranks = o200k_ranks();
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < piece.size(); ++i) parts.push_back(piece.substr(i, 1));
  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::uint32_t r =
          ranks.rank(std::string_view(parts[i].data(), parts[i].size() + parts[i + 1].size()));
      if (r < best) {
        best = r;
        at = i;
      }
    }
    if (best == kNoRank) break;
    parts[at] = std::string_view(parts[at].data(), parts[at].size() + parts[at + 1].size());
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  std::vector<std::uint32_t> ids;
  for (auto part : parts) ids.push_back(ranks.rank(part));
  return ids;
}

// Long single pieces drawn from few characters make the long-piece merge back off and retry
// often; each must give exactly the plain merge's tokens.
TEST(TokenCount, LongPiecesGiveThePlainMergesTokens) {
  struct Case {
    std::vector<std::string> alphabet;  // the characters a piece is drawn from
    std::size_t chars;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, 1500},
      {{"a", "e", "i"}, 1500},
      {{"s", "t", "r", "e"}, 1500},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
        "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"},
       1500},
      {{"A", "B", "E", "R"}, 1200},
      {{"\xC3\xA9", "a", "\xC3\xBC", "n"}, 800},                // é a ü n
      {{"\xE7\x9A\x84", "\xE4\xB8\x80", "\xE6\x98\xAF"}, 600},  // 的 一 是
      {{" "}, 700},
      {{"=", "-", "*", "/"}, 1200},
      {{"a", "a", "a", "a", "a", "b"}, 1500},
      {{"e", "e", "e", "e", "r"}, 1500},
      {{"o", "o", "o", "o", "o", "o", "o", "n"}, 1500},
      {{" ", " ", " ", " ", " ", " ", "\t"}, 1500},
      {{"=", "=", "=", "=", "-"}, 1500},
      {{"\xE7\x9A\x84", "\xE7\x9A\x84", "\xE7\x9A\x84", "\xE4\xB8\x80"}, 600},
      {{"ab", "ab", "a", "b"}, 1000},
      {{"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "e"}, 800},
      // letters of one, two and three bytes mixed: neighbours of every size up to three bytes
      {{"a", "q", "t", "x", "\xC3\xA9", "\xD0\xB6", "\xE7\x9A\x84", "\xE4\xB8\x80"}, 1000},
  };
  std::mt19937 rng(20261216);
  for (const auto& c : cases) {
    for (int round = 0; round < 6; ++round) {
      std::string piece;
      for (std::size_t i = 0; i < c.chars; ++i) piece += c.alphabet[rng() % c.alphabet.size()];
      const auto want = plain_merge(piece);
      ASSERT_EQ(encode_ordinary(piece), want) << piece.substr(0, 60);
      EXPECT_EQ(count_tokens(piece), want.size());
      EXPECT_EQ(detail::count_tokens_uncached(piece), want.size());
    }
  }
}

TEST(O200kRanks, EveryTokenLooksUpToItsRank) {
  const O200kRanks& ranks = o200k_ranks();
  ASSERT_EQ(ranks.size(), 199998u);
  for (std::uint32_t r = 0; r < ranks.size(); ++r) ASSERT_EQ(ranks.rank(ranks.token(r)), r);
  EXPECT_EQ(ranks.rank(std::string_view("no such token, surely")), kNoRank);
  EXPECT_LT(ranks.memory_bytes(), 64u << 20);
}

// Short strings are answered from their own small tables; they must say what the rank table says,
// list every token that starts at a place, and take short tokens apart as the split table does.
TEST(O200kRanks, ShortTablesAgreeWithTheRankTable) {
  const O200kRanks& ranks = o200k_ranks();
  for (std::uint32_t r = 0; r < ranks.size(); ++r) {
    const std::string_view t = ranks.token(r);
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    std::uint8_t sizes[detail::kMaxTokenBytes];
    std::uint32_t length_ranks[detail::kMaxTokenBytes];
    const std::size_t n = ranks.token_lengths(p, t.size(), sizes, length_ranks);
    ASSERT_NE(std::find(sizes, sizes + n, t.size()), sizes + n) << "rank " << r;
    ASSERT_EQ(ranks.rank_if_token(p, t.size()), r);
    if (t.size() == 2 || t.size() == 3) {
      ASSERT_EQ(ranks.split(r, p, t.size()), ranks.split(r)) << "rank " << r;
    }
  }
  // Strings of three and four bytes that mostly are no token, drawn from few bytes so that many share
  // their first bytes with tokens.
  std::mt19937 rng(14);
  const std::string alphabet("abcdefghijklmnopqrstuvwxyz .,'\n\xE7\x9A\x84\xC3\xA9\0\xFF", 38);
  for (int i = 0; i < 200000; ++i) {
    unsigned char b[4];
    for (auto& c : b) c = static_cast<unsigned char>(alphabet[rng() % alphabet.size()]);
    for (std::size_t size : {3, 4}) {
      ASSERT_EQ(ranks.rank(b, size), ranks.rank(b, size, O200kRanks::hash(b, size)))
          << std::string_view(reinterpret_cast<const char*>(b), size);
    }
  }
}

TEST(O200kRanks, RejectsMalformedRankFiles) {
  EXPECT_NE(O200kRanks::parse("YQ== 0\nYg== 1\n"), nullptr);
  for (std::string_view bad : {"", "YQ== 0", "YQ== 1\n", "YQ== 0\nYg== 2\n", "YQ== 0\nYQ== 1\n", "Y!== 0\n",
                               "YQ=0\n", "YQ==0\n", "YQ== 0x\n"}) {
    EXPECT_EQ(O200kRanks::parse(bad), nullptr) << bad;
  }
}

}  // namespace
}  // namespace kiv::context::budget
