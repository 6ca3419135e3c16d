/*
 * Feeds short ledger texts through the parser and checks the fields, lines, byte spans and errors
 * that come out. The helpers `read` and `failure` wrap the same parse call, one expecting records
 * and the other an error, so a test states only its text and result. Keys, statuses and lookups
 * are also checked on hand-built records and plain strings. The writer tests compare exact output,
 * and one passes a written value back through the parser to show that both sides agree.
 */
#include "source/markdown_records/markdown_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::source::markdown_records {
namespace {

using core::Json;

// Adds no column or status names, so tests using it exercise only the built-in ones.
const mapping::LedgerMapping kNoMapping{};

// The expectation is non-fatal: a failed parse is reported and an empty vector returned, so a test
// that indexes the result first stops on its size with ASSERT_EQ.
std::vector<MarkdownRecord> read(std::string_view text, const mapping::LedgerMapping& m = kNoMapping) {
  auto r = parse_markdown_records(text, m);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(*r) : std::vector<MarkdownRecord>{};
}

// An unexpected success returns a default Error, so the caller's comparisons still run and report.
core::Error failure(std::string_view text, const mapping::LedgerMapping& m = kNoMapping) {
  auto r = parse_markdown_records(text, m);
  EXPECT_FALSE(r) << text;
  return r ? core::Error{} : r.error();
}

TEST(MarkdownRecords, TablesNeedATitleColumn) {
  EXPECT_EQ(failure("| Task | State |\n|---|---|\n| a | b |\n").text,
            "no supported task table or checklist in Markdown ledger");
  mapping::LedgerMapping m;
  // The mapping goes from field name to column header, and the lower-case `task` matches the
  // header `Task`. `State` is not mapped and keeps its spelling as a field name.
  m.field_map["title"] = "task";
  auto rows = read("| Task | State |\n|---|---|\n| a | b |\n| c | d |\n", m);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].fields, (Json{{"title", "a"}, {"State", "b"}}));
  EXPECT_EQ(rows[1].line, 4u);
  EXPECT_EQ(rows[0].columns, (std::vector<std::string>{"title", "State"}));

  auto zh =
      read("| 编号 | 任务 | 状态 | goals | Goals |\n|---|---|---|---|---|\n| W-1 | 写 | 进行中 | G | H |\n");
  ASSERT_EQ(zh.size(), 1u);
  // `goals` becomes `goal` while `Goals` stays as written, so the two columns do not collide.
  EXPECT_EQ(zh[0].fields,
            (Json{{"id", "W-1"}, {"title", "写"}, {"status", "进行中"}, {"goal", "G"}, {"Goals", "H"}}));

  // A duplicated column fails the whole reading, even in a table without a title column.
  for (std::string_view head : {"| ID | id |", "|  |  |"}) {
    // The checklist item below the table is valid by itself, so an error here shows that the bad
    // table is not simply skipped.
    std::string text = std::string(head) + "\n|---|---|\n| a | b |\n\n- [ ] task\n";
    auto e = failure(text);
    EXPECT_EQ(e.kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(e.text, "duplicate Markdown ledger columns");
  }
  // Unlike `ID` and `id`, these two headers stay distinct and do not count as duplicates.
  EXPECT_EQ(read("| Title | title |\n|---|---|\n| a | b |\n").size(), 1u);

  auto typed = read(
      "| title | tags | required | priority |\n|---|---|---|---|\n| t | [\"a\",\"b\"] | true | 1 |\n"
      "| u | a, b | x | 2 |\n");
  ASSERT_EQ(typed.size(), 2u);
  // Cell typing depends on the field: a JSON array in `tags` and `true` in `required` are
  // converted, while `1` in `priority` stays a string. A `tags` cell that is not JSON, such as `a,
  // b`, is kept as text.
  EXPECT_EQ(typed[0].fields["tags"], Json::array({"a", "b"}));
  EXPECT_EQ(typed[0].fields["required"], Json(true));
  EXPECT_EQ(typed[0].fields["priority"], Json("1"));
  EXPECT_EQ(typed[1].fields["tags"], Json("a, b"));
}

TEST(MarkdownRecords, ChecklistItems) {
  auto items = read("- [X] abc\n- [ ] Ship `api` <!-- kiv:id=\"K-1\" -->\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].fields["status"], "[x]");
  EXPECT_FALSE(items[0].columns);
  // An item without an id gets a key made of `md-` and a hex digest. The exact value is pinned
  // because a changed derivation would give existing items new keys.
  EXPECT_EQ(*markdown_record_key(items[0]),
            "md-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(items[1].fields["title"], "Ship api");
  EXPECT_EQ(*markdown_record_key(items[1]), "K-1");
  ASSERT_EQ(items[1].metadata.size(), 1u);
  std::string_view text = "- [X] abc\n- [ ] Ship `api` <!-- kiv:id=\"K-1\" -->\n";
  // The span includes the quotes of the JSON string but not the blank before `-->`. Its offsets
  // count from the start of the document, not of the item's line.
  EXPECT_EQ(text.substr(items[1].metadata[0].start, items[1].metadata[0].end - items[1].metadata[0].start),
            "\"K-1\"");

  // A marker inside a code span is text, not metadata.
  auto code = read("- [ ] a `<!-- kiv:id=\"x\" -->`\n");
  ASSERT_EQ(code.size(), 1u);
  EXPECT_FALSE(code[0].fields.contains("id"));
  EXPECT_EQ(code[0].fields["title"], "a <!-- kiv:id=\"x\" -->");

  // A checklist comes out before a table below it, although tables are read first.
  auto mixed = read("- [ ] first\n\n| title |\n|---|\n| row |\n");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].fields["title"], "first");

  // The title is the marker's paragraph; a plain sub-list is not part of it, and does not end the item.
  auto nested = read("- [ ] parent\n  - child\n  <!-- x -->\n- [ ] next\n");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0].fields["title"], "parent");
  // The outer item has no checkbox, so this is not a nested task list and the inner task is the
  // one record.
  EXPECT_EQ(read("- plain\n  - [ ] inside\n").size(), 1u);
  auto n = failure("- [ ] outer\n  - [ ] inner\n");
  EXPECT_EQ(n.kind, core::ErrorKind::Unsupported);
  EXPECT_EQ(n.text, "nested Markdown task lists require an explicit mapping");
}

TEST(MarkdownRecords, MetadataComments) {
  auto checked = read("- [x] a <!-- kiv:status=\"completed\" -->\n");
  ASSERT_EQ(checked.size(), 1u);
  // A ticked box agrees with `completed`, and the explicit value then replaces the `[x]` taken
  // from the box.
  EXPECT_EQ(checked[0].fields["status"], "completed");
  EXPECT_EQ(read("- [ ] a <!-- kiv:2nd_pass=[1, 2] -->\n")[0].fields["2nd_pass"], Json::array({1, 2}));

  struct Case {
    std::string text;
    core::ErrorKind kind;
    std::string message;
  };
  // Repeating a field is refused even when both values are equal, and a comment must close on the
  // line where it opens. The last value is well-formed JSON, so it is refused for its 200 nested
  // arrays, not for its syntax.
  const Case cases[] = {
      {"- [ ] a <!-- kiv:status=\"completed\" -->\n", core::ErrorKind::SourceConflict,
       "checkbox and explicit status disagree"},
      {"| title | status |\n|---|---|\n| a <!-- kiv:status=\"completed\" --> | x |\n",
       core::ErrorKind::SourceConflict, "table/title and metadata declare the same field"},
      {"- [ ] a <!-- kiv:tags=[] --> <!-- kiv:tags=[] -->\n", core::ErrorKind::SourceConflict,
       "duplicate Markdown work metadata"},
      {"- [ ] a <!-- kiv:next-action=1 -->\n", core::ErrorKind::InvalidInput,
       "invalid Markdown work metadata field"},
      {"- [ ] a <!-- kiv:x=word -->\n", core::ErrorKind::InvalidInput, "invalid Markdown work metadata JSON"},
      {"- [ ] a <!-- kiv:x -->\n", core::ErrorKind::InvalidInput,
       "Markdown work metadata requires field=JSON"},
      {"- [ ] a <!-- kiv:x=1\n  -->\n", core::ErrorKind::InvalidInput, "unclosed Markdown work metadata"},
      {"- [ ] a <!-- kiv:x=" + std::string(200, '[') + std::string(200, ']') + " -->\n",
       core::ErrorKind::InvalidInput, "invalid Markdown work metadata JSON"},
  };
  for (const Case& c : cases) {
    core::Error e = failure(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text, c.message) << c.text;
  }
}

TEST(MarkdownRecords, KeysStatusesAndLines) {
  MarkdownRecord r;
  r.fields = Json{{"title", "  "}, {"id", "X"}};
  // The title is checked even when an explicit id is present, so a blank title still fails.
  EXPECT_EQ(markdown_record_key(r).error().text, "Markdown task title is empty");
  r.fields = Json{{"title", "t"}, {"id", " X "}};
  // An explicit id is returned byte for byte, blanks included.
  EXPECT_EQ(*markdown_record_key(r), " X ");

  // Status text is matched without its outer blanks and without regard to case; an unrecognised
  // word gives Unknown rather than an error.
  EXPECT_EQ(interpret_markdown_status(" 进行中 ", kNoMapping), core::WorkStatus::InProgress);
  EXPECT_EQ(interpret_markdown_status("[X]", kNoMapping), core::WorkStatus::Completed);
  EXPECT_EQ(interpret_markdown_status("READY", kNoMapping), core::WorkStatus::Ready);
  EXPECT_EQ(interpret_markdown_status("someday", kNoMapping), core::WorkStatus::Unknown);
  mapping::LedgerMapping m;
  m.status_map["done"] = "completed";
  EXPECT_EQ(interpret_markdown_status("Done", m), core::WorkStatus::Completed);

  // Offset 4 is the `d`. Its line starts at 3 and ends at the line feed at 6, so the carriage
  // return at 5 lies inside the span.
  EXPECT_EQ(line_span_at("ab\ncd\r\nef", 4), (LineSpan{2, 3, 6}));
  // An offset equal to the text's length is accepted and belongs to the last line.
  EXPECT_EQ(line_span_at("ab\ncd", 5), (LineSpan{2, 3, 5}));
  EXPECT_EQ(line_span_at("ab", 0), (LineSpan{1, 0, 2}));
}

TEST(MarkdownRecordWriters, TextForms) {
  EXPECT_EQ(*visible_markdown_text("a|b"), "a\\|b");
  EXPECT_EQ(*visible_markdown_text(5), "5");
  EXPECT_EQ(*visible_markdown_text("*x* [y]"), "\\*x\\* \\[y\\]");
  EXPECT_EQ(visible_markdown_text("a\nb").error().text,
            "visible Markdown cells/titles require a single line");
  // Escaping `-` and `>` keeps a value from closing its comment early, and escaping `|` keeps it
  // from splitting a table cell.
  EXPECT_EQ(*metadata_value_text("a->b|<c>"), "\"a\\u002d\\u003eb\\u007c\\u003cc\\u003e\"");
  // Keys are escaped like string values, but the minus signs of a number stay, since JSON allows
  // such escapes only inside strings.
  EXPECT_EQ(*metadata_value_text(Json{{"k-", -1.5e-7}}), "{\"k\\u002d\":-1.5e-7}");
  // What the writer produces reads back as the same value inside a comment.
  Json value = Json{{"note", "x --> y"}, {"n", -3}};
  std::string text = "- [ ] t <!-- kiv:meta=" + *metadata_value_text(value) + " -->\n";
  auto back = parse_markdown_records(text, kNoMapping);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].fields["meta"], value);
  // `~` becomes `~0` and `/` becomes `~1`. Replacing `/` first and `~` afterwards would escape the
  // new `~1` again, giving `~01`.
  EXPECT_EQ(work_item_pointer("a/b~c"), "/work_items/a~1b~0c");
}

TEST(MarkdownRecordWriters, TableRowCells) {
  std::string text = "| a | b \\| c |\n";
  // The end offset leaves out the line feed.
  auto cells = table_row_cell_spans(text, 0, text.size() - 1);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 2u);
  EXPECT_EQ(text.substr((*cells)[0].start, (*cells)[0].end - (*cells)[0].start), " a ");
  EXPECT_EQ(text.substr((*cells)[1].start, (*cells)[1].end - (*cells)[1].start), " b \\| c ");
  // The two backslashes are an escaped backslash, so the pipe at 3 does separate cells: the first
  // covers bytes 1 to 3, the second 4 to 5.
  EXPECT_EQ(*table_row_cell_spans("|\\\\|x|", 0, 6), (std::vector<CellSpan>{{1, 3}, {4, 5}}));
  std::string indented = "  " + text;
  EXPECT_EQ(table_row_cell_spans(indented, 0, indented.size() - 1).error().text,
            "nested table writes require manual editing");
  EXPECT_EQ(table_row_cell_spans("a | b", 0, 5).error().text,
            "table writes require explicit outer pipes and a single unindented row");
}

TEST(MarkdownRecordLookups, ByExplicitId) {
  std::vector<MarkdownRecord> records(3);
  records[0].fields = Json{{"title", "a"}, {"id", "K"}};
  records[1].fields = Json{{"title", "b"}, {"id", 5}};
  records[2].fields = Json{{"title", "c"}, {"id", "K"}};
  // The result points into the vector passed in, so it lasts only as long as that element stays in
  // place.
  EXPECT_EQ(find_first_markdown_record(records, "K"), &records[0]);
  // The numeric id 5 does not match the key `5`; only a string id can.
  EXPECT_EQ(find_first_markdown_record(records, "5"), nullptr);
  EXPECT_EQ(markdown_records_with_id(records, "K").size(), 2u);
}

}  // namespace
}  // namespace kiv::source::markdown_records
