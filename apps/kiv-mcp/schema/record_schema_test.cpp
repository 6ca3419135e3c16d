/*
 * Checks that the schema generated from a record's layout and notes is the one a client is given.
 * Two small records defined here get a layout in the codec's namespace, and the first test
 * compares their whole schema as compact text. The next tests cover the session selector on real
 * tools and the mistakes in notes that stop the program. The last walks the shared catalogue,
 * finds each tool's row and record input, and compares both the schema as built and the property
 * names as published.
 */
#include "kiv-mcp/schema/record_schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/ledger.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"
#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema::testing {

// The nested record: it appears in Sample both as a list's element and as an optional member, so
// its object schema is seen with and without null. Only name is required, since flag is optional.
struct Inner {
  std::string name;
  std::optional<bool> flag;
  bool operator==(const Inner&) const = default;
};

// One member for each form the generator tells apart: plain text, an identifier, numbers, lists,
// enumerations, nested records and their optional variants.
struct Sample {
  std::string text;
  std::string id;
  uint64_t count = 7;
  std::optional<int64_t> when;
  bool on = false;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> paths;
  core::EvidenceLevel level = core::EvidenceLevel::Unknown;
  std::optional<core::WorkAction> action;
  std::vector<Inner> items;
  std::optional<Inner> inner;
  std::optional<std::string> word;
  bool operator==(const Sample&) const = default;
};

}  // namespace kiv::mcp::schema::testing

namespace kiv::core::codec {
KIV_RECORD(mcp::schema::testing::Inner);
KIV_RECORD(mcp::schema::testing::Sample);
KIV_RECORD_LAYOUT(mcp::schema::testing::Inner, .fields = {field<&R::name>(), field<&R::flag>()});
// The layout, not the initializer above, decides what is required. count and on are marked
// defaulted and drop out of required, while level has an initializer but no such mark and stays
// in. AsUlid gives id its pattern, and word is published as other_key, which is the name a note
// must use.
KIV_RECORD_LAYOUT(mcp::schema::testing::Sample,
                  .fields = {field<&R::text>(), field<&R::id, AsUlid>(), field<&R::count>().defaulted(),
                             field<&R::when>(), field<&R::on>().defaulted(), field<&R::tags>(),
                             field<&R::paths>(), field<&R::level>(), field<&R::action>(), field<&R::items>(),
                             field<&R::inner>(), field<&R::word>("other_key")});
}  // namespace kiv::core::codec

namespace kiv::mcp::schema {
namespace {

std::set<std::string> published_property_keys(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Each member's type says its schema; an optional one also takes null (an enumeration's words then end with
// null); `required` is the members the record requires, in their order; a note adds what a type cannot say.
TEST(RecordSchema, TypesSayTheSchemaAndNotesTheRest) {
  // The note on items.flag goes through the list to its element record, so the description lands
  // there and not on inner.flag. besides_type drops the type from the enumeration, leaving the
  // member's own type to say string or null. tags is not optional, so its note changes nothing in
  // the text below.
  const Json schema = record_schema(record_input<testing::Sample>(
      {default_note("count"),
       revision_note("when"),
       {.member = "items.flag", .adds = object_of({{"description", "d"}})},
       {.member = "other_key", .adds = besides_type(string_enum({"a", "b"}))},
       {.member = "tags", .admits_null = false, .reason = "a list is never null"}}));
  // Property names come out sorted, while required keeps the layout's order. count shows its 7
  // because a note asks for it; on is defaulted too but has no note, so no default is written.
  EXPECT_EQ(
      core::json::compact(schema),
      R"({"additionalProperties":false,"properties":{)"
      R"("action":{"enum":["progress","block","unblock","cancel","reopen","complete",null],"type":["string","null"]},)"
      R"("count":{"default":7,"type":"integer"},)"
      R"("id":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},)"
      R"("inner":{"additionalProperties":false,"properties":{"flag":{"type":["boolean","null"]},)"
      R"("name":{"type":"string"}},"required":["name"],"type":["object","null"]},)"
      R"("items":{"items":{"additionalProperties":false,"properties":{)"
      R"("flag":{"description":"d","type":["boolean","null"]},"name":{"type":"string"}},)"
      R"("required":["name"],"type":"object"},"type":"array"},)"
      R"("level":{"enum":["designed","implemented","locally_verified","real_environment_validated",)"
      R"("release_candidate","released","unknown"],"type":"string"},)"
      R"("on":{"type":"boolean"},"other_key":{"enum":["a","b",null],"type":["string","null"]},)"
      R"("paths":{"items":{"type":"string"},"type":["array","null"]},)"
      R"("tags":{"items":{"type":"string"},"type":"array"},"text":{"type":"string"},)"
      R"("when":{"maximum":9223372036854775807,"minimum":0,"type":["integer","null"]}},)"
      R"("required":["text","id","tags","level","items"],"type":"object"})");
}

// The session selector publishes the record's `session` beside `conversation`, asks for either and requires
// neither; a reordered `required` keeps the record's members.
TEST(RecordSchema, SelectorsAndReorderedRequiredKeepTheRecordsMembers) {
  // The record's own session is required, but the selector takes it out of the list, leaving
  // action and expected_revision.
  const Json nullable = record_schema(*tool_input(tools::Operation::SessionClaim));
  EXPECT_EQ(core::json::compact(nullable.at("required")), R"(["action","expected_revision"])");
  EXPECT_EQ(nullable.at("properties").at("conversation"), nullable_property(conversation_property()));
  EXPECT_EQ(nullable.at("properties").at("session"), nullable_property(ulid_property()));
  EXPECT_EQ(nullable.at("anyOf"), session_or_conversation());
  const Json plain = record_schema(*tool_input(tools::Operation::SessionCompactionDefer));
  EXPECT_EQ(plain.at("properties").at("conversation"), conversation_property());
  EXPECT_EQ(plain.at("properties").at("session"), ulid_property());
  EXPECT_EQ(core::json::compact(plain.at("required")), R"(["expected_revision","observation_event_id"])");
}

// Each statement runs in a child process that must die with the given words in its error output,
// so a changed message in the generator has to be changed here too.
TEST(RecordSchemaDeathTest, NotesThatNameNothingOrGiveNoReasonStopTheProgram) {
  EXPECT_DEATH((void)record_schema(record_input<testing::Sample>({default_note("nope")})),
               "record schema: a note naming no member: nope");
  // other_key is optional, so refusing null departs from its type and needs a reason.
  EXPECT_DEATH(
      (void)record_schema(record_input<testing::Sample>({{.member = "other_key", .admits_null = false}})),
      "a null refused without its reason");
  // when is empty in a default-constructed Sample, so there is no value to publish.
  EXPECT_DEATH((void)record_schema(record_input<testing::Sample>({default_note("when")})),
               "a default the record does not hold");
}

// Every published tool that takes arguments is generated from the record it reads, and publishes exactly that
// record's members, the extras its input names and the arguments the catalogue adds by the tool's row: a
// member added to a record without its schema, or a property without its member, fails here.
TEST(RecordSchema, EveryPublishedToolIsItsRecord) {
  // The schemas as the builders make them, before the catalogue adds its own arguments; the
  // published ones are compared by property name further down.
  std::map<std::string, Json> built;
  for (Tool& tool : child_tool_records()) built.emplace(tool.name, std::move(tool.input_schema));
  built.emplace(workstream_tool().name, workstream_tool().input_schema);
  size_t generated = 0;
  for (const Tool& published : shared_tool_catalog()) {
    const tools::ToolRow* row = tools::find_tool(published.name);
    ASSERT_NE(row, nullptr) << published.name;
    const std::optional<RecordInput> input = tool_input(row->operation);
    if (!input) {
      // The one tool that takes no arguments at all.
      EXPECT_EQ(row->operation, tools::Operation::ProjectsList);
      EXPECT_EQ(published.input_schema, projects_list_tool().input_schema);
      continue;
    }
    ++generated;
    ASSERT_TRUE(built.contains(std::string(published.name))) << published.name;
    EXPECT_EQ(built.at(std::string(published.name)), record_schema(*input)) << published.name;

    const std::vector<std::string> keys = published_keys(*input);
    std::set<std::string> expected(keys.begin(), keys.end());
    // Compared before anything is inserted, since the set would otherwise hide a key listed twice.
    EXPECT_EQ(expected.size(), keys.size()) << published.name;
    if (row->operation != tools::Operation::Workstream) {
      expected.insert("project");
      if (row->views != tools::Views::None) expected.insert("response_view");
      if (!row->read_only && !row->own_request_id) expected.insert("request_id");
      // For a tool with a session selector the key is already in the set, and inserting it again
      // changes nothing.
      if (row->conversation == tools::Conversation::Selects ||
          row->conversation == tools::Conversation::NamesSession)
        expected.insert("conversation");
    }
    EXPECT_EQ(published_property_keys(published.input_schema.at("properties")), expected) << published.name;
  }
  // Exactly one published tool may lack a record input, so a second one fails here.
  EXPECT_EQ(generated, shared_tool_catalog().size() - 1);
}

}  // namespace
}  // namespace kiv::mcp::schema
