/*
 * Checks the two written forms of an intake draft, the file text in declared order and the value
 * with sorted keys, and the strict reader that takes the text back. The tests share one sample
 * draft. Their expected substrings and edits are cut from that sample's exact text, so a change to
 * the sample or to the indentation must be carried into them.
 */
#include "runtime/onboarding/intake_draft.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"

namespace kiv::runtime::onboarding {
namespace {

// The second file has no digest, which brings the null form into the text. The Git members and the
// generated files are given out of key order, so a sorted result cannot come from the input order.
IntakeDraft sample() {
  IntakeDraft draft;
  draft.project_root = "/p";
  draft.inventory_fingerprint = std::string(64, 'a');
  draft.inventory = {{.path = "a.md", .bytes = 3, .sha256 = std::string(64, 'b')},
                     {.path = "b.txt", .bytes = 1}};
  draft.git = core::Json{{"tracked_changes", nullptr}, {"head", "abc"}};
  draft.authority_mapping.project.name = "p";
  draft.authority_mapping.sources.push_back({.domain = "goal",
                                             .role = "primary",
                                             .path = ".kiv/intake/GOALS.md",
                                             .adapter = "markdown-heading-v1"});
  draft.generated_files = {{".kiv/intake/work-ledger.yaml", "work_items: []\n"},
                           {".kiv/intake/GOALS.md", "# G\n"}};
  draft.gaps = {"gap"};
  draft.observations = {"seen"};
  return draft;
}

TEST(IntakeDraft, FileFormKeepsDeclaredOrderWithoutAFinalLineFeedAndReadsBack) {
  const std::string text = draft_file_text(sample());
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"project_root\": \"/p\",\n")) << text;
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(text.find("\"path\": \"b.txt\",\n      \"bytes\": 1,\n      \"sha256\": null"), std::string::npos)
      << text;
  EXPECT_LT(text.find("\"head\""), text.find("\"tracked_changes\""));
  EXPECT_LT(text.find(".kiv/intake/GOALS.md\": \"#"), text.find(".kiv/intake/work-ledger.yaml\": \"work"));
  auto back = core::codec::read_text<IntakeDraft>(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, sample());
}

TEST(IntakeDraft, ValueFormSortsEveryObjectsKeys) {
  const core::Json value = core::codec::to_json(sample());
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ambiguous_domains", "authority_mapping", "gaps",
                                            "generated_files", "git", "inventory", "inventory_fingerprint",
                                            "observations", "project_root", "schema_version"}));
  EXPECT_EQ(value["inventory"][1], (core::Json{{"bytes", 1}, {"path", "b.txt"}, {"sha256", nullptr}}));
}

TEST(IntakeDraft, TheReaderIsStrict) {
  const std::string good = draft_file_text(sample());
  // Edits the first occurrence. The expectation names a pattern that the sample no longer holds,
  // since replace at npos would throw without saying which one.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // A member with a default in the struct, such as bytes, must still be present; the optional
  // digest may be left out and then reads as absent.
  const Case cases[] = {
      {"missing observations", edited(",\n  \"observations\": [\n    \"seen\"\n  ]", ""), false},
      {"extra member", edited("\"gaps\"", "\"note\": 1,\n  \"gaps\""), false},
      {"repeated member", edited("\"gaps\"", "\"gaps\": [],\n  \"gaps\""), false},
      {"wrong type", edited("\"schema_version\": 1", "\"schema_version\": \"1\""), false},
      {"unknown FileFact member", edited("\"bytes\": 1,", "\"bytes\": 1, \"mode\": 1,"), false},
      {"FileFact without sha256", edited(",\n      \"sha256\": null", ""), true},
      {"FileFact without bytes", edited("\"bytes\": 1,", ""), false},
      {"null in source options", edited("\"options\": {}", "\"options\": {\"x\": null}"), false},
      {"trailing text", good + "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::codec::read_text<IntakeDraft>(c.text).has_value(), c.reads) << c.name;
  // Any JSON value stands as the Git facts.
  std::string any_git = good;
  const size_t from = any_git.find("\"git\": {");
  // The sample's Git object holds no nested object, so the first "}," after its start closes it.
  // The replacement takes in the brace and leaves the comma for the next member.
  const size_t to = any_git.find("},", from);
  any_git.replace(from, to + 1 - from, "\"git\": [1, \"two\"]");
  auto read = core::codec::read_text<IntakeDraft>(any_git);
  ASSERT_TRUE(read) << read.error().text << any_git;
  EXPECT_EQ(read->git, core::Json::parse(R"([1,"two"])"));
}

}  // namespace
}  // namespace kiv::runtime::onboarding
