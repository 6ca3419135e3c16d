/*
 * Checks the serialized forms of the workstream records: which object and array shapes are read,
 * what is refused and with what message, and what text is written. Most tests parse JSON first and
 * then read a record from it; the Workstream test reads from text directly, so its errors can also
 * carry a position. Round trips confirm that written output reads back to an equal record.
 */
#include "core/workstream/workstream_records.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::workstream {
namespace {

using core::testing::j;
// A well-formed ULID of 26 characters, used wherever the content of the identifier does not
// matter.
constexpr const char* kRecordId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(WorkstreamMoveForm, FieldsAndBounds) {
  // The object is left open so that each check can append its own revision and closing brace.
  std::string base =
      std::string(R"({"work_item_id":"w","from":")") + kRecordId + R"(","to":")" + kRecordId + R"(")";
  // The largest 64-bit unsigned value, 2^64 - 1, must survive parsing without loss.
  EXPECT_TRUE(
      codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":18446744073709551615})")));
  EXPECT_EQ(codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":-1})")).error().display(),
            "invalid value: integer `-1`, expected u64");
  // A number written with a fraction is refused even when its value is whole.
  EXPECT_FALSE(codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":1.0})")));
  EXPECT_EQ(
      codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":1,"x":0})")).error().display(),
      "unknown field `x`, expected one of `work_item_id`, `from`, `to`, `expected_ownership_revision`");
  EXPECT_EQ(
      codec::read<WorkstreamMove>(j(std::string(R"(["w",")") + kRecordId + R"(",")" + kRecordId + R"("])"))
          .error()
          .display(),
      "invalid length 3, expected struct WorkstreamMove with 4 elements");
  // The first identifier has 25 characters, one short of a ULID, and everything else in the array
  // is valid.
  EXPECT_FALSE(codec::read<WorkstreamMove>(
      j(R"(["w","01ARZ3NDEKTSV4RRFFQ69G5FA",")" + std::string(kRecordId) + R"(",1])")));
  // An empty object is not taken for an empty list.
  EXPECT_EQ(codec::read<std::vector<WorkstreamMove>>(j("{}")).error().display(),
            "invalid type: map, expected a sequence");
}

// In the object form an optional member may be null or absent, with the same result. The array
// form is stricter: five elements fail even though the last four fields are optional, because the
// layout demands all six positions.
TEST(SessionWorkstreamForm, OptionalMembers) {
  auto s = codec::read<SessionWorkstream>(j(R"({"project_id":"p","session_id":"s","workstream_id":null})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->workstream_id);
  EXPECT_FALSE(s->authority_version);
  EXPECT_EQ(codec::read<SessionWorkstream>(j(R"({"project_id":"p"})")).error().display(),
            "missing field `session_id`");
  EXPECT_FALSE(codec::read<SessionWorkstream>(j(R"({"project_id":"p","session_id":"s","seventh":1})")));
  EXPECT_EQ(codec::read<SessionWorkstream>(j(R"(["p","s",null,null,null])")).error().display(),
            "invalid length 5, expected struct SessionWorkstream with 6 elements");
}

TEST(WorkstreamForm, StateNamesAndDuplicateKeys) {
  // Keys are in layout order without spaces, so the same string serves as input and as the
  // expected output.
  std::string text = std::string(R"({"id":")") + kRecordId +
                     R"(","project_id":"p","external_key":"k","title":"T","state":"paused",)"
                     R"("authority_version":1,"goal_keys":[],"acceptance_contracts":[]})";
  auto w = codec::read_text<Workstream>(text);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, WorkstreamState::Paused);
  EXPECT_EQ(codec::to_text(*w), text);
  std::string bad = text;
  bad.replace(bad.find("paused"), 6, "Paused");
  // Column 99 is the closing quote of the bad state: the opening quote is at column 92 and the six
  // letters fill 93 to 98. Changing the text before it moves this number.
  EXPECT_EQ(codec::read_text<Workstream>(bad).error().display(),
            "unknown variant `Paused`, expected one of `active`, `paused`, `archived` at line 1 column 99");
  // Drops the final brace and adds a second title. The repeat is an error, so neither "T" nor "U"
  // wins. Only part of the message is compared.
  std::string dup = text.substr(0, text.size() - 1) + R"(,"title":"U"})";
  EXPECT_NE(codec::read_text<Workstream>(dup).error().display().find("duplicate field `title`"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv::core::workstream

namespace kiv::core::workstream {
namespace {

TEST(DefinitionsForm, StrictFieldsAndArrayForm) {
  // The definition is left open so that a row can add an extra key before closing it.
  const std::string def = std::string(R"({"id":")") + kRecordId +
                          R"(","external_key":"core","title":"Core","state":"active","authority_version":1,)"
                          R"("goal_keys":[],"acceptance_contracts":[])";
  auto read = [](const std::string& t) { return codec::read<Definitions>(j(t)); };
  auto ok = read(R"({"version":1,"definitions":[)" + def + "}]}");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->legacy_default);
  // A null default and an absent one must give equal records.
  EXPECT_EQ(*read(R"({"version":1,"legacy_default":null,"definitions":[)" + def + "}]}"), *ok);

  struct Case {
    std::string text;
    std::string error;
  };
  // The version bounds are those of a 32-bit unsigned integer, so 4294967296, which is 2^32, is
  // the first value too large. The definition lacking both title and state reports title, the
  // earlier field. The two-element array fails because the layout requires three positions.
  const Case cases[] = {
      {R"({"version":1,"definitions":[)" + def + R"(,"name":"x"}]})",
       "unknown field `name`, expected one of `id`, `external_key`, `title`, `state`, `authority_version`, "
       "`goal_keys`, `acceptance_contracts`"},
      {R"({"version":1,"definitions":[],"extra":0})",
       "unknown field `extra`, expected one of `version`, `legacy_default`, `definitions`"},
      {R"({"version":1.0,"definitions":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":-1,"definitions":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296,"definitions":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"definitions":[{"id":")" + std::string(kRecordId) +
           R"(","external_key":"k","authority_version":1,"goal_keys":[],"acceptance_contracts":[]}]})",
       "missing field `title`"},
      {R"({"version":1,"definitions":[{"id":")" + std::string(kRecordId) +
           R"(","external_key":"k","title":5,"state":"Active","authority_version":1,"goal_keys":[],)"
           R"("acceptance_contracts":[]}]})",
       "unknown variant `Active`, expected one of `active`, `paused`, `archived`"},
      {R"([1,null])", "invalid length 2, expected struct Definitions with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Definitions"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
  // The array form lists all seven fields in layout order. Dropping the last one, the acceptance
  // contracts, makes the read fail below, because an empty list has to be written out.
  auto arr =
      codec::read<Definition>(j(std::string(R"([")") + kRecordId + R"(","k","T","paused",1,["g"],[]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->state, WorkstreamState::Paused);
  EXPECT_FALSE(
      codec::read<Definition>(j(std::string(R"([")") + kRecordId + R"(","k","T","paused",1,["g"]])")));
}

// A state may be a bare string or an object with the name as its single key and null as its value.
// Two keys, a value other than null, stray spaces, capitals and numbers are all refused.
TEST(WorkstreamStateWord, ExactNamesOrSingleKeyMap) {
  EXPECT_EQ(*codec::read<WorkstreamState>(j(R"({"paused":null})")), WorkstreamState::Paused);
  EXPECT_EQ(*codec::read<WorkstreamState>(j(R"("archived")")), WorkstreamState::Archived);
  for (const char* bad : {R"({})", R"({"paused":null,"active":null})", R"({"paused":true})", R"(" active")",
                          R"("Archived")", "3", "[]"})
    EXPECT_FALSE(codec::read<WorkstreamState>(j(bad))) << bad;
  EXPECT_EQ(codec::read<WorkstreamState>(j("{}")).error().display(),
            "invalid value: map, expected map with a single key");
}

TEST(WorkstreamProjectionForm, WritesEveryKey) {
  // Leaves the default and the workstream list unset, to show that they are written as null and an
  // empty list. Designated initialisers must follow the declaration order of the members.
  WorkstreamProjection p{.catalog = {.version = 1, .project_id = "p"},
                         .ownership = {{.workstream_id = kRecordId, .project_id = "p", .work_item_id = "w"}}};
  EXPECT_EQ(
      codec::to_text(p),
      std::string(R"({"catalog":{"version":1,"project_id":"p","legacy_default":null,"workstreams":[]},)") +
          R"("ownership":[{"workstream_id":")" + kRecordId + R"(","project_id":"p","work_item_id":"w"}]})");
  EXPECT_EQ(*codec::read<WorkstreamProjection>(codec::to_json(p)), p);
}

}  // namespace
}  // namespace kiv::core::workstream
