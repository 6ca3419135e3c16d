/*
 * Checks field edits on small YAML and Markdown ledgers held in string literals. The first two
 * tests compare the whole resulting text, or the error text, so a stray byte anywhere fails them.
 * The last one measures the span of bytes that an edit changed and requires it to lie within the
 * target record. Work items are built with just an external key and a pointer, the two record
 * members the edited code looks at.
 */
#include "source/ledger_batch/record_fields.hpp"

#include <gtest/gtest.h>

#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::ledger_batch {
namespace {

using core::Json;

core::WorkItem item(std::string key, std::optional<std::string> pointer) {
  core::WorkItem w;
  w.meta.external_key = std::move(key);
  w.meta.source_ref.pointer = std::move(pointer);
  return w;
}

// Folding success and failure into one string lets a single table hold both kinds of expected
// result.
std::string outcome(const core::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().text;
}

TEST(ApplyRecordFields, YamlInSourceNamesAndSpellings) {
  auto spec = testing::spec("ledger", "yaml-ledger-v1",
                            Json::parse(R"({"field_map":{"title":"name"},"status_map":{"todo":"ready"}})"));
  const std::string text = "work_items:\n  - id: a\n    name: Old\n    status: todo\n    score: 1\n";
  auto snapshot = testing::file_snapshot(text);
  auto a = item("a", "/work_items/0");
  struct Case {
    RecordFieldValues fields;
    std::string_view result;
  };
  // The first case asks for values the record already holds and gets the same text back. Score 1
  // against 1.0 is a change, since the two do not compare equal. "blocked" has no entry in the
  // status map and is written as given.
  const Case cases[] = {
      {{{"title", "Old"}, {"status", "ready"}}, text},
      {{{"title", "New"}}, "work_items:\n  - id: a\n    name: New\n    status: todo\n    score: 1\n"},
      {{{"score", 1.0}}, "work_items:\n  - id: a\n    name: Old\n    status: todo\n    score: 1.0\n"},
      {{{"status", "Ready"}}, "error: work action requires a canonical status"},
      {{{"status", 3}}, "error: work status must be a string"},
      {{{"status", "blocked"}}, "work_items:\n  - id: a\n    name: Old\n    status: blocked\n    score: 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(apply_record_fields(snapshot, spec, a, c.fields)), c.result);

  EXPECT_EQ(outcome(apply_record_fields(snapshot, spec, item("a", std::nullopt), {{"title", "x"}})),
            "error: exact record pointer required");
  EXPECT_EQ(outcome(apply_record_fields(snapshot, spec, item("a", "/work_items/1"), {{"title", "x"}})),
            "error: missing ledger record");
  // This pointer resolves, but to the string "Old", which cannot take fields.
  EXPECT_EQ(outcome(apply_record_fields(snapshot, spec, item("a", "/work_items/0/name"), {{"title", "x"}})),
            "error: record mapping required");
}

TEST(ApplyRecordFields, MarkdownDelegatesToTheTaskEditor) {
  auto spec = testing::spec("ledger", "markdown-ledger-v1");
  auto snapshot = testing::file_snapshot("- [ ] t <!-- kiv:id=\"K\" -->\n- [ ] u\n");
  EXPECT_EQ(outcome(apply_record_fields(snapshot, spec, item("K", std::nullopt), {{"owner", "me"}})),
            "- [ ] t <!-- kiv:id=\"K\" --> <!-- kiv:owner=\"me\" -->\n- [ ] u\n");
  // The second task carries no ID comment, so its title "u" does not work as a key.
  auto value = read_record_value(snapshot, spec, item("u", std::nullopt));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text, "batch writes require explicit Markdown IDs");
}

// Over ledgers of several layouts, an edit of one record changes bytes only between that record's
// first byte and the start of the next record.
TEST(ApplyRecordFields, EditsStayInsideTheRecord) {
  auto spec = testing::spec("ledger", "yaml-ledger-v1");
  struct Case {
    std::string_view text;
    std::string_view record_start;  // text that begins the target record
    std::string_view next;          // text that begins what follows it
  };
  const Case cases[] = {
      {"# c\nwork_items:\n  - id: a # one\n    title: A\n    summary: |\n      x\n\n  - id: b\n    title: "
       "B\n",
       "id: a", "  - id: b"},
      {"work_items:\r\n  - {id: a, title: A}\r\n  - id: b\r\n    title: B\r\n", "{id: a", "  - id: b"},
      {"work_items:\n  a:\n    title: 'A'\n    tags: [x, y]\n  b:\n    title: B\n", "title: 'A'", "  b:"},
  };
  for (const auto& c : cases) {
    auto snapshot = testing::file_snapshot(c.text);
    bool keyed = c.text.find("  a:") != std::string_view::npos;
    auto target = item("a", keyed ? "/work_items/a" : "/work_items/0");
    // The summary is replaced in the first ledger, where it is a block scalar, and added in the
    // other two, which have none.
    auto edited = apply_record_fields(snapshot, spec, target, {{"title", "New"}, {"summary", "S"}});
    ASSERT_TRUE(edited) << c.text << edited.error().display();
    std::string_view before = c.text;
    std::string_view after = *edited;
    size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    size_t suffix = 0;
    // Subtracting the prefix keeps the two spans from overlapping. From "abc" to "abbc" the prefix
    // is 2, so the suffix may be 1 at most; unbounded it would reach 2 and count the "b" twice.
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
      ++suffix;
    EXPECT_GE(prefix, before.find(c.record_start)) << c.text;
    // The old size less the suffix is the offset just past the last changed byte, which may not go
    // beyond the start of what follows the record.
    EXPECT_LE(before.size() - suffix, before.find(c.next)) << c.text;
  }
}

}  // namespace
}  // namespace kiv::source::ledger_batch
