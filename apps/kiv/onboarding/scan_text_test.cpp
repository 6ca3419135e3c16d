/*
 * Compares the rendered text of hand-built summaries with exact expected strings, so wording, line
 * order and indentation are all pinned. One summary has only counters; the other has sources,
 * warnings and issues arranged so that sorting, merging and the choice of location line each show
 * in the result.
 */
#include "kiv/onboarding/scan_text.hpp"

#include <gtest/gtest.h>

namespace kiv::cli::onboarding {
namespace {

using core::Json;
using core::records::ProjectionIssue;
using core::records::ProjectionSourceEntry;
using core::records::ProjectionSummary;

TEST(ScanText, AScanWithNothingPrintsTheTwoSummaryLines) {
  // `ok` and `projection_complete` are left at their defaults, which the expected text shows to be
  // true. The five numbers all differ, so two swapped counters would fail.
  ProjectionSummary scan{.project_revision = 4, .indexed = 1, .unchanged = 2, .retired = 3, .pending = 5};
  EXPECT_EQ(render_source_text(scan),
            "Operation ok: true; projection complete: true\n"
            "Indexed: 1; unchanged: 2; pending: 5; retired: 3; project revision: 4\n");
}

TEST(ScanText, SourcesWarningsOnceAndIssuesWithTheirPlaces) {
  ProjectionSummary scan{.ok = false, .projection_complete = false};
  // `b.md` stands before `a.md` on purpose: source lines keep this order, while the warnings are
  // sorted and put `a.md` first. The doubled warning must be printed once.
  scan.sources = {
      ProjectionSourceEntry{.locator = "file:///p/b.md",
                            .action = "indexed",
                            .freshness = core::SourceFreshness::Fresh,
                            .warnings = {"heading skipped", "heading skipped"}},
      ProjectionSourceEntry{.locator = "file:///p/a.md",
                            .action = "unavailable",
                            .freshness = core::SourceFreshness::Unavailable,
                            .warnings = {"z"}},
  };
  // The first issue has no details, so its place comes from `locator`; the second carries a
  // location in its details, which replaces that line.
  scan.issues = {
      ProjectionIssue{.mapping = "plan|a.md",
                      .locator = "file:///p/a.md",
                      .code = "SourceUnavailable",
                      .message = "source unavailable: gone"},
      ProjectionIssue{
          .mapping = "plan|c.md",
          .locator = "file:///p/c.md",
          .code = "InvalidSource",
          .message = "bad",
          .details =
              Json{{"location", {{"locator", "file:///p/c.md"}, {"line", 3}, {"column", 1}}}, {"rule", "r"}}},
  };
  const std::string text = render_source_text(scan);
  const std::string head =
      "Operation ok: false; projection complete: false\n"
      "Indexed: 0; unchanged: 0; pending: 0; retired: 0; project revision: 0\n"
      "indexed fresh file:///p/b.md\n"
      "unavailable unavailable file:///p/a.md\n"
      "warning: file:///p/a.md: z\n"
      "warning: file:///p/b.md: heading skipped\n"
      "SourceUnavailable: plan|a.md: source unavailable: gone\n"
      "  Source: file:///p/a.md\n"
      "InvalidSource: plan|c.md: bad\n";
  // This has to be an assertion that stops the test: `substr(head.size())` below throws if the
  // text is shorter than the head.
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The located issue names its place once, with line and column, from its details.
  EXPECT_EQ(text.substr(head.size()), "  Source: file:///p/c.md:3:1\n  Rule: r\n");
}

}  // namespace
}  // namespace kiv::cli::onboarding
