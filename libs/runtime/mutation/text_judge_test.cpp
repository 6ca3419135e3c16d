// The judge a recover settles a write by, as a table: the before and after
// texts of a plan, what the file holds now (the write killed before or after
// its install, then another writer's change of the file, or a hand edit), and
// what the recover then answers from the text alone.
#include "runtime/mutation/text_judge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::runtime::mutation::text_judge_test {
namespace {

// What a recover answers from the text alone (no projection recorded the after text).
std::string verdict(const TextShows& shows) {
  if (shows.change) return "completed";
  return shows.before ? "withdrawn" : "requires_review";
}

struct Case {
  const char* name;
  std::optional<std::string_view> before;
  std::string_view after;
  std::optional<std::string_view> current;
  const char* settles;
};

// Each case's file judged against its plan settles as the case says.
void expect_settles(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(judge_text(c.before, c.after, c.current)), c.settles) << c.name;
  }
}

constexpr std::string_view kDecision = "# Use SQLite\n\n## Rationale\n\nIt is small.\n";
constexpr std::string_view kDecided = "# Use SQLite\n\n## Why\n\nIt is small.\n";

TEST(TextJudge, AChangedLineStandsBesideEditsBeforeOrAfterIt) {
  const Case cases[] = {
      {"the after text", kDecision, kDecided, kDecided, "completed"},
      {"the before text", kDecision, kDecided, kDecision, "withdrawn"},
      {"after, a line appended", kDecision, kDecided, "# Use SQLite\n\n## Why\n\nIt is small.\nMore.\n",
       "completed"},
      {"before, a line appended", kDecision, kDecided,
       "# Use SQLite\n\n## Rationale\n\nIt is small.\nMore.\n", "withdrawn"},
      {"after, edited after the change", kDecision, kDecided, "# Use SQLite\n\n## Why\n\nIt is tiny.\n",
       "completed"},
      {"before, edited after the change", kDecision, kDecided,
       "# Use SQLite\n\n## Rationale\n\nIt is tiny.\n", "withdrawn"},
      {"after, edited before the change", kDecision, kDecided, "# Use Postgres\n\n## Why\n\nIt is small.\n",
       "completed"},
      {"before, edited before the change", kDecision, kDecided,
       "# Use Postgres\n\n## Rationale\n\nIt is small.\n", "withdrawn"},
      {"after, a line put first", kDecision, kDecided, "---\n# Use SQLite\n\n## Why\n\nIt is small.\n",
       "completed"},
      {"the changed line edited", kDecision, kDecided, "# Use SQLite\n\n## Why not\n\nIt is small.\n",
       "requires_review"},
      {"the changed line replaced", kDecision, kDecided, "# Use SQLite\n\n## Reasons\n\nIt is small.\n",
       "requires_review"},
      {"after, edited on both sides", kDecision, kDecided, "# Use Postgres\n\n## Why\n\nIt is tiny.\n",
       "requires_review"},
      {"before, edited on both sides", kDecision, kDecided, "# Use Postgres\n\n## Rationale\n\nIt is tiny.\n",
       "requires_review"},
      {"another text", kDecision, kDecided, "Nothing of either.\n", "requires_review"},
      {"the file removed", kDecision, kDecided, std::nullopt, "requires_review"},
      {"an empty file", kDecision, kDecided, "", "requires_review"},
  };
  expect_settles(cases);
}

// Two changes apart are one change from the first to the last: an edit between them is inside it.
TEST(TextJudge, ChangesApartAreJudgedAsOneSpan) {
  constexpr std::string_view before = "a\nb\nc\nd\ne\n";
  constexpr std::string_view after = "a\nB\nc\nD\ne\n";
  const Case cases[] = {
      {"edited before both", before, after, "A\nB\nc\nD\ne\n", "completed"},
      {"edited after both", before, after, "a\nB\nc\nD\nE\n", "completed"},
      {"edited between them", before, after, "a\nB\nC\nD\ne\n", "requires_review"},
      {"only the first written", before, after, "a\nB\nc\nd\ne\n", "requires_review"},
      {"before, edited after both", before, after, "a\nb\nc\nd\nE\n", "withdrawn"},
  };
  expect_settles(cases);
}

// A line inserted or removed changes how the lines beside it join: the judge holds those lines with
// it, so an untouched before text never reads as a deletion written, nor the after text as an
// insertion never written.
TEST(TextJudge, InsertionsAndDeletionsHoldTheLinesBesideThem) {
  constexpr std::string_view two = "a: 1\nb: 2\n";
  constexpr std::string_view three = "a: 1\nx: 9\nb: 2\n";
  const Case cases[] = {
      {"inserted, as written", two, three, three, "completed"},
      {"inserted, never written", two, three, two, "withdrawn"},
      {"inserted, a line appended", two, three, "a: 1\nx: 9\nb: 2\nc: 3\n", "completed"},
      {"never inserted, a line appended", two, three, "a: 1\nb: 2\nc: 3\n", "withdrawn"},
      {"inserted, the line before edited", two, three, "a: 0\nx: 9\nb: 2\n", "completed"},
      {"inserted, the line after edited", two, three, "a: 1\nx: 9\nb: 0\n", "completed"},
      {"inserted, then edited", two, three, "a: 1\nx: 8\nb: 2\n", "requires_review"},
      {"never inserted, a line between", two, three, "a: 1\ny: 5\nb: 2\n", "requires_review"},
      {"deleted, as written", three, two, two, "completed"},
      {"deleted, never written", three, two, three, "withdrawn"},
      {"deleted, a line appended", three, two, "a: 1\nb: 2\nc: 3\n", "completed"},
      {"deleted, a line put first", three, two, "z: 0\na: 1\nb: 2\n", "completed"},
      {"never deleted, a line appended", three, two, "a: 1\nx: 9\nb: 2\nc: 3\n", "withdrawn"},
      {"appended, as written", "a\n", "a\nb\n", "a\nb\n", "completed"},
      {"appended, never written", "a\n", "a\nb\n", "a\n", "withdrawn"},
      {"appended, then a line put first", "a\n", "a\nb\n", "z\na\nb\n", "completed"},
      // One line more at the end, after a line appended there: the appended line edited, or another
      // appended to the before text; which, no text can tell.
      {"appended, then another line there", "a\n", "a\nb\n", "a\nc\n", "requires_review"},
  };
  expect_settles(cases);
}

// An insertion whose text ends like the bytes before it (or a deletion of such a text) can stand in
// several places; each is tried, so an edit that keeps it whole in one of them still shows it.
TEST(TextJudge, AnInsertionThatCanStandInSeveralPlacesIsTriedInEach) {
  constexpr std::string_view before = "x\ny\n";
  constexpr std::string_view after = "x\nax\ny\n";  // "ax\n" after "x\n", or "x\na" before it
  constexpr std::string_view doubled = "- a\n- b\n- b\n";
  const Case cases[] = {
      {"as written", before, after, after, "completed"},
      {"never written", before, after, before, "withdrawn"},
      {"the line before edited", before, after, "X\nax\ny\n", "completed"},
      {"the line after edited", before, after, "x\nax\nY\n", "completed"},
      {"never written, a line appended", before, after, "x\ny\nz\n", "withdrawn"},
      {"a line doubled, then one appended", "- a\n- b\n", doubled, "- a\n- b\n- b\n- c\n", "completed"},
      {"a line doubled, then one put first", "- a\n- b\n", doubled, "- z\n- a\n- b\n- b\n", "completed"},
      {"a line doubled, never written", "- a\n- b\n", doubled, "- a\n- b\n", "withdrawn"},
      {"a doubled line removed", doubled, "- a\n- b\n", "- a\n- b\n", "completed"},
      {"a doubled line never removed", doubled, "- a\n- b\n", doubled, "withdrawn"},
      {"a doubled line removed, one put first", doubled, "- a\n- b\n", "- z\n- a\n- b\n", "completed"},
      {"a repeated byte inserted", "aaaa\n", "aaaaa\n", "aaaaa\nb\n", "completed"},
      {"a repeated byte never inserted", "aaaa\n", "aaaaa\n", "aaaa\nb\n", "withdrawn"},
  };
  expect_settles(cases);
}

// Lines end at their line feed, so a file of CRLF lines is judged line by line as any other.
TEST(TextJudge, CrlfLinesAreWholeLines) {
  constexpr std::string_view before = "a\r\nb\r\nc\r\n";
  constexpr std::string_view after = "a\r\nB\r\nc\r\n";
  const Case cases[] = {
      {"a line appended", before, after, "a\r\nB\r\nc\r\nd\r\n", "completed"},
      {"never written, a line appended", before, after, "a\r\nb\r\nc\r\nd\r\n", "withdrawn"},
      {"the changed line edited", before, after, "a\r\nBx\r\nc\r\n", "requires_review"},
      {"its line end changed", before, after, "a\r\nB\nc\r\n", "requires_review"},
  };
  expect_settles(cases);
}

// What is kept are whole lines: a last line without its line break, or a first line, edited on past the
// kept part is an edit of the change's own line.
TEST(TextJudge, KeptLinesAreWholeAtTheFilesEnds) {
  const Case cases[] = {
      {"the last line left open, a line appended", "a\nb", "a\nB", "a\nB\nc\n", "completed"},
      {"the last line left open, then edited on", "a\nb", "a\nB", "a\nBc", "requires_review"},
      {"never written, the last line edited on", "a\nb", "a\nB", "a\nbc", "requires_review"},
      {"the first line changed, then edited before", "a\nb\n", "A\nb\n", "zA\nb\n", "requires_review"},
      {"the first line changed, a line put first", "a\nb\n", "A\nb\n", "z\nA\nb\n", "completed"},
      {"new, edited on past its end", std::nullopt, "# Draft", "# Drafted", "requires_review"},
  };
  expect_settles(cases);
}

// A file the change makes stands while it holds the new text whole; no file is the before text.
TEST(TextJudge, ANewFileAndEqualOrEmptyTexts) {
  const Case cases[] = {
      {"new, as written", std::nullopt, "# Draft\n", "# Draft\n", "completed"},
      {"new, never written", std::nullopt, "# Draft\n", std::nullopt, "withdrawn"},
      {"new, a line appended", std::nullopt, "# Draft\n", "# Draft\nMore.\n", "completed"},
      {"new, a line put first", std::nullopt, "# Draft\n", "---\n# Draft\n", "completed"},
      {"new, another file there", std::nullopt, "# Draft\n", "# Other\n", "requires_review"},
      {"an empty file filled", "", "a\n", "a\n", "completed"},
      {"an empty file left", "", "a\n", "", "withdrawn"},
      {"a file emptied", "a\n", "", "", "completed"},
      {"a file never emptied", "a\n", "", "a\n", "withdrawn"},
      {"a file emptied, then written again", "a\n", "", "b\n", "requires_review"},
      {"unchanged", "a\n", "a\n", "a\n", "completed"},
  };
  expect_settles(cases);
}

}  // namespace
}  // namespace kiv::runtime::mutation::text_judge_test
