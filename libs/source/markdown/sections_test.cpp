#include "source/markdown/sections.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "core/hash.hpp"

namespace kiv::source::markdown {
namespace {

std::vector<MarkdownSection> sections_of(std::string_view text) {
  auto s = read_markdown_sections(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return s ? std::move(*s) : std::vector<MarkdownSection>{};
}

std::vector<std::string> anchors_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : sections_of(text)) out.push_back(s.anchor);
  return out;
}

TEST(MarkdownSections, PreambleFrontMatterAndLineSpans) {
  EXPECT_TRUE(sections_of("").empty());
  EXPECT_TRUE(sections_of(" \n\t\n").empty());
  EXPECT_TRUE(sections_of("---\ntitle: x\n---\n").empty());

  auto only = sections_of("---\na: 1\n---\nsome text\nmore\n");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].anchor, "preamble");
  EXPECT_EQ(only[0].title, "Introduction");
  EXPECT_EQ(only[0].level, 0);
  EXPECT_EQ(only[0].start_line, 4u);
  EXPECT_EQ(only[0].end_line, 5u);
  EXPECT_EQ(only[0].body, "some text\nmore");

  // Front matter then a heading: no preamble, and the heading's line counts the front matter.
  auto fm = sections_of("---\na: 1\n---\n# Title\nbody\n");
  ASSERT_EQ(fm.size(), 1u);
  EXPECT_EQ(fm[0].anchor, "title");
  EXPECT_EQ(fm[0].start_line, 4u);
  EXPECT_EQ(anchors_of("  \n\n# A\n"), std::vector<std::string>{"a"});

  // A lower-level heading ends the section before it; trailing blank lines belong to the last section.
  auto two = sections_of("intro\n# One\nbody one\n\n### Two\nbody two\n\n");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[1].body, "body one");
  EXPECT_EQ(two[1].start_line, 2u);
  EXPECT_EQ(two[1].end_line, 4u);
  EXPECT_EQ(two[2].level, 3);
  EXPECT_EQ(two[2].start_line, 5u);
  EXPECT_EQ(two[2].end_line, 7u);
  EXPECT_EQ(sections_of("# A\nx\n")[0].end_line, 2u);
  // The fingerprint covers the section's whole lines, terminators included.
  auto fp = sections_of("intro\r\n# A\nx\n\n# B");
  ASSERT_EQ(fp.size(), 3u);
  EXPECT_EQ(fp[0].section_fingerprint, core::hash::sha256_fingerprint("intro\r\n"));
  EXPECT_EQ(fp[1].section_fingerprint, core::hash::sha256_fingerprint("# A\nx\n\n"));
  EXPECT_EQ(fp[2].section_fingerprint, core::hash::sha256_fingerprint("# B"));
}

TEST(MarkdownSections, TitlesAndAttributes) {
  auto s = sections_of("# Goals {#g1 status=ready owner}\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].anchor, "g1");
  EXPECT_EQ(s[0].title, "Goals");
  EXPECT_EQ(s[0].attributes, (std::map<std::string, std::string>{{"owner", ""}, {"status", "ready"}}));

  auto dup = read_markdown_sections("# A {k=1 k=2}\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(dup.error().text, "duplicate Markdown heading attribute");
  // Inside a block quote the heading opens no section and its attributes are not read.
  auto quoted = sections_of("# Top\n> # A {k=1 k=2}\n");
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].body, "> # A {k=1 k=2}");

  EXPECT_EQ(sections_of("# Install `make`\n")[0].title, "Install make");
  EXPECT_EQ(sections_of("First line\nsecond line\n===\n")[0].title, "First line second line");
  EXPECT_EQ(sections_of("# *Ship* [it](x)\n")[0].title, "Ship it");
}

TEST(MarkdownSections, Anchors) {
  EXPECT_EQ(anchors_of("# Risks\n# Risks\n# Risks 2\n"),
            (std::vector<std::string>{"risks", "risks-2", "risks-2-2"}));
  EXPECT_EQ(anchors_of("# ???\n# !!!\n"), (std::vector<std::string>{"section", "section-2"}));
  EXPECT_EQ(anchors_of("text\n# Preamble\n"), (std::vector<std::string>{"preamble", "preamble-2"}));

  for (std::string_view text : {"# A {#x}\n# B {#x}\n", "text\n# B {#preamble}\n", "# x\n# Y {#x}\n"}) {
    auto r = read_markdown_sections(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_TRUE(r.error().text.starts_with("duplicate explicit Markdown anchor ")) << r.error().text;
  }
  EXPECT_EQ(read_markdown_sections("# A {#x}\n# B {#x}\n").error().text,
            "duplicate explicit Markdown anchor x");
}

TEST(MarkdownSections, HeadingSlug) {
  struct Case {
    std::string_view title;
    std::string_view slug;
  };
  for (const Case& c :
       {Case{"Release Plan 2", "release-plan-2"}, Case{"Scope & Risks", "scope-risks"}, Case{"a - b", "a--b"},
        Case{"a_b", "a_b"}, Case{"???", "section"}, Case{"  Über  Straße ", "über-straße"},
        Case{"ΑΒΓ 42", "αβγ-42"}, Case{"数据 模型", "数据-模型"}})
    EXPECT_EQ(heading_slug(c.title), c.slug) << c.title;
}

// Anchors are identity keys: a title gives the same slug whatever locale the process runs in,
// with letters and digits judged by the Unicode tables (Alphabetic, or a number of any kind).
TEST(MarkdownSections, HeadingSlugIgnoresTheLocale) {
  struct Case {
    std::string_view title;
    std::string_view slug;
  };
  const Case cases[] = {
      {"x² squared", "x²-squared"},          // superscript digit (No)
      {"H₂O level", "h₂o-level"},            // subscript digit
      {"½ done", "½-done"},                  // vulgar fraction
      {"Ⅻ Chapter", "ⅻ-chapter"},            // letter number, lower-cased
      {"٣ items", "٣-items"},                // Arabic-Indic digit
      {"cafe\u0301 menu", "cafe-menu"},      // a combining accent is not a letter
      {"कार्य सूची", "कारय-सूची"},              // vowel signs are alphabetic, the virama is not
      {"ภาษาไทย", "ภาษาไทย"},                // Thai vowel marks are alphabetic
      {"数据 模型", "数据-模型"},            // CJK
      {"한국어 제목", "한국어-제목"},        // Hangul
      {"🚀 Launch 🚀", "launch"},              // emoji are dropped
      {"Жизнь и работа", "жизнь-и-работа"},  // Cyrillic
      {"İstanbul", "istanbul"},              // the dot of the lower-cased İ is a combining mark
      {"a\u00a0b", "a-b"},                   // no-break space is white space
  };
  const std::string before = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) {
      ADD_FAILURE() << "locale " << locale << " is not available";
      continue;
    }
    for (const Case& c : cases) EXPECT_EQ(heading_slug(c.title), c.slug) << locale << ": " << c.title;
  }
  std::setlocale(LC_ALL, before.c_str());
}

TEST(MarkdownPlainText, TextAndCodeOnly) {
  EXPECT_EQ(markdown_plain_text("*Ship* the `api`"), "Ship the api");
  EXPECT_EQ(markdown_plain_text("<!-- only a comment -->"), "");
  EXPECT_EQ(markdown_plain_text("a\nb"), "ab");
}

}  // namespace
}  // namespace kiv::source::markdown
