/*
 * Runs whole Markdown texts through the ledger parser and checks the resulting catalog or error.
 * Two helpers wrap the call: one returns the result for tests of refusals, the other reports a
 * failure and hands back the catalog. Line numbers in the expectations count the lines of the
 * literal texts, so adding a line to a text shifts them.
 */
#include "source/markdown_ledger/markdown_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::markdown_ledger {
namespace {

// The defaults describe a valid ledger source, so a test names just the part it varies.
core::Result<core::Catalog> parse(std::string_view text,
                                  manifest::SourceSpec spec = testing::spec("ledger", "markdown-ledger-v1"),
                                  const projection::ProjectionContext& context = testing::context()) {
  return parse_markdown_ledger(testing::file_snapshot(text), context, spec);
}

// A failure is recorded with the text and the error, then an empty catalog is returned. Tests must
// therefore assert the number of items before they index into them.
core::Catalog parsed(std::string_view text) {
  auto c = parse(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().display());
  return c ? std::move(*c) : core::Catalog{};
}

TEST(MarkdownLedger, RefusalsBeforeAndAfterReading) {
  // The domain is refused although the text itself would parse.
  EXPECT_EQ(parse("- [ ] a\n", testing::spec("plan", "markdown-ledger-v1")).error().text,
            "Markdown ledger requires domain ledger");
  auto dup = parse("- [ ] same\n- [x] same\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(dup.error().text, "duplicate Markdown task ID/title; add explicit unique IDs");
  // An explicit ID gives the second item another key, so equal titles no longer collide.
  EXPECT_TRUE(parse("- [ ] same\n- [x] same <!-- kiv:id=\"S-2\" -->\n"));
  // The other way round: different titles don't help when the ID is the same.
  EXPECT_EQ(parse("| id | title |\n|---|---|\n| A | x |\n| A | y |\n").error().text,
            "duplicate Markdown task ID/title; add explicit unique IDs");
  EXPECT_EQ(parse("| title |\n|---|\n|  |\n").error().text, "Markdown task title is empty");
  // The byte FF occurs in no valid UTF-8 text.
  EXPECT_TRUE(parse("- [ ] \xff\n").error().text.starts_with("source must be UTF-8: "));
}

TEST(MarkdownLedger, RecordsBecomeWorkItems) {
  core::Catalog c = parsed(
      "# Work\n\n"
      "| ID | 任务 | 状态 | tags | depends_on | acceptance | goal | owner | summary |\n"
      "|---|---|---|---|---|---|---|---|---|\n"
      "| W-1 | Build | 进行中 | a, b；c | — | x, y | G1; G2 |  | Own words |\n"
      "| a/b | Ship | someday | [\"t\"] | W-1 |  |  | ann |  |\n"
      "\n"
      "- [x] Checked item\n");
  ASSERT_EQ(c.work_items.size(), 3u);
  const core::WorkItem& w1 = c.work_items[0];
  EXPECT_EQ(w1.meta.external_key, "W-1");
  EXPECT_EQ(w1.status, core::WorkStatus::InProgress);
  EXPECT_EQ(w1.raw_status, "进行中");
  // ASCII and full-width separators may be mixed in one cell.
  EXPECT_EQ(w1.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(w1.acceptance, std::vector<std::string>{"x, y"});
  // The empty owner cell counts as no owner.
  EXPECT_FALSE(w1.owner);
  EXPECT_EQ(w1.summary, "Own words");
  EXPECT_EQ(w1.meta.source_ref.pointer, "/work_items/W-1");
  EXPECT_EQ(w1.meta.source_ref.start_line, 5u);
  EXPECT_EQ(w1.meta.source_ref.end_line, 5u);

  const core::WorkItem& w2 = c.work_items[1];
  EXPECT_EQ(w2.status, core::WorkStatus::Unknown);
  EXPECT_EQ(w2.raw_status, "someday");
  // This cell is valid JSON and was read as an array, not split as text.
  EXPECT_EQ(w2.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(w2.owner, "ann");
  // JSON Pointer writes a slash within a key as `~1`.
  EXPECT_EQ(w2.meta.source_ref.pointer, "/work_items/a~1b");
  EXPECT_EQ(w2.summary, "");  // an empty summary cell is still a summary

  const core::WorkItem& done = c.work_items[2];
  EXPECT_EQ(done.status, core::WorkStatus::Completed);
  EXPECT_EQ(done.raw_status, "[x]");
  // Without an ID the key comes from the title's hash, and there is no pointer.
  EXPECT_TRUE(done.meta.external_key.starts_with("md-"));
  EXPECT_FALSE(done.meta.source_ref.pointer);
  EXPECT_EQ(done.summary,
            "Imported from source-declared Markdown; completion evidence has not been inferred.");
  EXPECT_EQ(done.meta.source_ref.start_line, 8u);

  // W-1 supports G1 and G2; a/b depends on W-1; the edges carry their record's line.
  ASSERT_EQ(c.edges.size(), 3u);
  // The dash in the `depends_on` cell of W-1 is a placeholder and makes no edge, so its two goals
  // come first and the dependency of a/b is third.
  EXPECT_EQ(c.edges[0].to_key, "G1");
  EXPECT_EQ(c.edges[2].relation, "depends_on");
  EXPECT_EQ(c.edges[2].source_ref.start_line, 6u);
  EXPECT_EQ(c.warnings, std::vector<std::string>{
                            "/work_items/1/status: unknown raw status \"someday\"; no transition inferred"});
}

TEST(MarkdownLedger, IdsFollowKeys) {
  std::string text = "- [ ] Titled <!-- kiv:id=\"K\" -->\n- [ ] Hashed\n";
  core::Catalog first = parsed(text);
  ASSERT_EQ(first.work_items.size(), 2u);
  projection::ProjectionContext known = testing::context();
  // Feeds the ids of the first parse into the second as already known.
  for (const core::WorkItem& w : first.work_items)
    known.object_ids[{core::EntityKind::WorkItem, w.meta.external_key}] = w.meta.id;
  auto again = parse("- [ ] Retitled <!-- kiv:id=\"K\" -->\n- [ ] Rehashed\n",
                     testing::spec("ledger", "markdown-ledger-v1"), known);
  ASSERT_TRUE(again);
  // The explicit key K survives the new title and keeps its id. The other item's key is derived
  // from its title, so a new title makes it a new item.
  EXPECT_EQ(again->work_items[0].meta.id, first.work_items[0].meta.id);
  EXPECT_NE(again->work_items[1].meta.id, first.work_items[1].meta.id);
}

TEST(MarkdownLedger, DiagnosticsCarryTheRecordLine) {
  auto bad = parse("intro\n\n- [ ] ok\n- [ ] bad <!-- kiv:score=\"3\" -->\n");
  ASSERT_FALSE(bad);
  const core::SourceDiagnostic* d = bad.error().details<core::SourceDiagnostic>();
  ASSERT_NE(d, nullptr) << bad.error().display();
  EXPECT_EQ(d->rule, "ledger.integer");
  EXPECT_EQ(d->location.pointer, "/work_items/1/score");
  EXPECT_EQ(d->location.line, 4u);
}

TEST(MarkdownLedger, SplitListText) {
  EXPECT_EQ(split_list_text("a, b；c"), (std::vector<std::string>{"a", "b", "c"}));
  // Placeholders and blank pieces leave nothing behind.
  EXPECT_EQ(split_list_text(" - ，—; "), std::vector<std::string>{});
  EXPECT_EQ(split_list_text("x;y,z，w"), (std::vector<std::string>{"x", "y", "z", "w"}));
}

}  // namespace
}  // namespace kiv::source::markdown_ledger
