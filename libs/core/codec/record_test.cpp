#include <gtest/gtest.h>

#include <cctype>

#include "core/catalog.hpp"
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

// A record with a flattened one that strictly refuses what it does not know, both holding a `name`,
// the outer one also under an alias: which record a key belongs to is what these test.
struct Provenance {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const Provenance&) const = default;
};
struct Named {
  Provenance provenance;
  std::string name;
  std::vector<std::string> notes;
  bool operator==(const Named&) const = default;
};

namespace codec {
KIV_RECORD(Provenance);
KIV_RECORD_LAYOUT(Provenance, .fields = {field<&R::id>(), field<&R::name>().omit_when_absent()});
KIV_RECORD(Named);
KIV_RECORD_LAYOUT(Named, .fields = {flattened<&R::provenance>(), field<&R::name>().with_alias("title"),
                                    field<&R::notes>().defaulted()});
}  // namespace codec

struct Shouted {
  std::string client;
  std::string conversation;
  bool operator==(const Shouted&) const = default;
};

namespace codec {
// A field built by hand, which reads only a constant value (its text upper-cased).
FieldLayout<Shouted> shouted_client() {
  FieldLayout<Shouted> f;
  f.key = "client";
  f.read = [](Shouted& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(r.client, read<std::string>(v));
    for (char& c : r.client) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  };
  f.write_text = [](const Shouted& r, std::string& out, const TextStyle& st) {
    Codec<std::string>::write_text(r.client, out, st);
  };
  f.to_json = [](const Shouted& r) { return Json(r.client); };
  f.is_absent = [](const Shouted&) { return false; };
  return f;
}
KIV_RECORD(Shouted);
KIV_RECORD_LAYOUT(Shouted, .fields = {shouted_client(), field<&R::conversation>()});
}  // namespace codec

namespace {

using core::testing::j;

// Reads `value` as a constant and, from a copy, as an rvalue: both must give the same record or the
// same error; the text of the result ("error: ..." for a failure) is returned.
template <class R>
std::string read_both_ways(const Json& value) {
  const Json before = value;
  auto kept = codec::read<R>(value);
  auto moved = codec::read<R>(Json(value));
  EXPECT_TRUE(json::json_equal(value, before)) << "an lvalue read changed its value";
  EXPECT_EQ(kept.has_value(), moved.has_value()) << json::compact(value);
  if (!kept || !moved) {
    const std::string error = kept ? "(read)" : kept.error().display();
    EXPECT_EQ(error, moved ? "(read)" : moved.error().display()) << json::compact(value);
    return "error: " + error;
  }
  EXPECT_TRUE(*kept == *moved) << json::compact(value);
  return codec::to_text(*kept);
}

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

TEST(RecordReading, FlattenedRecordReadsTheKeysItsRecordLeaves) {
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  const Case cases[] = {
      // `name` (and its alias `title`) belong to the outer record: the flattened one never sees them.
      {R"({"id":"p","name":"n"})", R"({"id":"p","name":"n","notes":[]})"},
      {R"({"title":"t","id":"p","notes":["x"]})", R"({"id":"p","name":"t","notes":["x"]})"},
      {R"({"id":"p","name":"n","title":"t"})", "error: duplicate field `name`"},
      // The outer record's own fields are settled first.
      {R"({"zz":1})", "error: missing field `name`"},
      {R"({"name":"n"})", "error: missing field `id`"},
      {R"({"name":"n","notes":"x","zz":1})", R"(error: invalid type: string "x", expected a sequence)"},
      {R"({"id":"p","name":"n","zz":1})", "error: unknown field `zz`, expected `id` or `name`"},
      {R"({"id":2,"name":"n"})", "error: invalid type: integer `2`, expected a string"},
      {R"(["p","n"])", "error: invalid type: sequence, expected struct Named"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both_ways<Named>(j(c.input)), c.result) << c.input;
  // A field built by hand with no rvalue step reads an rvalue as it reads a constant.
  EXPECT_EQ(read_both_ways<Shouted>(j(R"({"client":"ab","conversation":"c"})")),
            R"({"client":"AB","conversation":"c"})");
}

TEST(RecordReading, RvalueReadingGivesTheSameRecordsAndErrors) {
  const std::string item =
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"w1","revision":3,"source_ref":{"source_id":)"
      R"("01ARZ3NDEKTSV4RRFFQ69G5FAW","locator":"work.md","source_revision":1,"source_fingerprint":"f",)"
      R"("pointer":null,"start_line":1,"end_line":2,"section_fingerprint":null},"title":"Work",)"
      R"("kind":null,"owner":"ana","required":true,"raw_status":"Ready","status":"ready","priority":"P1",)"
      R"("milestone":null,"score":5,"evidence_level":null,"summary":"s","next_action":"n","blocker":null,)"
      R"("acceptance":["a","b"],"tags":["t"],"paths":["src/a.cpp"],"archived":true})";
  const std::string ok = read_both_ways<WorkItem>(j(item));
  EXPECT_FALSE(ok.starts_with("error")) << ok;
  // An identifier in lower case reads as the canonical upper-case one either way.
  Json lower = j(item);
  lower["id"] = "01arz3ndektsv4rrffq69g5fav";
  lower["source_ref"]["source_id"] = "01arz3ndektsv4rrffq69g5faw";
  EXPECT_EQ(read_both_ways<WorkItem>(lower), ok);

  struct Case {
    std::string_view pointer;  // a member to change or (null value) remove
    Json value;
    std::string_view result;
  };
  const Case cases[] = {
      {"/title", nullptr, "error: missing field `title`"},
      {"/id", nullptr, "error: missing field `id`"},
      {"/title", 1, "error: invalid type: integer `1`, expected a string"},
      {"/id", "01ARZ3NDEKTSV4RRFFQ69G5FA", "error: invalid length"},
      {"/source_ref/source_id", "U1ARZ3NDEKTSV4RRFFQ69G5FAV", "error: invalid character"},
      {"/source_ref/locator", nullptr, "error: missing field `locator`"},
      {"/tags", Json::array({"a", 2}), "error: invalid type: integer `2`, expected a string"},
      {"/status", "done",
       "error: unknown variant `done`, expected one of `draft`, `planned`, `ready`, "
       "`claimed`, `in_progress`, `blocked`, `completed`, `cancelled`, `unknown`"},
      {"/extra", "kept", ""},  // a key no record knows is passed over
  };
  for (const auto& c : cases) {
    Json changed = j(item);
    const Json::json_pointer at{std::string(c.pointer)};
    if (c.value.is_null())
      changed[at.parent_pointer()].erase(at.back());
    else
      changed[at] = c.value;
    EXPECT_EQ(read_both_ways<WorkItem>(changed), c.result.empty() ? ok : std::string(c.result)) << c.pointer;
  }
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
