#include "source/yaml/record_insertion.hpp"

#include <gtest/gtest.h>

namespace kiv::source::yaml {
namespace {

using core::Json;

TEST(InsertLedgerRecord, EachLayoutByteExact) {
  const RecordFields fields = {{"id", "k"}, {"title", "T"}, {"tags", Json::parse(R"(["a"])")}};
  struct Case {
    std::string_view text;
    std::string_view result;  // the new text, or the error's text
  };
  const Case cases[] = {
      {"work_items: []\n", "work_items: [{\"id\":\"k\",\"tags\":[\"a\"],\"title\":\"T\"}]\n"},
      {"work_items: [{id: a}]\n", "work_items: [{id: a}, {\"id\":\"k\",\"tags\":[\"a\"],\"title\":\"T\"}]\n"},
      {"work_items:\n  - id: a\n# tail\n",
       "work_items:\n  - id: a\n  - \"id\": \"k\"\n    \"title\": \"T\"\n    \"tags\": [\"a\"]\n# tail\n"},
      {"work_items:\r\n- id: a",
       "work_items:\r\n- id: a\r\n- \"id\": \"k\"\r\n  \"title\": \"T\"\r\n  \"tags\": [\"a\"]\r\n"},
      {"work_items:\n  a:\n    title: x\nother: 1\n",
       "work_items:\n  a:\n    title: x\n  \"k\":\n    \"id\": \"k\"\n    \"title\": \"T\"\n    \"tags\": "
       "[\"a\"]\nother: 1\n"},
      {"work_items: {}\n", "work_items: {\"k\": {\"id\":\"k\",\"tags\":[\"a\"],\"title\":\"T\"}}\n"},
      {"work_items: {a: 1}\n",
       "work_items: {a: 1, \"k\": {\"id\":\"k\",\"tags\":[\"a\"],\"title\":\"T\"}}\n"},
      {"work_items:\n  - summary: |+\n      text\n\n",
       "work_items:\n  - summary: |+\n      text\n\n"
       "  - \"id\": \"k\"\n    \"title\": \"T\"\n    \"tags\": [\"a\"]\n"},
      {"- a\n", "work creation needs a mapping document"},
      {"goals: []\n", "register a YAML ledger with an explicit work_items list or map"},
      {"work_items:\n", "work_items must be an explicit list or keyed map"},
      {"work_items:\n  -\n    id: a\n", "could not locate the ledger list indentation"},
      {"work_items:\n  -\n    id: x-y\n", "unsupported compact ledger nesting"},
  };
  for (const auto& c : cases) {
    auto result = insert_ledger_record(c.text, "k", fields);
    std::string got = result ? *result : result.error().text;
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace kiv::source::yaml
