#include <gtest/gtest.h>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/testing/json.hpp"

namespace kiv::core {

// A two-field strict record and a lenient one with a list and a trailing optional,
// standing in for the many records described the same way.
struct Pair {
  std::string client;
  std::string conversation;
};
struct Mixed {
  uint32_t version = 0;
  std::vector<std::string> tags;
  WorkStatus status = WorkStatus::Unknown;
  std::optional<int64_t> at;
  bool flag = true;
};

namespace codec {
KIV_RECORD(Pair);
KIV_RECORD_LAYOUT(Pair, .name = "McpSessionBinding",
                  .fields = {field<&R::client>(), field<&R::conversation>()});
KIV_RECORD(Mixed);
KIV_RECORD_LAYOUT(Mixed, .fields = {field<&R::version>(), field<&R::tags>(), field<&R::status>(),
                                    field<&R::at>().omit_when_absent(), field<&R::flag>().defaulted()});
}  // namespace codec

namespace {

using core::testing::j;

template <class R>
std::string read_error(std::string_view text) {
  auto r = codec::read<R>(j(text));
  if (r) return "(read)";
  EXPECT_EQ(r.error().kind, ErrorKind::Json);
  return r.error().display();
}

TEST(RecordReading, ErrorTexts) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case pair_cases[] = {
      {R"("abc")", R"(invalid type: string "abc", expected struct McpSessionBinding)"},
      {R"(["a"])", "invalid length 1, expected struct McpSessionBinding with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"({"client":"a"})", "missing field `conversation`"},
      {R"({"client":"a","zzz":1})", "unknown field `zzz`, expected `client` or `conversation`"},
      {R"({"client":1,"conversation":"b"})", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: unit value, expected struct McpSessionBinding"},
      {"true", "invalid type: boolean `true`, expected struct McpSessionBinding"},
  };
  for (const auto& c : pair_cases) EXPECT_EQ(read_error<Pair>(c.input), c.message) << c.input;

  const Case mixed_cases[] = {
      {R"({"version":-1,"tags":[],"status":"draft"})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1.0,"tags":[],"status":"draft"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":4294967296,"tags":[],"status":"draft"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":"1","tags":[],"status":"draft"})", R"(invalid type: string "1", expected u32)"},
      {R"({"version":1,"tags":"x","status":"draft"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"version":1,"tags":["a",2],"status":"draft"})", "invalid type: integer `2`, expected a string"},
      {R"({"version":1,"tags":[],"status":"done"})",
       "unknown variant `done`, expected one of `draft`, `planned`, `ready`, `claimed`, `in_progress`, "
       "`blocked`, "
       "`completed`, `cancelled`, `unknown`"},
      {R"({"version":1,"tags":[],"status":{"blocked":null,"ready":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"version":1,"tags":[],"status":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"version":1,"tags":[],"status":{"blocked":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"version":1,"tags":[],"status":"draft","at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      // The walk is in key order: an unknown key before a missing one, the smallest bad key first.
      {R"({"zzz":1})", "unknown field `zzz`, expected one of `version`, `tags`, `status`, `at`, `flag`"},
      {R"({"tags":1,"version":-1})", "invalid type: integer `1`, expected a sequence"},
      {R"([1,[],"draft"])", "invalid length 3, expected struct Mixed with 5 elements"},
  };
  for (const auto& c : mixed_cases) EXPECT_EQ(read_error<Mixed>(c.input), c.message) << c.input;
}

TEST(RecordReading, FormsAndDefaults) {
  auto m = codec::read<Mixed>(j(R"({"version":1,"tags":["a"],"status":{"blocked":null},"at":null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, WorkStatus::Blocked);
  EXPECT_FALSE(m->at);
  EXPECT_TRUE(m->flag);  // defaulted
  auto a = codec::read<Mixed>(j(R"([2,[],"ready",5])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, 2u);
  EXPECT_EQ(*a->at, 5);
  EXPECT_TRUE(codec::read<Mixed>(j(R"([2,[],"ready",null,false])")));
  EXPECT_EQ(read_error<Mixed>(R"([2,[],"ready",null,false,1])"),
            "invalid length 6, expected fewer elements in array");
}

TEST(RecordWriting, FieldOrderTextAndSortedValue) {
  Mixed m{7, {"x", "y"}, WorkStatus::InProgress, std::nullopt, false};
  EXPECT_EQ(codec::to_text(m), R"({"version":7,"tags":["x","y"],"status":"in_progress","flag":false})");
  EXPECT_EQ(json::compact(codec::to_json(m)),
            R"({"flag":false,"status":"in_progress","tags":["x","y"],"version":7})");
  EXPECT_EQ(
      codec::to_pretty_text(m),
      "{\n  \"version\": 7,\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n  \"status\": \"in_progress\",\n"
      "  \"flag\": false\n}");
  m.at = -3;
  EXPECT_EQ(codec::read<Mixed>(j(codec::to_text(m)))->at, -3);
}

TEST(UlidField, LengthAndAlphabet) {
  EXPECT_TRUE(codec::check_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(codec::check_ulid_text("01arz3ndektsv4rrffq69g5fav"));
  EXPECT_EQ(codec::check_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FA").error().display(), "invalid length");
  EXPECT_EQ(codec::check_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FAU").error().display(), "invalid character");
  EXPECT_EQ(codec::check_ulid_text("81ARZ3NDEKTSV4RRFFQ69G5FAV").error().display(), "invalid character");
  // The lower-case spelling reads as the same identifier, and is written back in upper case.
  auto lower = codec::read<SourceRef>(j(R"(["01arz3ndektsv4rrffq69g5fav","a",1,"f",null,null,null])"));
  auto upper = codec::read<SourceRef>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","a",1,"f",null,null,null])"));
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

struct GitMerge {
  std::string source_ref;
  std::string target_ref;
};
}  // namespace
namespace codec {
KIV_RECORD(GitMerge);
KIV_RECORD_LAYOUT(GitMerge, .fields = {field<&R::source_ref>(), field<&R::target_ref>()});
}  // namespace codec
namespace {

TEST(TaggedRecords, TagThenVariantFields) {
  const std::vector<std::string_view> kinds{"git", "source"};
  Json v = *json::parse(R"({"kind":"git","source_ref":"a","target_ref":"b"})");
  ASSERT_EQ(*codec::read_tag(v, "kind", kinds, "BranchMergeInput"), 0u);
  auto m = codec::read_record_without<GitMerge>(v, "kind");
  ASSERT_TRUE(m);
  std::string text;
  codec::write_tagged_record_text(text, "kind", "git", *m, {});
  EXPECT_EQ(text, R"({"kind":"git","source_ref":"a","target_ref":"b"})");
  EXPECT_TRUE(json::json_equal(codec::tagged_record_to_json("kind", "git", *m), v));
  EXPECT_EQ(codec::read_tag(*json::parse(R"({"kind":"svn"})"), "kind", kinds, "X").error().display(),
            "unknown variant `svn`, expected `git` or `source`");
  EXPECT_EQ(codec::read_tag(*json::parse("{}"), "kind", kinds, "X").error().display(),
            "missing field `kind`");
  EXPECT_EQ(codec::read_record_without<GitMerge>(
                *json::parse(R"({"kind":"git","source_ref":"a","target_ref":"b","x":1})"), "kind")
                .error()
                .display(),
            "unknown field `x`, expected `source_ref` or `target_ref`");
}

}  // namespace
}  // namespace kiv::core
