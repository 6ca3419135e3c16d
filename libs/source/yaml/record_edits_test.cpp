#include "source/yaml/record_edits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kiv::source::yaml {
namespace {

using core::Json;

TEST(ApplyYamlEdits, ByteExactResults) {
  struct Case {
    std::string_view text;
    std::string_view pointer;
    std::string_view edits;   // a JSON object
    std::string_view result;  // the new text, or the error's display text
  };
  const Case cases[] = {
      // An existing and a new field: only the value changes, and the new field follows the
      // record's last line at the record's column.
      {"work_items:\n  - id: a\n    title: Old # keep\n  - id: b\n", "/work_items/0",
       R"({"title":"New","zeta":[1,"x"]})",
       "work_items:\n  - id: a\n    title: New # keep\n    \"zeta\": [1,\"x\"]\n  - id: b\n"},
      {"a: 1\r\nb: x\r\n", "", R"({"b":"y","c":true})", "a: 1\r\nb: y\r\n\"c\": true\r\n"},
      {"a: 1", "", R"({"b":2,"a":null})", "a: null\n\"b\": 2\n"},
      {"a: 1\n", "", "{}", "a: 1\n"},
      // A value written where the text ends stays in front of the lines added after it.
      {"a:", "", R"({"a":1,"b":2})", "a: 1\n\"b\": 2\n"},
      {"a:\nb: 1\n", "", R"({"a":"x"})", "a: x\nb: 1\n"},
      // A byte order mark takes no column: the added key has no indentation.
      {"\xef\xbb\xbf"
       "a: 1\n",
       "", R"({"b":2})",
       "\xef\xbb\xbf"
       "a: 1\n\"b\": 2\n"},
      {"r: {}\n", "/r", R"({"a":1,"b":"x"})", "r: {\"a\": 1, \"b\": \"x\"}\n"},
      {"r: {z: 0}", "/r", R"({"a":1})", "r: {z: 0, \"a\": 1}"},
      {"r: {z: 0, # c\n}", "/r", R"({"a":1})", "r: {z: 0, # c\n\"a\": 1}"},
      {"r:\n  tags:\n    - a\n    - b\nz: 1\n", "/r", R"({"tags":["c"]})", "r:\n  tags: [\"c\"]\nz: 1\n"},
      {"r:\n  tags: [a, b] # c\n", "/r", R"({"tags":[1]})",
       "mutation unsupported: collection replacement would lose comments; edit individual fields"},
      {"r: {tags: ['#x']}\n", "/r", R"({"tags":[]})",
       "mutation unsupported: collection replacement would lose comments; edit individual fields"},
      {"r:\n  s: a#b\n    c\n", "/r", R"({"s":"x"})",
       "mutation unsupported: ambiguous multiline plain scalar boundaries require manual editing"},
      {"r:\n  s: one\n    two\nz: 1\n", "/r", R"({"s":"x"})", "r:\n  s: x\nz: 1\n"},
      // Text forms.
      {"r:\n  s: done\n", "/r", R"({"s":"true"})", "r:\n  s: \"true\"\n"},
      {"s: 'it'\n", "", R"({"s":"it's"})", "s: 'it''s'\n"},
      {"s: \"x\"\n", "", "{\"s\":\"a\u2028\"}", "s: \"a\\u2028\"\n"},
      {"s: |\n  x\nn: 1\n", "", R"({"s":"y"})", "s: |-\n  y\nn: 1\n"},
      {"s: |\n  x\nn: 1\n", "", R"({"s":"y\n"})", "s: |\n  y\nn: 1\n"},
      {"s: |\n  x\nn: 1\n", "", R"({"s":"y\n\n"})", "s: |+\n  y\n\nn: 1\n"},
      // A replaced span that ended with a line break keeps one, so the next key keeps its line.
      {"summary: |\n  text\nnext: 1\n", "", R"({"summary":3})", "summary: 3\nnext: 1\n"},
      {"summary: |\r\n  text\r\nnext: 1\r\n", "", R"({"summary":3,"z":0})",
       "summary: 3\r\nnext: 1\r\n\"z\": 0\r\n"},
      {"r:\n  c:\n    - |\n      x\nz: 1\n", "/r", R"({"c":[1]})", "r:\n  c: [1]\nz: 1\n"},
      // A line added after a block scalar that ends the text without a break would give it one.
      {"r:\n  c:\n    - |\n      x", "/r", R"({"d":1})",
       "mutation unsupported: a block scalar that ends the text without a line break requires manual "
       "editing"},
      {"r:\n  c: |-\n    x", "/r", R"({"d":1})", "r:\n  c: |-\n    x\n  \"d\": 1\n"},
      {"r:\n  c: |-\n    x", "/r", R"({"c":"y\n\n","d":1})", "r:\n  c: |+\n    y\n\n  \"d\": 1\n"},
      {"s: 'q'# note\n", "", R"({"s":5})", "s: 5 # note\n"},
      {"s:\n|\n x\nt: 1\n", "", R"({"s":false})", "s: false\nt: 1\n"},
      // Pointers.
      {"a: 1\n", "x", "{}", "mutation unsupported: expected JSON pointer"},
      {"l:\n- {a: 1}\n- {a: 2}\n", "/l/+0", R"({"a":5})", "l:\n- {a: 5}\n- {a: 2}\n"},
      {"l:\n- {a: 1}\n- {a: 2}\n", "/l/00", R"({"a":5})", "l:\n- {a: 5}\n- {a: 2}\n"},
      {"l:\n- {a: 1}\n- {a: 2}\n", "/l/01", R"({"a":5})", "l:\n- {a: 1}\n- {a: 5}\n"},
      {"l:\n- {a: 1}\n", "/l/-1", "{}", "source fingerprint conflict: exact YAML record pointer is missing"},
      {"l:\n- {a: 1}\n", "/l/1", "{}", "source fingerprint conflict: exact YAML record pointer is missing"},
      {"l:\n- {a: 1}\n", "/l/+", "{}", "source fingerprint conflict: exact YAML record pointer is missing"},
      {"l:\n- {a: 1}\n", "/l/18446744073709551616", "{}",
       "source fingerprint conflict: exact YAML record pointer is missing"},
      {"l:\n- {a: 1}\n", "/l/0/a/b", "{}",
       "source fingerprint conflict: exact YAML record pointer is missing"},
      {"a/b: {x: 1}\na~1: {x: 1}\n", "/a~1b", R"({"x":2})", "a/b: {x: 2}\na~1: {x: 1}\n"},
      {"a/b: {x: 1}\na~1: {x: 1}\n", "/a~01", R"({"x":2})", "a/b: {x: 1}\na~1: {x: 2}\n"},
      {"l: [1]\n", "/l", "{}", "mutation unsupported: the exact YAML record must be a mapping"},
      {"a: &x 1\n", "", "{}", "mutation unsupported: anchored or tagged YAML requires manual editing"},
  };
  for (const auto& c : cases) {
    FieldEdits edits;
    const Json object = Json::parse(c.edits);
    for (const auto& [k, v] : object.items()) edits[k] = v;
    auto r = apply_yaml_edits(c.text, c.pointer, edits);
    EXPECT_EQ(r ? *r : r.error().display(), c.result) << c.text << " " << c.pointer << " " << c.edits;
  }
}

// An empty view's data may be null, on which libyaml's assertion aborts the process; the edit
// runs in a child that must exit normally, so that a regression fails this test alone.
bool edits_empty_view_as_empty_text() {
  const FieldEdits edits = {{"a", Json(1)}};
  auto from_view = apply_yaml_edits(std::string_view(), "", edits);
  auto from_empty = apply_yaml_edits("", "", edits);
  return !from_view && !from_empty && from_view.error().display() == from_empty.error().display() &&
         !locate_record_pointer(std::string_view(), "");
}

TEST(ApplyYamlEdits, EmptyViewIsTheEmptyText) {
  EXPECT_EXIT(std::_Exit(edits_empty_view_as_empty_text() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(LocateRecordPointer, LinesAndCharacterColumnsOrNothing) {
  std::string_view ledger = "work_items:\n  - id: a\n  - id: \xc3\xa9\n    t: {x: 1}\n";
  struct Case {
    std::string_view pointer;
    std::optional<RecordLocation> at;
  };
  const Case cases[] = {
      {"", RecordLocation{1, 1}},
      {"/work_items", RecordLocation{1, 12}},  // a block collection starts after its key's colon
      {"/work_items/1", RecordLocation{3, 5}},
      {"/work_items/1/id", RecordLocation{3, 9}},
      {"/work_items/1/t", RecordLocation{4, 8}},
      {"/work_items/2", std::nullopt},
      {"/nope", std::nullopt},
      {"work_items", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_record_pointer(ledger, c.pointer), c.at) << c.pointer;
  EXPECT_EQ(locate_record_pointer("\xc3\xa9\xc3\xa9: {a: 1}\n", "/\xc3\xa9\xc3\xa9"), (RecordLocation{1, 5}));
  EXPECT_EQ(locate_record_pointer("a: 1\n---\na: 2\n", ""), std::nullopt);
}

TEST(EntryPointer, EscapesTildeBeforeSlash) {
  EXPECT_EQ(entry_pointer("work_items", "a/b~1"), "/work_items/a~1b~01");
  EXPECT_EQ(entry_pointer("m~/", ""), "/m~0~1/");
}

}  // namespace
}  // namespace kiv::source::yaml
