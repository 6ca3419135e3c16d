// The judge a recover settles a write by, as a table: the before and after
// texts of a plan, what the file holds now (the write killed before or after
// its install, then another writer's change of the file, or a hand edit), and
// what the recover then answers from the text alone; and a seeded random
// table of files that others changed from one planned text, never taken for
// the other.
#include "runtime/mutation/text_judge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mutation/line_diff.hpp"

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

// A change of several places is judged place by place: another writer's edit between two of them, or
// before or after all of them, leaves each as it stands; the file holds the change only where every
// place shows it, and the before text only where every place does.
TEST(TextJudge, ChangedPlacesAreJudgedApart) {
  constexpr std::string_view before = "a\nb\nc\nd\ne\n";
  constexpr std::string_view after = "a\nB\nc\nD\ne\n";
  constexpr std::string_view ledger =
      "work:\n  - id: W-2\n    title: Draft the plan\n  - id: W-3\n    title: Review the plan\n"
      "  - id: W-400\n    title: Ship the plan\n";
  constexpr std::string_view renamed =
      "work:\n  - id: W-2\n    title: Draft the roadmap\n  - id: W-3\n    title: Review the plan\n"
      "  - id: W-400\n    title: Ship the roadmap\n";
  const Case cases[] = {
      {"edited before both", before, after, "A\nB\nc\nD\ne\n", "completed"},
      {"edited after both", before, after, "a\nB\nc\nD\nE\n", "completed"},
      {"edited between them", before, after, "a\nB\nC\nD\ne\n", "completed"},
      {"a line put between them", before, after, "a\nB\nc\nx\nD\ne\n", "completed"},
      {"only the first written", before, after, "a\nB\nc\nd\ne\n", "requires_review"},
      {"only the second written", before, after, "a\nb\nc\nD\ne\n", "requires_review"},
      {"before, edited after both", before, after, "a\nb\nc\nd\nE\n", "withdrawn"},
      {"before, edited between them", before, after, "a\nb\nC\nd\ne\n", "withdrawn"},
      {"before, edited before and after the first", before, after, "A\nb\nC\nd\ne\n", "requires_review"},
      {"before, the line between them removed", before, after, "a\nb\nd\ne\n", "withdrawn"},
      {"a second place edited", before, after, "a\nB\nc\nDx\ne\n", "requires_review"},
      {"renamed twice, overtaken between", ledger, renamed,
       "work:\n  - id: W-2\n    title: Draft the plan\n  - id: W-3\n    title: Review the draft\n"
       "  - id: W-400\n    title: Ship the plan\n",
       "withdrawn"},
      {"renamed twice, then edited between", ledger, renamed,
       "work:\n  - id: W-2\n    title: Draft the roadmap\n  - id: W-3\n    title: Review the draft\n"
       "  - id: W-400\n    title: Ship the roadmap\n",
       "completed"},
      {"renamed twice, then edited on both sides of the second", ledger, renamed,
       "work:\n  - id: W-2\n    title: Draft the roadmap\n  - id: W-3\n    title: Review the draft\n"
       "  - id: W-400\n    title: Ship the roadmap\n  - id: W-401\n",
       "requires_review"},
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

// An insertion whose lines are like those beside it (or a deletion of such lines) could stand in several
// places: all of them are its place, so an edit there may have been the change itself.
TEST(TextJudge, AnInsertionThatCanStandInSeveralPlacesHoldsThemAll) {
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
      {"a line doubled, the other copy edited", "- a\n- b\n", doubled, "- a\n- c\n- b\n", "requires_review"},
      {"a doubled line removed, the other copy edited", doubled, "- a\n- b\n", "- a\n- c\n",
       "requires_review"},
  };
  expect_settles(cases);
}

// A deletion whose line recurs beside it, and a hand edit of the line between them: the bytes fit the
// after text with that line edited and the before text with it edited too, so neither is told. The
// same holds for an insertion of such a line, never written.
TEST(TextJudge, ALineBesideARepeatOfTheChangedLine) {
  constexpr std::string_view plan = "# Plan\n- b\n- c\n- b\n";
  constexpr std::string_view deduplicated = "# Plan\n- b\n- c\n";
  constexpr std::string_view ended = "# Plan\n- b\n- c\n- b\n## End\n";
  constexpr std::string_view ended_deduplicated = "# Plan\n- b\n- c\n## End\n";
  const Case cases[] = {
      {"deleted last, the line beside removed", plan, deduplicated, "# Plan\n- b\n", "requires_review"},
      {"deleted, the line beside removed", ended, ended_deduplicated, "# Plan\n- b\n## End\n",
       "requires_review"},
      {"deleted, the line beside made a copy", ended, ended_deduplicated, "# Plan\n- b\n- b\n## End\n",
       "requires_review"},
      {"deleted first, the line beside removed", "- b\n- c\n- b\n# Plan\n", "- c\n- b\n# Plan\n",
       "- b\n# Plan\n", "requires_review"},
      {"inserted last, never written, the line beside removed", deduplicated, plan, "# Plan\n- b\n",
       "requires_review"},
      {"inserted, never written, the line beside removed", ended_deduplicated, ended, "# Plan\n- b\n## End\n",
       "requires_review"},
      // The line between them kept: the before text shows only where the deleted line does. The file
      // holds that line elsewhere, so others' edits could have made it of the before text too.
      {"deleted, a line put first", ended, ended_deduplicated, "# Intro\n# Plan\n- b\n- c\n## End\n",
       "requires_review"},
      {"never deleted, a line put first", ended, ended_deduplicated,
       "# Intro\n# Plan\n- b\n- c\n- b\n## End\n", "withdrawn"},
      {"deleted, the line beside edited", "# Plan\n- a\n- c\n- x\n## End\n", "# Plan\n- a\n- c\n## End\n",
       "# Plan\n- a\n- C\n## End\n", "requires_review"},
      {"never deleted, a line after it edited", "# Plan\n- a\n- c\n- x\n## End\n",
       "# Plan\n- a\n- c\n## End\n", "# Plan\n- a\n- c\n- x\n## Fin\n", "withdrawn"},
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
      {"never written, a line end changed after it", before, after, "a\r\nb\r\nc\n", "withdrawn"},
      {"a line end changed beside it", before, after, "a\nB\r\nc\r\n", "completed"},
      {"a line end changed beside it, a line appended", before, after, "a\nB\r\nc\r\nd\r\n",
       "requires_review"},
      {"two places, edited between", "a\r\nb\r\nc\r\nd\r\n", "A\r\nb\r\nc\r\nD\r\n", "A\r\nx\r\nc\r\nD\r\n",
       "completed"},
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
      // A line break added to an open last line keeps it whole.
      {"the last line left open, a line break added", "a\nb", "a\nB", "a\nB\n", "completed"},
      {"never written, a line break added", "a\nb", "a\nB", "a\nb\n", "withdrawn"},
      {"never written, a line break and a line added", "a\nb", "a\nB", "a\nb\nc\n", "withdrawn"},
      {"a line put after an open last line", "a\nb\n", "a\nb\nc", "a\nb\nc\nd\n", "completed"},
      {"a line put after an open one, never written", "a\nb", "a\nb\nc\n", "a\nb\n", "withdrawn"},
      {"a line put after an open one, then one first", "a\nb", "a\nb\nc\n", "z\na\nb\nc\n", "completed"},
      {"a final line break added, never written, one first", "a\nb\n", "a\nB\n", "z\na\nb",
       "requires_review"},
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

// Numbers from a seed, the same on every machine (splitmix64).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool one_in(size_t n) { return below(n) == 0; }

 private:
  uint64_t next() {
    uint64_t z = state_ += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

using Text = std::vector<std::string>;

std::string joined(const Text& text) {
  std::string bytes;
  for (const std::string& line : text) bytes += line;
  return bytes;
}

// Lines drawn from a few, so that they recur and stand beside their copies; now and then one of its own or
// a CRLF one.
std::string random_line(Random& random) {
  static constexpr std::string_view kLines[] = {"a\n", "b\n", "- b\n", "- c\n", "x\n", "\n"};
  if (random.one_in(20)) return fmt::format("u{}\n", random.below(1000));
  if (random.one_in(30)) return "a\r\n";
  return std::string(kLines[random.below(std::size(kLines))]);
}

// The before text with one to three places changed: lines inserted, removed or replaced.
Text changed(const Text& before, Random& random) {
  Text after;
  size_t at = 0;
  for (size_t hunks = 1 + random.below(3); hunks > 0 && at <= before.size(); --hunks) {
    const size_t begin = at + random.below(before.size() - at + 1);
    const size_t removed = std::min(random.below(3), before.size() - begin);
    const size_t added = removed == 0 ? 1 + random.below(2) : random.below(3);
    after.insert(after.end(), before.begin() + static_cast<ptrdiff_t>(at),
                 before.begin() + static_cast<ptrdiff_t>(begin));
    for (size_t i = 0; i < added; ++i) after.push_back(random_line(random));
    at = begin + removed;
  }
  after.insert(after.end(), before.begin() + static_cast<ptrdiff_t>(at), before.end());
  return after;
}

// What of one planned text the change stands on, as the judge takes it (the line diff's hunks, each
// spanning every place it could stand): the changed lines, the points between them and where lines meet
// (no line may be put there), and the lines that meet there.
struct Places {
  std::vector<bool> changed;
  std::vector<bool> point;
  std::vector<bool> beside;
};

Places places_in(const Text& before, const Text& after, bool of_after) {
  std::map<std::string, uint32_t> ids;
  const auto ids_of = [&](const Text& text) {
    std::vector<uint32_t> out;
    for (const std::string& line : text)
      out.push_back(ids.emplace(line, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  const std::vector<uint32_t> was = ids_of(before), now = ids_of(after);
  const Text& text = of_after ? after : before;
  Places places{std::vector<bool>(text.size()), std::vector<bool>(text.size() + 1),
                std::vector<bool>(text.size())};
  const std::vector<LineHunk> hunks = diff_lines(was, now).hunks;
  for (size_t k = 0; k < hunks.size(); ++k) {
    const LineHunk& h = hunks[k];
    const bool inserts = h.from_begin == h.from_end, removes = h.to_begin == h.to_end;
    Slide slide;
    if (inserts)
      slide = slide_of(now, h.to_begin, h.to_end, k == 0 ? 0 : hunks[k - 1].to_end,
                       k + 1 == hunks.size() ? now.size() : hunks[k + 1].to_begin);
    if (removes)
      slide = slide_of(was, h.from_begin, h.from_end, k == 0 ? 0 : hunks[k - 1].from_end,
                       k + 1 == hunks.size() ? was.size() : hunks[k + 1].from_begin);
    const size_t begin = (of_after ? h.to_begin : h.from_begin) - slide.up;
    const size_t end = (of_after ? h.to_end : h.from_end) + slide.down;
    if ((of_after && removes) || (!of_after && inserts)) {
      for (size_t p = begin; p <= begin + slide.up + slide.down; ++p) {
        places.point[p] = true;
        if (p > 0) places.beside[p - 1] = true;
        if (p < text.size()) places.beside[p] = true;
      }
      continue;
    }
    for (size_t i = begin; i < end; ++i) places.changed[i] = true;
    for (size_t p = begin + 1; p < end; ++p) places.point[p] = true;
  }
  return places;
}

// `text` changed by others where the change is not: `edits` edits that change no changed line and the
// lines beside where lines meet, and put no line at a point of the change; or, `beside` true, one edit
// that may also remove or replace a line beside where lines meet (a hand edit of a neighbouring line).
Text edited_around(const Text& text, const Places& places, size_t edits, bool beside, Random& random) {
  struct Line {
    std::string text;
    ptrdiff_t origin;  // its number in `text`, -1 for a line put there
  };
  std::vector<Line> lines;
  for (size_t i = 0; i < text.size(); ++i) lines.push_back({text[i], static_cast<ptrdiff_t>(i)});
  for (size_t e = 0; e < edits; ++e) {
    std::vector<std::pair<bool, size_t>> choices;  // (insert, at)
    for (size_t at = 0; at <= lines.size(); ++at) {
      // A line put here stands at one of the points between the text's lines on either side of it.
      ptrdiff_t left = -1, right = static_cast<ptrdiff_t>(text.size());
      for (size_t i = at; i-- > 0;)
        if (lines[i].origin >= 0) {
          left = lines[i].origin;
          break;
        }
      for (size_t i = at; i < lines.size(); ++i)
        if (lines[i].origin >= 0) {
          right = lines[i].origin;
          break;
        }
      bool free = true;
      for (ptrdiff_t p = left + 1; p <= right; ++p) free = free && !places.point[static_cast<size_t>(p)];
      if (free) choices.emplace_back(true, at);
    }
    for (size_t at = 0; at < lines.size(); ++at) {
      const ptrdiff_t origin = lines[at].origin;
      const auto i = static_cast<size_t>(origin);
      if (origin < 0 || (!places.changed[i] && (beside || !places.beside[i])))
        choices.emplace_back(false, at);
    }
    if (choices.empty()) break;
    const auto [insert, at] = choices[random.below(choices.size())];
    if (insert)
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), {random_line(random), -1});
    else if (random.one_in(2))
      lines.erase(lines.begin() + static_cast<ptrdiff_t>(at));
    else
      lines[at] = {random_line(random), -1};
  }
  Text out;
  for (const Line& line : lines) out.push_back(line.text);
  return out;
}

// Files made from the after text by others' edits where the change is not are never taken for the
// before text ("withdrawn"), and files made so from the before text never for the after text
// ("completed"): several edits around the places, or one hand edit, a line beside a deletion too.
TEST(TextJudge, FilesOthersChangedAroundThePlacesAreNeverTakenForTheOtherText) {
  Random random(0x6b6976);
  size_t judged = 0, told = 0;
  for (size_t trial = 0; trial < 4000; ++trial) {
    Text before;
    for (size_t n = random.below(11); n > 0; --n) before.push_back(random_line(random));
    const Text after = changed(before, random);
    const std::string was = joined(before), now = joined(after);
    if (was == now) continue;
    for (const bool of_after : {true, false}) {
      const Places places = places_in(before, after, of_after);
      const bool beside = random.one_in(2);
      const Text file =
          edited_around(of_after ? after : before, places, beside ? 1 : 1 + random.below(3), beside, random);
      const std::string bytes = joined(file);
      if (bytes == was || bytes == now) continue;
      const std::string answer = verdict(judge_text(was, now, bytes));
      ++judged;
      told += answer != "requires_review";
      EXPECT_NE(answer, of_after ? "withdrawn" : "completed")
          << "before " << ::testing::PrintToString(was) << ", after " << ::testing::PrintToString(now)
          << ", file " << ::testing::PrintToString(bytes) << " made from the "
          << (of_after ? "after" : "before") << " text";
    }
  }
  // Most are told: the table is not passed by answering requires_review.
  EXPECT_GT(judged, 6000u);
  EXPECT_GT(told, judged / 2);
}

}  // namespace
}  // namespace kiv::runtime::mutation::text_judge_test
