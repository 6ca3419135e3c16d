// One record read in the three contexts: JSON text, a value held as it stood in the text, and a stored JSON
// value. They agree on what a record is and differ where the formats do: an array's surplus elements, the
// one-key form of an enumeration, and how a null is named.
#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/host_actor.hpp"
#include "core/ledger.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::codec {
namespace {

using core::testing::j;

struct Outcomes {
  std::string text;
  std::string held;
  std::string stored;
};

// What each context makes of `text`: the record in its compact text, or the error.
template <class T>
Outcomes read_in_each_context(std::string_view text) {
  auto shown = [](const Result<T>& r) { return r ? codec::to_text(*r) : r.error().display(); };
  json::TextReader in(text);
  auto held = in.buffered_value();
  EXPECT_TRUE(held) << text;
  return {shown(codec::read_text<T>(text)),
          held ? shown(codec::read_buffered<T>(std::move(*held))) : std::string(),
          shown(codec::read<T>(j(text)))};
}

void expect_outcomes(const Outcomes& got, const Outcomes& want, std::string_view text) {
  EXPECT_EQ(got.text, want.text) << text;
  EXPECT_EQ(got.held, want.held) << text;
  EXPECT_EQ(got.stored, want.stored) << text;
}

TEST(ReadingContexts, ArrayForms) {
  const std::string id = "\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"";
  const std::string six = "[" + id + R"(,"l.md",1,"f",null,null)";
  const std::string read =
      R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"l.md","source_revision":1,)"
      R"("source_fingerprint":"f","pointer":null,"start_line":null,"end_line":null,"section_fingerprint":null})";
  const std::string short_by_two = "invalid length 6, expected struct SourceRef with 8 elements";
  struct Case {
    std::string text;
    Outcomes outcomes;
  };
  const Case cases[] = {
      // The last element of a source reference may be left off.
      {six + ",null]", {read, read, read}},
      {six + ",null,null]", {read, read, read}},
      {six + "]", {short_by_two + " at line 1 column 53", short_by_two, short_by_two}},
      {six + ",null,null,null]",
       {"trailing characters at line 1 column 64", "invalid length 9, expected 8 elements in sequence",
        "invalid length 9, expected fewer elements in array"}},
      // An element's fault comes before the length's.
      {"[" + id + R"(,"l.md",-1])",
       {"invalid value: integer `-1`, expected u64 at line 1 column 39",
        "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"}},
      {"null",
       {"invalid type: null, expected struct SourceRef at line 1 column 4",
        "invalid type: null, expected struct SourceRef",
        "invalid type: unit value, expected struct SourceRef"}},
  };
  for (const Case& c : cases) expect_outcomes(read_in_each_context<SourceRef>(c.text), c.outcomes, c.text);
}

TEST(ReadingContexts, EnumerationForms) {
  const std::string variants = "one of `human`, `ai_accepted`, `delegated_agent`";
  struct Case {
    std::string origin;
    Outcomes outcomes;
  };
  const std::string human = R"({"host":"h","subject":"s","origin":"human"})";
  const std::string accepted = R"({"host":"h","subject":"s","origin":"ai_accepted"})";
  const Case cases[] = {
      {R"("human")", {human, human, human}},
      {R"({"human":null})", {human, human, human}},
      // Only held content writes the unit as an empty map.
      {R"({"ai_accepted":{}})",
       {"invalid type: map, expected unit at line 1 column 25", accepted,
        "invalid type: map, expected unit"}},
      {R"({"human":null,"ai_accepted":null})",
       {"expected value at line 1 column 23", "invalid value: map, expected map with a single key",
        "invalid value: map, expected map with a single key"}},
      {"{}",
       {"expected value at line 1 column 11", "invalid value: map, expected map with a single key",
        "invalid value: map, expected map with a single key"}},
      {"null",
       {"expected value at line 1 column 10", "invalid type: null, expected string or map",
        "invalid type: unit value, expected string or map"}},
      {"1",
       {"expected value at line 1 column 10", "invalid type: integer `1`, expected string or map",
        "invalid type: integer `1`, expected string or map"}},
      {R"({"human":1})",
       {"invalid type: integer `1`, expected unit at line 1 column 19",
        "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"}},
      {R"("Human")",
       {"unknown variant `Human`, expected " + variants + " at line 1 column 16",
        "unknown variant `Human`, expected " + variants, "unknown variant `Human`, expected " + variants}},
  };
  for (const Case& c : cases) {
    const std::string text = R"(["h","s",)" + c.origin + "]";
    expect_outcomes(read_in_each_context<core::HostActor>(text), c.outcomes, text);
  }
}

// A stored payload did not come through the text reader's nesting bound: however deep, reading it stays
// within the depth of the record types, and a free value is refused before it is walked.
TEST(ReadingContexts, StoredPayloadsOfAnyDepthAreRefused) {
  // Built in place: copying it would itself recurse once per level.
  auto deep = [] {
    Json value = Json::array();
    for (int i = 1; i < 100000; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  EXPECT_EQ(codec::read<SourceRef>(deep()).error().display(), "invalid type: sequence, expected a string");
  Json actor = Json::array({"h", "s"});
  actor.push_back(deep());
  EXPECT_EQ(codec::read<core::HostActor>(actor).error().display(),
            "invalid type: sequence, expected string or map");
  EXPECT_EQ(codec::read<std::vector<Json>>(deep()).error().display(), "recursion limit exceeded");
}

}  // namespace
}  // namespace kiv::core::codec
