// Tagged records in the three contexts they are read in: JSON text (the tag found anywhere, the rest held and
// then read as held content), held content (json::BufferedValue) and stored JSON values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/host_actor.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::codec {

// Three variants: one with an actor (whose origin is an enumeration), one with a source reference (an array
// form with a trailing optional) and a free value, and one without fields.
namespace change {
struct Edit {
  std::string target;
  uint32_t count = 0;
  std::optional<std::string> note;
  core::HostActor actor;
  bool operator==(const Edit&) const = default;
};
struct Move {
  SourceRef from;
  std::vector<std::string> paths;
  Json preview;
  bool operator==(const Move&) const = default;
};
struct Keep {
  bool operator==(const Keep&) const = default;
};
}  // namespace change

struct Change {
  std::variant<change::Edit, change::Move, change::Keep> value;
  bool operator==(const Change&) const = default;
};
// The same variants under a record that passes over keys they do not know.
struct LenientChange {
  std::variant<change::Edit, change::Move, change::Keep> value;
};

KIV_RECORD(change::Edit);
KIV_RECORD_LAYOUT(change::Edit,
                  .fields = {field<&R::target>(), field<&R::count>(), field<&R::note>(), field<&R::actor>()});
KIV_RECORD(change::Move);
KIV_RECORD_LAYOUT(change::Move, .fields = {field<&R::from>(), field<&R::paths>(), field<&R::preview>()});
KIV_RECORD(change::Keep);
KIV_RECORD_LAYOUT(change::Keep, .fields = {});
KIV_TAGGED(Change);
KIV_TAGGED_LAYOUT(Change, .tag = "kind", .variants = {"edit", "move", "keep"});
KIV_TAGGED(LenientChange);
KIV_TAGGED_LAYOUT(LenientChange, .tag = "kind", .variants = {"edit", "move", "keep"},
                  .unknown = Unknown::Skip);

namespace {

using core::testing::j;

const std::string kActor = R"({"host":"h","subject":"s","origin":"human"})";
const std::string kEdit = R"("target":"t","count":1,"note":null,"actor":)" + kActor;
const std::string kSourceRef = R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","l.md",1,"f",null,null,null,null])";

const Change kEdited{change::Edit{"t", 1, std::nullopt, {"h", "s", core::HostEditOrigin::Human}}};

std::string text_outcome(std::string_view text) {
  auto r = codec::read_text<Change>(text);
  return r ? codec::to_text(*r) : r.error().display();
}

std::string held_outcome(std::string_view text) {
  json::TextReader in(text);
  auto held = in.buffered_value();
  EXPECT_TRUE(held) << text;
  if (!held) return "";
  auto r = codec::read_buffered<Change>(std::move(*held));
  return r ? codec::to_text(*r) : r.error().display();
}

std::string stored_outcome(std::string_view text) {
  auto r = codec::read<Change>(j(text));
  return r ? codec::to_text(*r) : r.error().display();
}

TEST(TaggedRecords, TheTagLeadsWhatIsWrittenAndMayStandAnywhereInWhatIsRead) {
  const std::string first = R"({"kind":"edit",)" + kEdit + "}";
  EXPECT_EQ(codec::to_text(kEdited), first);
  EXPECT_EQ(codec::to_pretty_text(Change{change::Keep{}}), "{\n  \"kind\": \"keep\"\n}");
  EXPECT_EQ(json::compact(codec::to_json(kEdited)),
            R"({"actor":{"host":"h","origin":"human","subject":"s"},"count":1,"kind":"edit","note":null,)"
            R"("target":"t"})");
  const std::string last = "{" + kEdit + R"(,"kind":"edit"})";
  const std::string array = R"(["edit","t",1,null,["h","s","human"]])";
  for (const std::string& text : {first, last, array}) {
    EXPECT_EQ(text_outcome(text), first) << text;
    EXPECT_EQ(held_outcome(text), first) << text;
    EXPECT_EQ(stored_outcome(text), first) << text;
  }
  EXPECT_EQ(*codec::read<Change>(codec::to_json(kEdited)), kEdited);
}

TEST(TaggedRecords, FaultsOfTheTagInEachContext) {
  struct Case {
    std::string text;
    std::string in_text;
    std::string held;
    std::string stored;
  };
  const std::string kinds = "one of `edit`, `move`, `keep`";
  const Case cases[] = {
      {"{}", "missing field `kind` at line 1 column 2", "missing field `kind`", "missing field `kind`"},
      {"[]", "missing field `kind` at line 1 column 2", "missing field `kind`", "missing field `kind`"},
      {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9",
       "missing field `target`", "invalid type: integer `0`, expected variant identifier"},
      // Held content may name the variant by its position.
      {R"({"kind":2,"x":1})", "invalid type: integer `2`, expected variant identifier at line 1 column 9",
       R"({"kind":"keep"})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9",
       "invalid value: integer `7`, expected variant index 0 <= i < 3",
       "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10",
       "invalid type: integer `-1`, expected variant identifier",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier at line 1 column 5",
       "invalid type: null, expected variant identifier",
       "invalid type: unit value, expected variant identifier"},
      {R"({"kind":"Edit"})", "unknown variant `Edit`, expected " + kinds + " at line 1 column 14",
       "unknown variant `Edit`, expected " + kinds, "unknown variant `Edit`, expected " + kinds},
      {R"({"kind":"keep","kind":"keep"})", "duplicate field `kind` at line 1 column 21",
       "duplicate field `kind`", R"({"kind":"keep"})"},
      {"null", "invalid type: null, expected internally tagged enum Change at line 1 column 4",
       "invalid type: null, expected internally tagged enum Change",
       "invalid type: unit value, expected internally tagged enum Change"},
      {R"("edit")",
       "invalid type: string \"edit\", expected internally tagged enum Change at line 1 column 6",
       "invalid type: string \"edit\", expected internally tagged enum Change",
       "invalid type: string \"edit\", expected internally tagged enum Change"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome(c.text), c.in_text) << c.text;
    EXPECT_EQ(held_outcome(c.text), c.held) << c.text;
    EXPECT_EQ(stored_outcome(c.text), c.stored) << c.text;
  }
  // Held content names the second variant by position 1.
  EXPECT_EQ(
      held_outcome(R"({"kind":1,"from":)" + kSourceRef + R"(,"paths":[],"preview":null})"),
      std::string(R"({"kind":"move","from":)") +
          R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"l.md",)"
          R"("source_revision":1,"source_fingerprint":"f","pointer":null,"start_line":null,"end_line":null,)"
          R"("section_fingerprint":null},"paths":[],"preview":null})");
}

TEST(TaggedRecords, TextReportsTheTagBeforeLaterFaultsAndPlacesFieldFaultsAfterTheValue) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // An unknown variant is reported as soon as the tag is read, before a later syntax fault.
      {R"({"kind":"merge","target":})",
       "unknown variant `merge`, expected one of `edit`, `move`, `keep` at line 1 column 15"},
      // A syntax fault before the tag stops the read before the tag is looked at.
      {R"({"target":[1 2],"kind":"merge"})", "expected `,` or `]` at line 1 column 14"},
      // Every other member is held whole, a variant's unknown key included.
      {R"({"kind":"keep","x":{"a" 1}})", "expected `:` at line 1 column 25"},
      // Faults of the variant's fields come after the whole value, placed at its end.
      {R"({"target":5,"kind":"edit"})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {"{\"kind\":\"edit\",\n\"target\":\"t\"\n}", "missing field `count` at line 3 column 1"},
      {R"({"kind":"edit",)" + kEdit + R"(,"x":1})",
       "unknown field `x`, expected one of `target`, `count`, `note`, `actor` at line 1 column 108"},
      {R"({"kind":"edit","target":"a",)" + kEdit + "}", "duplicate field `target` at line 1 column 115"},
      {R"(["edit"])",
       "invalid length 0, expected struct variant Change::Edit with 4 elements at line 1 column 8"},
      {R"(["edit","t",1,null,["h","s","human"],5])",
       "invalid length 5, expected 4 elements in sequence at line 1 column 39"},
      {R"(["keep",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      // Held content takes the one-key form of an enumeration with an empty map, and names a null "null".
      {R"({"kind":"edit","target":"t","count":1,"note":null,"actor":["h","s",null]})",
       "invalid type: null, expected string or map at line 1 column 73"},
      {R"({"kind":"edit","target":"t","count":1,"note":null,"actor":["h","s",1]})",
       "invalid type: integer `1`, expected string or map at line 1 column 70"},
      {R"({"kind":"edit","target":"t","count":1,"note":null,"actor":["h","s",{}]})",
       "invalid value: map, expected map with a single key at line 1 column 71"},
      {R"({"kind":"edit","target":"t","count":1,"note":null,"actor":["h","s",{"human":1}]})",
       "invalid type: integer `1`, expected unit at line 1 column 80"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_outcome(c.text), c.message) << c.text;

  // A variant without fields passes over the other members; the held enumeration form takes {} or null.
  EXPECT_EQ(text_outcome(R"({"x":[1,{"y":null}],"kind":"keep","z":2})"), R"({"kind":"keep"})");
  auto accepted = codec::read_text<Change>(
      R"({"kind":"edit","target":"t","count":1,"note":null,"actor":["h","s",{"ai_accepted":{}}]})");
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(std::get<change::Edit>(accepted->value).actor.origin, core::HostEditOrigin::AiAccepted);
  EXPECT_TRUE(codec::read_text<Change>(
      R"({"kind":"edit","target":"t","count":1,"note":null,"actor":["h","s",{"human":null}]})"));
}

// Whether a key no field claims is refused is the tagged record's to say, in every context.
TEST(TaggedRecords, UnknownKeysFollowTheTaggedRecord) {
  const std::string extra = R"({"kind":"edit",)" + kEdit + R"(,"x":[1]})";
  const std::string refused = "unknown field `x`, expected one of `target`, `count`, `note`, `actor`";
  EXPECT_EQ(codec::read<Change>(j(extra)).error().display(), refused);
  EXPECT_EQ(codec::read_text<Change>(extra).error().display(), refused + " at line 1 column 110");
  auto held = json::TextReader(extra).buffered_value();
  ASSERT_TRUE(held);
  EXPECT_EQ(codec::read_buffered<Change>(json::BufferedValue(*held)).error().display(), refused);
  EXPECT_TRUE(codec::read<LenientChange>(j(extra)));
  EXPECT_TRUE(codec::read_text<LenientChange>(extra));
  EXPECT_TRUE(codec::read_buffered<LenientChange>(std::move(*held)));
}

TEST(TaggedRecords, HeldFreeValuesAreSortedAndKeepTheLaterKey) {
  auto moved = codec::read_text<Change>(R"({"kind":"move","from":)" + kSourceRef +
                                        R"(,"paths":["p"],"preview":{"b":1,"a":[-1,1.5],"b":3}})");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(json::compact(std::get<change::Move>(moved->value).preview), R"({"a":[-1,1.5],"b":3})");
}

// Levels in text: the tagged record is the first, and every value it holds counts, as in any record.
TEST(TaggedRecords, HeldValuesAreBoundedLikeTheParser) {
  auto keep_with = [](int levels) {
    return R"({"kind":"keep","x":)" + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + "}";
  };
  EXPECT_EQ(text_outcome(keep_with(126)), R"({"kind":"keep"})");
  EXPECT_EQ(text_outcome(keep_with(127)), "recursion limit exceeded at line 1 column 146");
}

// A stored value of any depth, wherever it stands in a tagged record, is refused or passed over without a
// walk that could exhaust the stack.
TEST(TaggedRecords, StoredValuesOfAnyDepthAreRefusedWithoutExhaustingTheStack) {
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
  struct Case {
    Json value;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({j(R"({"kind":"move","paths":[]})"), "recursion limit exceeded"});
  cases.back().value["from"] = j(kSourceRef);
  cases.back().value["preview"] = deep();
  cases.push_back({j(R"({"kind":"keep"})"), R"({"kind":"keep"})"});
  cases.back().value["x"] = deep();
  cases.push_back(
      {j(R"({"kind":"edit","count":1,"note":null})"), "invalid type: sequence, expected a string"});
  cases.back().value["actor"] = j(kActor);
  cases.back().value["target"] = deep();
  cases.push_back({j(R"(["move"])"), "invalid type: sequence, expected a string"});
  cases.back().value.push_back(deep());
  cases.push_back({Json::array(), "invalid type: sequence, expected variant identifier"});
  cases.back().value.push_back(deep());
  for (Case& c : cases) {
    auto kept = codec::read<Change>(c.value);
    EXPECT_EQ(kept ? codec::to_text(*kept) : kept.error().display(), c.message);
    auto moved = codec::read<Change>(std::move(c.value));
    EXPECT_EQ(moved ? codec::to_text(*moved) : moved.error().display(), c.message);
  }
}

}  // namespace
}  // namespace kiv::core::codec
