// Tables and task lists against cmark-gfm (the GitHub implementation of both extensions) as the
// oracle: the extension examples of the GitHub spec, then seeded generated tables and checklists.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "source/markdown/markdown.hpp"
#include "source/markdown/testing/html_renderer.hpp"

namespace md = kiv::source::markdown;

namespace {

std::string cmark_gfm_html(const std::string& text) {
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_UNSAFE),
                                                                     cmark_parser_free);
  for (const char* name : {"table", "tasklist"})
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()),
                                                              cmark_node_free);
  char* html =
      cmark_render_html(doc.get(), CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html);
  std::free(html);
  return out;
}

std::string ours(const std::string& text) {
  return md::testing::render_html(md::parse_markdown(text, {.tables = true, .task_lists = true}));
}

}  // namespace

TEST(MarkdownGfm, ExtensionExamplesMatchCmarkGfm) {
  const std::string examples[] = {
      "| foo | bar |\n| --- | --- |\n| baz | bim |\n",
      "| abc | defghi |\n:-: | -----------:\nbar | baz\n",
      "| f\\|oo  |\n| ------ |\n| b `\\|` az |\n| b **\\|** im |\n",
      "| abc | def |\n| --- | --- |\n| bar | baz |\n> bar\n",
      "| abc | def |\n| --- | --- |\n| bar | baz |\nbar\n\nbar\n",
      "| abc | def |\n| --- |\n| bar |\n",
      "| abc | def |\n| --- | --- |\n| bar |\n| bar | baz | boo |\n",
      "| abc | def |\n| --- | --- |\n",
      "- [ ] foo\n- [x] bar\n",
      "- [x] foo\n  - [ ] bar\n  - [x] baz\n- [ ] bim\n",
      "- [ ] \n- [x]\tfoo\n",
  };
  for (const std::string& text : examples) EXPECT_EQ(ours(text), cmark_gfm_html(text)) << text;
}

TEST(MarkdownGfm, GeneratedTablesAndChecklistsMatchCmarkGfm) {
  std::mt19937 rng(20260101);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> words = {"a",       "word",  "`code`", "*em*",    "**strong**", "a\\|b",
                                          "[l](/u)", "&amp;", "x y",    "`a\\|b`", "<b>",        "1.5"};
  const std::vector<std::string> aligns = {"---", ":--", "--:", ":-:", "-"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    if (round % 2 == 0) {
      std::size_t cols = 1 + pick(4);
      bool outer = pick(2) == 0 || cols == 1;
      auto row = [&](std::size_t n) {
        std::string r = outer ? "|" : "";
        for (std::size_t c = 0; c < n; ++c) {
          if (c > 0) r += "|";
          r += std::string(pick(3), ' ') + words[pick(words.size())] + std::string(pick(2), ' ');
        }
        return r + (outer ? "|" : "") + "\n";
      };
      text += row(cols);
      std::string delim = outer ? "|" : "";
      for (std::size_t c = 0; c < cols; ++c) delim += (c > 0 ? "|" : "") + aligns[pick(aligns.size())];
      text += delim + (outer ? "|" : "") + "\n";
      for (std::size_t r = pick(4); r > 0; --r) text += row(cols + pick(3) - 1 > 0 ? cols + pick(3) - 1 : 1);
      const std::string tails[] = {"", "\nafter\n", "> quote\n", "- item\n", "# h\n"};
      text += tails[pick(5)];
      if (pick(4) == 0) {
        // The same table inside a block quote: cells are read after the container prefix.
        std::string quoted = "> ";
        for (char c : text) quoted += c == '\n' ? std::string("\n> ") : std::string(1, c);
        text = quoted;
      }
    } else {
      const std::string markers[] = {"[ ]", "[x]", "[X]", "[y]", "[]", "[ ]x"};
      const std::string bullets[] = {"- ", "* ", "1. ", "+ "};
      std::string bullet = bullets[pick(4)];
      for (std::size_t i = 1 + pick(4); i > 0; --i) {
        std::string indent = pick(4) == 0 ? "  " : "";
        text += indent + bullet + markers[pick(6)] + " " + words[pick(words.size())] + "\n";
        if (pick(5) == 0) text += "\n";
      }
    }
    EXPECT_EQ(ours(text), cmark_gfm_html(text)) << text;
  }
}

// Emphasis delimiters stay inside the surrounding text until a match cuts them out, and links cut
// the same text at their brackets: seeded runs of delimiters, brackets and words, where matches,
// links and left-over runs interleave, must nest exactly as in the reference parser. (No images:
// the two renderers write a line break in alt text differently.)
TEST(MarkdownGfm, GeneratedEmphasisAndLinksMatchCmarkGfm) {
  std::mt19937 rng(20261217);
  // No run here can both open and close: cmark-gfm predates the rule that keys the search floor
  // for openers also on whether the closer can open. Code spans have their own tests.
  const std::vector<std::string> tokens = {" *a",  "a* ",  " **a",  "a** ", " ***a", "a*** ", " _a",
                                           "a_ ",  " __a", "a__ ",  "b",    " ",     "[",     "]",
                                           "](u)", "\n",   "&amp;", "\\*",  "[*a",   "a*]"};
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (std::size_t n = 1 + rng() % 24; n > 0; --n) text += tokens[rng() % tokens.size()];
    text += "\n";
    EXPECT_EQ(ours(text), cmark_gfm_html(text)) << text;
  }
}
