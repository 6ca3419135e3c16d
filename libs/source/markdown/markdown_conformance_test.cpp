// Every example of the pinned CommonMark 0.31.2 suite, rendered to HTML from our events, plus the
// range invariants that readers rely on, checked on the same inputs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source/markdown/markdown.hpp"
#include "source/markdown/testing/html_renderer.hpp"

namespace md = kiv::source::markdown;

namespace {

// One example from the spec, with both sides kept byte for byte: each line ends in a newline, and
// tabs are real tabs once loading is done.
struct Example {
  int number = 0;
  std::string markdown;
  std::string html;
};

std::string tabs(std::string s) {
  const std::string arrow = "\xE2\x86\x92";
  // The search resumes where the tab was just written, so adjacent arrows are all replaced: in two
  // arrows in a row, the second is found one byte after the first.
  for (std::size_t at = s.find(arrow); at != std::string::npos; at = s.find(arrow, at))
    s.replace(at, arrow.size(), "\t");
  return s;
}

std::vector<Example> load_examples() {
  std::ifstream in(std::string(KIV_DEPS_DIR) + "/commonmark-spec/spec.txt");
  std::vector<Example> out;
  // Fence lines are compared as whole lines, so a shorter backtick fence inside an example's
  // Markdown is content and does not end the example.
  const std::string fence(32, '`');
  std::string line;
  int state = 0;  // 0 outside, 1 markdown, 2 html
  Example cur;
  while (std::getline(in, line)) {
    if (state == 0 && line == fence + " example") {
      // The number is the position in the file, counted from 1 over the examples already closed; a
      // skipped example would shift all later numbers and with them the meaning of kKnownFailures.
      cur = Example{static_cast<int>(out.size()) + 1, "", ""};
      state = 1;
    } else if (state == 1 && line == ".") {
      state = 2;
    } else if (state == 1) {
      cur.markdown += line + "\n";
    } else if (state == 2 && line == fence) {
      cur.markdown = tabs(cur.markdown);
      cur.html = tabs(cur.html);
      out.push_back(cur);
      state = 0;
    } else if (state == 2) {
      cur.html += line + "\n";
    }
  }
  return out;
}

// Ranges lie in the input, every element's events lie inside its own range, raw HTML spells its
// source, and a task marker spells its checkbox.
std::string range_fault(std::string_view text, const md::ParsedMarkdown& parsed) {
  // A stack of the elements entered and not yet left, outermost first. It points into
  // parsed.events, which is not modified during the walk.
  std::vector<const md::Event*> open;
  for (const md::Event& e : parsed.events) {
    if (e.begin > e.end || e.end > text.size())
      return fmt::format("range {}..{} outside the input", e.begin, e.end);
    // An Exit is checked against the input's bounds, then closes the innermost open element
    // without being compared with its parents.
    if (e.kind == md::EventKind::Exit) {
      open.pop_back();
      continue;
    }
    for (const md::Event* parent : open)
      if (e.begin < parent->begin || e.end > parent->end)
        return fmt::format("range {}..{} outside its element {}..{}", e.begin, e.end, parent->begin,
                           parent->end);
    if (e.kind == md::EventKind::Html && text.substr(e.begin, e.end - e.begin) != e.text)
      return fmt::format("raw HTML at {} does not spell its source", e.begin);
    if (e.kind == md::EventKind::TaskMarker) {
      std::string_view m = text.substr(e.begin, e.end - e.begin);
      if (m != "[ ]" && m != "[x]" && m != "[X]") return fmt::format("task marker spells '{}'", m);
    }
    if (e.kind == md::EventKind::Enter) open.push_back(&e);
  }
  return open.empty() ? "" : "unbalanced enter/exit";
}

// Examples that still render differently from the reference. The test fails when one of them
// starts passing, so that this list only ever shrinks.
const std::set<int> kKnownFailures = {};

}  // namespace

TEST(MarkdownConformance, EveryExampleRendersLikeTheReference) {
  std::vector<Example> examples = load_examples();
  // Asserted before anything is rendered: a spec file that cannot be opened yields no examples,
  // and the loop below would then pass without having compared anything.
  ASSERT_EQ(examples.size(), 652u) << "the pinned examples (.deps/commonmark-spec/spec.txt, from "
                                      "scripts/fetch-deps.sh) are missing or changed";
  // A known failure that still fails goes into neither list; an unexpected mismatch goes into the
  // first and an unexpected pass into the second, and either one fails the test.
  std::vector<int> failing, fixed;
  for (const Example& ex : examples) {
    md::ParsedMarkdown parsed = md::parse_markdown(ex.markdown);
    std::string html = md::testing::render_html(parsed);
    bool pass = html == ex.html;
    if (!pass && !kKnownFailures.contains(ex.number)) {
      failing.push_back(ex.number);
      ADD_FAILURE() << "example " << ex.number << "\n--- markdown\n"
                    << ex.markdown << "--- expected\n"
                    << ex.html << "--- got\n"
                    << html;
    }
    if (pass && kKnownFailures.contains(ex.number)) fixed.push_back(ex.number);
  }
  EXPECT_TRUE(fixed.empty()) << "now passing, remove from the known failures: "
                             << fmt::format("{}", fmt::join(fixed, ", "));
  EXPECT_TRUE(failing.empty()) << failing.size()
                               << " failing: " << fmt::format("{}", fmt::join(failing, ", "));
}

TEST(MarkdownConformance, RangesLieInTheInputAndNestOnEveryExample) {
  md::MarkdownOptions all{
      .tables = true, .task_lists = true, .heading_attributes = true, .metadata_block = true};
  for (const Example& ex : load_examples()) {
    // Each example is parsed twice, since the extensions turn some of the same bytes into other
    // events with ranges of their own. The HTML is not compared here, because the reference output
    // knows no extensions.
    for (const md::MarkdownOptions& options : {md::MarkdownOptions{}, all}) {
      md::ParsedMarkdown parsed = md::parse_markdown(ex.markdown, options);
      std::string fault = range_fault(ex.markdown, parsed);
      EXPECT_EQ(fault, "") << "example " << ex.number;
    }
  }
}
