/*
 * Tests how records described by a field layout are read from and written to JSON. Parsing the
 * text to a `Json` and then calling `read` is the reference path: the first tests pin its results
 * and exact error texts, for constants and rvalues alike. The later helpers hold two direct text
 * readers against it, `read_text` and `read_screened_text`. The screened one may return nothing,
 * which says only that it gave up and not that the text is bad, so its tables state when it must
 * answer and the helper then compares the record. Work items and other catalog types appear next
 * to small local records that cover the cases those lack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <variant>

#include "core/catalog.hpp"
#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::codec {

// A two-field strict record and a lenient one with a list and a trailing optional,
// standing in for the many records described the same way.
struct Pair {
  // Neither member is optional or defaulted in the layout, so an object that leaves one out fails
  // with `missing field`.
  std::string client;
  std::string conversation;
};
struct Mixed {
  uint32_t version = 0;
  std::vector<std::string> tags;
  WorkStatus status = WorkStatus::Unknown;
  // Two spellings of "no value" are in play: a null reads as an empty optional, and an empty
  // optional is left out of the written text altogether.
  std::optional<int64_t> at;
  // The initializer is the value a text without `flag` yields. It is true, unlike a zeroed bool,
  // so a default that got lost on the way would show.
  bool flag = true;
  bool operator==(const Mixed&) const = default;
};

KIV_RECORD(Pair);
// The given name replaces the type's own in messages, which is why the expected errors speak of
// `struct McpSessionBinding`. `Mixed` gives none and is reported as `struct Mixed`.
KIV_RECORD_LAYOUT(Pair, .name = "McpSessionBinding",
                  .fields = {field<&R::client>(), field<&R::conversation>()});
KIV_RECORD(Mixed);
// The order of this list is the order of the written text, of the array form and of the names in
// an `unknown field` message, so moving an entry changes expected strings in several tests. In the
// array form the defaulted `flag` may be missing at the end, while `at` must hold its place, with
// null if need be.
KIV_RECORD_LAYOUT(Mixed, .fields = {field<&R::version>(), field<&R::tags>(), field<&R::status>(),
                                    field<&R::at>().omit_when_absent(), field<&R::flag>().defaulted()});

// A record with a flattened one that strictly refuses what it does not know, both holding a `name`,
// the outer one also under an alias: which record a key belongs to is what these test.
struct Provenance {
  std::string id;
  // Shares its key with the outer `Named::name`. The outer record claims that key, so reading a
  // `Named` leaves this one empty.
  std::optional<std::string> name;
  bool operator==(const Provenance&) const = default;
};
struct Named {
  // Flattened: its members stand among the outer record's own keys, with no `provenance` key in
  // the text.
  Provenance provenance;
  std::string name;
  std::vector<std::string> notes;
  bool operator==(const Named&) const = default;
};

KIV_RECORD(Provenance);
KIV_RECORD_LAYOUT(Provenance, .fields = {field<&R::id>(), field<&R::name>().omit_when_absent()});
KIV_RECORD(Named);
// The alias counts for reading alone: `title` fills `name`, and the record is written back with
// `name`. Giving both is a duplicate field, not a choice between them.
KIV_RECORD_LAYOUT(Named, .fields = {flattened<&R::provenance>(), field<&R::name>().with_alias("title"),
                                    field<&R::notes>().defaulted()});

struct Shouted {
  std::string client;
  std::string conversation;
  bool operator==(const Shouted&) const = default;
};

// A field built by hand, which reads only a constant value (its text upper-cased).
FieldLayout<Shouted> shouted_client() {
  // The layout entry is filled in member by member in place of `field<...>()`. The steps left
  // unset are the point: without an rvalue step the constant one serves both, and without a
  // screened step the whole record is left to the long way.
  FieldLayout<Shouted> f;
  f.key = "client";
  f.read = [](Shouted& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(r.client, read<std::string>(v));
    // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative
    // values, which a plain `char` holds for non-ASCII bytes where it is signed.
    for (char& c : r.client) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  };
  f.write_text = [](const Shouted& r, std::string& out, const TextStyle& st) {
    Codec<std::string>::write_text(r.client, out, st);
  };
  f.to_json = [](const Shouted& r) { return Json(r.client); };
  // Tells the writer that the field is present in every record, so even an empty `client` is
  // written.
  f.is_absent = [](const Shouted&) { return false; };
  return f;
}
KIV_RECORD(Shouted);
KIV_RECORD_LAYOUT(Shouted, .fields = {shouted_client(), field<&R::conversation>()});

namespace {

using core::testing::j;

// Reads `value` as a constant and, from a copy, as an rvalue: both must give the same record or the
// same error; the text of the result ("error: ..." for a failure) is returned.
template <class R>
std::string read_both_ways(const Json& value) {
  // A separate copy to compare with afterwards. The constant read could still disturb the value
  // through a cast, and without this copy nothing would notice.
  const Json before = value;
  auto kept = codec::read<R>(value);
  // The temporary gives the rvalue read something it may take apart, while `value` stays whole for
  // the messages below.
  auto moved = codec::read<R>(Json(value));
  EXPECT_TRUE(json::json_equal(value, before)) << "an lvalue read changed its value";
  EXPECT_EQ(kept.has_value(), moved.has_value()) << json::compact(value);
  // Entered when at least one read failed. The side that succeeded, if there is one, is shown as
  // "(read)", so a disagreement prints as an error text against "(read)" and not as a bare
  // mismatch.
  if (!kept || !moved) {
    const std::string error = kept ? "(read)" : kept.error().display();
    EXPECT_EQ(error, moved ? "(read)" : moved.error().display()) << json::compact(value);
    return "error: " + error;
  }
  EXPECT_TRUE(*kept == *moved) << json::compact(value);
  // The text of one record is enough, since the line above has compared the two.
  return codec::to_text(*kept);
}

template <class R>
std::string read_error(std::string_view text) {
  // A text that reads after all comes back as "(read)", which matches no expected message, so the
  // calling table fails with the input beside it.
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
  // The array cases differ by direction. One element of two is too short, and the message names
  // the record and its size; three elements are too many, and the message speaks of the array
  // alone.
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

  // Note the split between `invalid type` and `invalid value`: -1 and 4294967296 (2^32, one past
  // the largest u32) are integers that do not fit, while 1.0 is refused as a floating point number
  // although its value is whole. 9223372036854775808 is 2^63, one past the largest i64.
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
  // An enumeration may also be written as a map with one key and a null value, so
  // `{"blocked":null}` reads like `"blocked"`.
  auto m = codec::read<Mixed>(j(R"({"version":1,"tags":["a"],"status":{"blocked":null},"at":null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, WorkStatus::Blocked);
  EXPECT_FALSE(m->at);
  EXPECT_TRUE(m->flag);  // defaulted
  // Four elements for five fields: 2, the empty list, `ready` and 5 fill the first four in layout
  // order, and `flag` falls back to its default.
  auto a = codec::read<Mixed>(j(R"([2,[],"ready",5])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, 2u);
  EXPECT_EQ(*a->at, 5);
  EXPECT_TRUE(codec::read<Mixed>(j(R"([2,[],"ready",null,false])")));
  // A sixth element is refused even though the first five would make a whole record.
  EXPECT_EQ(read_error<Mixed>(R"([2,[],"ready",null,false,1])"),
            "invalid length 6, expected fewer elements in array");
}

TEST(RecordReading, FlattenedRecordReadsTheKeysItsRecordLeaves) {
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  // Results are the written text of the record, or "error: " and the message. In the first case
  // `name` appears once in the result, which shows that the inner optional of the same name stayed
  // empty.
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

// A work item with every kind of field given.
const std::string kWorkItemText =
    R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"w1","revision":3,"source_ref":{"source_id":)"
    R"("01ARZ3NDEKTSV4RRFFQ69G5FAW","locator":"work.md","source_revision":1,"source_fingerprint":"f",)"
    R"("pointer":null,"start_line":1,"end_line":2,"section_fingerprint":null},"title":"Work",)"
    R"("kind":null,"owner":"ana","required":true,"raw_status":"Ready","status":"ready","priority":"P1",)"
    R"("milestone":null,"score":5,"evidence_level":null,"summary":"s","next_action":"n","blocker":null,)"
    R"("acceptance":["a","b"],"tags":["t"],"paths":["src/a.cpp"],"archived":true})";

// The rvalue read may move strings and lists out of the value, so this goes through nested
// records, lists and identifiers to show that moving changes neither the record nor which error
// comes first.
TEST(RecordReading, RvalueReadingGivesTheSameRecordsAndErrors) {
  const std::string& item = kWorkItemText;
  const std::string ok = read_both_ways<WorkItem>(j(item));
  // The table below compares against `ok`, so a failure here has to be seen first; otherwise two
  // equal error texts could pass as agreement.
  EXPECT_FALSE(ok.starts_with("error")) << ok;
  // An identifier in lower case reads as the canonical upper-case one either way.
  Json lower = j(item);
  // Both identifiers are lowered, the one of the item and the one nested in `source_ref`. The
  // result must equal `ok` letter for letter, which holds only if they are written in upper case
  // again.
  lower["id"] = "01arz3ndektsv4rrffq69g5fav";
  lower["source_ref"]["source_id"] = "01arz3ndektsv4rrffq69g5faw";
  EXPECT_EQ(read_both_ways<WorkItem>(lower), ok);

  struct Case {
    std::string_view pointer;  // a member to change or (null value) remove
    Json value;
    // An empty text stands for `ok`, meaning that the change must leave the record as it was.
    std::string_view result;
  };
  // The two identifier cases fail for different reasons: the first has 25 characters in place of
  // 26, the second has 26 but starts with a U, which the alphabet lacks.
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
    // The pointer is split for removal, since a member is erased through its parent:
    // `/source_ref/locator` becomes the object at `/source_ref` and the key `locator`.
    const Json::json_pointer at{std::string(c.pointer)};
    // Null is taken as the order to remove, so this table cannot also express a member that is set
    // to null.
    if (c.value.is_null())
      changed[at.parent_pointer()].erase(at.back());
    else
      changed[at] = c.value;
    // `read_both_ways` compares the constant and rvalue reads itself; this line adds that the
    // shared outcome is the expected one.
    EXPECT_EQ(read_both_ways<WorkItem>(changed), c.result.empty() ? ok : std::string(c.result)) << c.pointer;
  }
}

TEST(RecordWriting, FieldOrderTextAndSortedValue) {
  // `at` is empty here, so it must be missing from the three written forms below.
  Mixed m{7, {"x", "y"}, WorkStatus::InProgress, std::nullopt, false};
  EXPECT_EQ(codec::to_text(m), R"({"version":7,"tags":["x","y"],"status":"in_progress","flag":false})");
  // A `Json` object keeps its keys sorted, so going through `to_json` gives alphabetical order,
  // where the direct text above keeps the order of the layout.
  EXPECT_EQ(json::compact(codec::to_json(m)),
            R"({"flag":false,"status":"in_progress","tags":["x","y"],"version":7})");
  EXPECT_EQ(
      codec::to_pretty_text(m),
      "{\n  \"version\": 7,\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n  \"status\": \"in_progress\",\n"
      "  \"flag\": false\n}");
  // With a value set, the omitted field is written again; a negative one also checks the sign on
  // the way out and back.
  m.at = -3;
  EXPECT_EQ(codec::read<Mixed>(j(codec::to_text(m)))->at, -3);
}

TEST(UlidField, LengthAndAlphabet) {
  EXPECT_TRUE(ulid::check_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(ulid::check_ulid_text("01arz3ndektsv4rrffq69g5fav"));
  // The length is tested apart from the alphabet: this text has valid characters but is one short
  // of 26.
  EXPECT_EQ(ulid::check_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FA").error().display(), "invalid length");
  EXPECT_EQ(ulid::check_ulid_text("01ARZ3NDEKTSV4RRFFQ69G5FAU").error().display(), "invalid character");
  // 26 characters of five bits make 130 bits, but a ULID has 128, so the first character can be 7
  // at most. The 8 belongs to the alphabet and is still reported as an invalid character because
  // of where it stands.
  EXPECT_EQ(ulid::check_ulid_text("81ARZ3NDEKTSV4RRFFQ69G5FAV").error().display(), "invalid character");
  // The lower-case spelling reads as the same identifier, and is written back in upper case.
  auto lower = codec::read<SourceRef>(j(R"(["01arz3ndektsv4rrffq69g5fav","a",1,"f",null,null,null])"));
  auto upper = codec::read<SourceRef>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","a",1,"f",null,null,null])"));
  ASSERT_TRUE(lower && upper);
  // The members are compared, not the texts, so the lower-case identifier must already be
  // canonical inside the record.
  EXPECT_EQ(*lower, *upper);
}

}  // namespace
}  // namespace kiv::core::codec

namespace kiv::core::codec {
namespace {

struct GitMerge {
  std::string source_ref;
  std::string target_ref;
  bool operator==(const GitMerge&) const = default;
};
struct SourceMerge {
  std::string locator;
  bool operator==(const SourceMerge&) const = default;
};
struct Merge {
  // The alternative held decides which tag is written, and the tag read decides which alternative
  // is built.
  std::variant<GitMerge, SourceMerge> value;
  bool operator==(const Merge&) const = default;
};
}  // namespace
KIV_RECORD(GitMerge);
KIV_RECORD_LAYOUT(GitMerge, .fields = {field<&R::source_ref>(), field<&R::target_ref>()});
KIV_RECORD(SourceMerge);
KIV_RECORD_LAYOUT(SourceMerge, .fields = {field<&R::locator>()});
KIV_TAGGED(Merge);
// The names pair with the variant's alternatives by position: `git` is the first, `GitMerge`, and
// `source` the second, `SourceMerge`. Reordering one list without the other would read a tag as
// the wrong record.
KIV_TAGGED_LAYOUT(Merge, .tag = "kind", .variants = {"git", "source"}, .name = "BranchMergeInput");
namespace {

TEST(TaggedRecords, TagThenVariantFields) {
  Json v = *json::parse(R"({"kind":"git","source_ref":"a","target_ref":"b"})");
  // `GitMerge` refuses keys it does not know, yet this object also holds `kind`; the read succeeds
  // only because the tag is kept away from the variant's own fields.
  auto m = codec::read<Merge>(v);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Merge{GitMerge{"a", "b"}}));
  EXPECT_EQ(codec::to_text(*m), R"({"kind":"git","source_ref":"a","target_ref":"b"})");
  EXPECT_TRUE(json::json_equal(codec::to_json(*m), v));
  EXPECT_EQ(codec::read<Merge>(*json::parse(R"({"kind":"svn"})")).error().display(),
            "unknown variant `svn`, expected `git` or `source`");
  EXPECT_EQ(codec::read<Merge>(*json::parse("{}")).error().display(), "missing field `kind`");
  // The message lists the fields of the chosen variant alone, without `kind` and without those of
  // `SourceMerge`.
  EXPECT_EQ(codec::read<Merge>(*json::parse(R"({"kind":"git","source_ref":"a","target_ref":"b","x":1})"))
                .error()
                .display(),
            "unknown field `x`, expected `source_ref` or `target_ref`");
}

}  // namespace
}  // namespace kiv::core::codec

// ---- reading straight from text -------------------------------------------------------------------

namespace kiv::core::codec {

// A record with the kinds a work item lacks: a map, any JSON value, a signed 32-bit integer, a
// floating point number and a check.
struct Bundle {
  std::string id;  // ULID
  std::map<std::string, uint32_t> counts;
  // Holds whatever JSON stands there, and is shown to the screen as one whole value and not string
  // by string.
  Json extra;
  int32_t delta = 0;
  std::optional<double> weight;
  bool operator==(const Bundle&) const = default;
};

namespace {
// Runs on a whole record, as the layout's `.check`, and can refuse values that are fine field by
// field. The tests use it to show that a `delta` of 13 makes the screened read give up as well.
Status check_bundle(const Bundle& b) {
  if (b.delta == 13) return fail(Error::json("unlucky delta"));
  return {};
}
}  // namespace

KIV_RECORD(Bundle);
// `id` is stored as a plain string; `AsUlid` is what makes reading check its length and alphabet.
KIV_RECORD_LAYOUT(Bundle, .check = check_bundle,
                  .fields = {field<&R::id, AsUlid>(), field<&R::counts>(), field<&R::extra>().defaulted(),
                             field<&R::delta>().defaulted(), field<&R::weight>()});

namespace {

using core::testing::j;

// Says yes to everything but one chosen key or text, and remembers what it was asked.
class ScreenForTest final : public codec::TextScreen {
 public:
  std::string refused = "\x01never";
  std::vector<std::string> keys, texts;
  std::vector<Json> values;
  // The question is recorded before it is answered, so a refused key is listed too. The view is
  // copied into a string, as it need not outlive the call.
  bool clean_key(std::string_view key) override {
    keys.emplace_back(key);
    return key != refused;
  }
  bool clean_text(std::string_view text) override {
    texts.emplace_back(text);
    return text != refused;
  }
  // Values are matched by their compact text, so `refused` must be spelled that way, without
  // spaces and with sorted keys.
  bool clean_value(const Json& value) override {
    values.push_back(value);
    return json::compact(value) != refused;
  }
};

// The screened read of `text`: whether it answered; when it did, the long way (parse, last key wins,
// then read) must have read the same record.
template <class R>
bool screened_agrees(std::string_view text) {
  ScreenForTest screen;
  std::optional<R> fast = codec::read_screened_text<R>(text, screen);
  // Giving up is no failure here. The caller knows whether an answer was due and checks the
  // returned flag.
  if (!fast) return false;
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  // Still true, because the screened read did answer; the failed expectation above has already
  // marked the test.
  if (!parsed) return true;
  auto slow = codec::read<R>(std::move(*parsed));
  EXPECT_TRUE(slow) << text << " -> " << (slow ? "" : slow.error().display());
  if (slow) {
    EXPECT_TRUE(*slow == *fast) << text;
  }
  return true;
}

// The one-pass text read of `text` against the long way: a record it reads, the long way reads too (a
// key given twice: last wins); a text the long way reads with every key once, it reads the same.
template <class R>
void text_read_agrees(std::string_view text) {
  auto direct = codec::read_text<R>(text);
  auto last_wins = json::parse(text);
  // A parse failure is wrapped as a `Result<R>`, so that bad text and a bad record look the same
  // in the checks below.
  auto long_way = last_wins ? codec::read<R>(*last_wins) : Result<R>(std::unexpected(last_wins.error()));
  // If the direct read fails, nothing is compared at this point: the error texts of the two ways
  // may differ.
  if (direct) {
    ASSERT_TRUE(long_way) << text << " -> " << long_way.error().display();
    EXPECT_TRUE(*direct == *long_way) << text;
  }
  // The second parse, which refuses repeated keys, limits the demand. For a text like
  // `{"a":1,"a":2}` the direct read may fail where the long way takes the last value, so success
  // is required only when keys are unique.
  if (long_way && json::parse(text, {.duplicates = json::DuplicateKeys::Refuse})) {
    ASSERT_TRUE(direct) << text << " -> " << direct.error().display();
  }
}

std::string written_item() {
  // Going through a record gives the text in the order the library writes it, starting with
  // `archived` and ending with `paths`, unlike the constant. The replacement cases depend on those
  // two ends.
  return codec::to_text(*codec::read<WorkItem>(j(kWorkItemText)));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Replaces the first match only. The opening quote in a pattern such as `"id":` keeps it from
  // matching inside `"source_id":`. A pattern that is not found fails the test and leaves the text
  // unchanged.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ScreenedRead, AnswersForWhatTheSystemWrites) {
  const WorkItem item = *codec::read<WorkItem>(j(kWorkItemText));
  WorkItem bare = item;
  // The second item takes the other branch of several fields: a false flag, an empty optional, a
  // negative score, an empty list, and a string whose quotes, backslash, newline and tab have to
  // be escaped and read back.
  bare.archived = false;
  bare.owner.reset();
  bare.score = -9;
  bare.acceptance.clear();
  bare.meta.source_ref.pointer = "#a \"quoted\"\\ line\nnext\ttab é ✓";
  ScreenForTest screen;
  for (const WorkItem& w : {item, bare}) {
    // One screen serves these reads and the ones below, so remembered answers about keys must not
    // leak from one record type into another.
    const auto fast = codec::read_screened_text<WorkItem>(codec::to_text(w), screen);
    ASSERT_TRUE(fast) << codec::to_text(w);
    EXPECT_EQ(*fast, w);
  }

  Goal goal{item.meta, "Ship", "active", "P0", {"works", "fast"}, "sum"};
  Plan plan{item.meta, "Plan", "draft", {"libs"}, "s", "feature", {"a"}};
  Rule rule{item.meta, "Keep it small", Severity::Soft, Scope{ScopeKind::Path, "libs/"}, {"x"}};
  Decision decision{item.meta,
                    "Use SQLite",
                    DecisionStatus::Accepted,
                    "Accepted",
                    "d",
                    "r",
                    {"w1"},
                    {"a"},
                    std::nullopt,
                    DocumentVersion{"01ARZ3NDEKTSV4RRFFQ69G5FAW", "d1", "sha"}};
  // An optional without a value differs from every record, so these comparisons also fail if the
  // read gives up.
  EXPECT_EQ(codec::read_screened_text<Goal>(codec::to_text(goal), screen), goal);
  EXPECT_EQ(codec::read_screened_text<Plan>(codec::to_text(plan), screen), plan);
  EXPECT_EQ(codec::read_screened_text<Rule>(codec::to_text(rule), screen), rule);
  EXPECT_EQ(codec::read_screened_text<Decision>(codec::to_text(decision), screen), decision);
  const std::vector<WorkItem> list{item, bare};
  EXPECT_EQ(codec::read_screened_text<std::vector<WorkItem>>(codec::to_text(list), screen), list);

  // Limits of the integer fields: 4294967295 is the largest u32, and the smallest i32 is written
  // as a difference because 2147483648 does not fit a 32-bit int.
  const Bundle bundle{"01ARZ3NDEKTSV4RRFFQ69G5FAV",
                      {{"a", 1}, {"b", 4294967295u}},
                      j(R"({"k":[1,"\u00e9"]})"),
                      -2147483647 - 1,
                      std::nullopt};
  EXPECT_EQ(codec::read_screened_text<Bundle>(codec::to_text(bundle), screen), bundle);
  const Named named{{"p", std::nullopt}, "n", {"x"}};
  EXPECT_EQ(codec::read_screened_text<Named>(codec::to_text(named), screen), named);
}

TEST(ScreenedRead, GivesUpOutsideThePlainFormAndAgreesWhereItAnswers) {
  const std::string item = written_item();
  // Built from the record, not typed out, so it matches the written `source_ref` member exactly
  // and `replaced` can find it.
  const std::string source_ref =
      R"("source_ref":)" + codec::to_text(codec::read<WorkItem>(j(item))->meta.source_ref);
  struct Case {
    std::string_view from, to;
    // False means that the screened read must give up, even where the long way could read the
    // text, as with the status written as `{"ready":null}`.
    bool answers;
  };
  // Each entry makes one edit to a text that is otherwise answered, so a wrong result points to
  // that edit. The number pairs sit on the borders: 9223372036854775807 is 2^63 - 1 and passes,
  // one more does not; 18446744073709551615 is 2^64 - 1 and passes for the unsigned `revision`.
  const Case cases[] = {
      // Escapes: the simple ones are unescaped, \u is left to the long way.
      {R"("title":"Work")", R"("title":"W\"o\\r\/k\b\f\n\r\t")", true},
      {R"("title":"Work")", R"("title":"W\u006frk")", false},
      {R"("title":"Work")", R"("title":"W\x")", false},
      // UTF-8: valid characters pass, a broken sequence or a raw control character does not.
      {R"("title":"Work")", "\"title\":\"W\xc3\xb6rk \xe2\x9c\x93\"", true},
      {R"("title":"Work")", "\"title\":\"W\xc3rk\"", false},
      {R"("title":"Work")", "\"title\":\"W\xffrk\"", false},
      {R"("title":"Work")", "\"title\":\"W\x01rk\"", false},
      {R"("title":"Work")", "\"title\":\"Wo\x7frk\"", true},
      // Numbers: canonical integers in range only.
      {R"("score":5)", R"("score":-9223372036854775808)", true},
      {R"("score":5)", R"("score":9223372036854775807)", true},
      {R"("score":5)", R"("score":9223372036854775808)", false},
      {R"("score":5)", R"("score":-9223372036854775809)", false},
      {R"("score":5)", R"("score":5.0)", false},
      {R"("score":5)", R"("score":5e0)", false},
      {R"("score":5)", R"("score":-0)", false},
      {R"("score":5)", R"("score":05)", false},
      {R"("score":5)", R"("score":0)", true},
      {R"("score":5)", R"("score":-)", false},
      {R"("revision":3)", R"("revision":18446744073709551615)", true},
      {R"("revision":3)", R"("revision":18446744073709551616)", false},
      {R"("revision":3)", R"("revision":-1)", false},
      // Keys: repeated, unknown (even where the record passes over them), aliases.
      {R"("title":"Work")", R"("title":"Work","title":"Work")", false},
      {R"("title":"Work")", R"("title":"Work","zz":1)", false},
      {R"("revision":3)", R"("revision":3,"zz":1)", false},
      {R"("locator":"work.md")", R"("locator":"work.md","zz":1)", false},
      {R"("locator":"work.md")", R"("locator":"work.md","locator":"w")", false},
      // A key that only starts like the one expected next, or runs past it, or the text ending inside one.
      {R"("title":"Work")", R"("titl":"Work")", false},
      {R"("title":"Work")", R"("titles":"Work")", false},
      {R"("locator":"work.md")", R"("locators":"work.md")", false},
      {R"("paths":["src/a.cpp"]})", R"("paths":["src/a.cpp"],"pat)", false},
      // Missing, null and wrongly kinded fields.
      {R"("title":"Work",)", "", false},
      {R"("archived":true,)", "", true},
      {R"("owner":"ana")", R"("owner":null)", true},
      {R"("title":"Work")", R"("title":null)", false},
      {R"("title":"Work")", R"("title":1)", false},
      {R"("required":true)", R"("required":1)", false},
      {R"("required":true)", R"("required":tru)", false},
      {R"("required":true)", R"("required":truee)", false},
      {R"("tags":["t"])", R"("tags":"t")", false},
      {R"("tags":["t"])", R"("tags":["t",null])", false},
      {R"("tags":["t"])", R"("tags":["t",])", false},
      {R"("tags":["t"])", R"("tags":[])", true},
      // Identifiers, enumerations, the array form of a record.
      {R"("id":"01ARZ3NDEKTSV4RRFFQ69G5FAV")", R"("id":"01arz3ndektsv4rrffq69g5fav")", true},
      {R"("id":"01ARZ3NDEKTSV4RRFFQ69G5FAV")", R"("id":"01ARZ3NDEKTSV4RRFFQ69G5FAU")", false},
      {R"("id":"01ARZ3NDEKTSV4RRFFQ69G5FAV")", R"("id":"01ARZ3NDEKTSV4RRFFQ69G5FA")", false},
      {R"("status":"ready")", R"("status":{"ready":null})", false},
      {R"("status":"ready")", R"("status":"done")", false},
      {source_ref, R"("source_ref":["01ARZ3NDEKTSV4RRFFQ69G5FAW","w",1,"f",null,null,null])", false},
      // White space where the parser allows it, and nothing after the value.
      {R"({"archived":)", " \t\n\r{ \"archived\" :\n", true},
      {R"("paths":["src/a.cpp"]})", "\"paths\" : [ \"src/a.cpp\" ] } \r\n", true},
      {R"("paths":["src/a.cpp"]})", R"("paths":["src/a.cpp"]}x)", false},
      {R"("paths":["src/a.cpp"]})", R"("paths":["src/a.cpp"]}})", false},
      {R"("paths":["src/a.cpp"]})", R"("paths":["src/a.cpp"])", false},
      {R"({"archived")", "\f{\"archived\"", false},
  };
  for (const Case& c : cases) {
    const std::string text = replaced(item, c.from, c.to);
    // Two checks in one: the returned flag is compared here, and `screened_agrees` itself compares
    // the records when there is an answer.
    EXPECT_EQ(screened_agrees<WorkItem>(text), c.answers) << text;
  }
  // Members in any order read the same.
  std::vector<std::string> reversed;
  // The items come out in key order and each is put at the front, so the list ends up in reverse
  // alphabetical order. That differs from the written order and defeats a reader that relies on
  // meeting the expected key next.
  const Json item_value = j(item);
  for (const auto& [key, value] : item_value.items())
    reversed.insert(reversed.begin(), json::compact(Json{{key, value}}));
  std::string reordered = "{";
  // Each member was printed as an object of its own, `{"score":5}`; dropping the first and last
  // character leaves `"score":5`. The comma after the final member is then turned into the closing
  // brace.
  for (const std::string& member : reversed) reordered += member.substr(1, member.size() - 2) + ",";
  reordered.back() = '}';
  EXPECT_TRUE(screened_agrees<WorkItem>(reordered)) << reordered;

  struct OtherCase {
    std::string_view text;
    bool answers;
  };
  // `title` alone is accepted as the alias of `name`, but together with `name` it counts as a
  // repeated field and the read gives up.
  const OtherCase named[] = {
      {R"({"id":"p","title":"t"})", true},
      {R"({"title":"t","id":"p","notes":["x"]})", true},
      {R"({"id":"p","name":"n","title":"t"})", false},
      {R"({"name":"n"})", false},
      {R"({"id":"p","name":"n","zz":1})", false},
      {R"(["p","n"])", false},
  };
  for (const auto& c : named) EXPECT_EQ(screened_agrees<Named>(c.text), c.answers) << c.text;
  // A field built by hand has no screened step: its record is always left to the long way.
  EXPECT_FALSE(screened_agrees<Shouted>(R"({"client":"ab","conversation":"c"})"));
  // The array form is given up on for the outermost value too, as it is for the nested
  // `source_ref` above.
  EXPECT_FALSE(screened_agrees<Mixed>(R"([1,[],"ready"])"));

  // `nested(2)` gives `[[]]`: as many opening brackets as closing ones, with nothing inside.
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
  };
  const std::string deep_ok =
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":)" + nested(31) + R"(,"weight":null})";
  // One level decides: 31 lists inside `extra` are answered, 32 are not. With the record's own
  // brace the texts nest 32 and 33 deep.
  const std::string too_deep =
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":)" + nested(32) + R"(,"weight":null})";
  // For the floating point `weight` the screened read takes whole numbers such as 2 and -2, and
  // leaves 2.5 to the long way. `delta` covers both sides of its range: -2147483648 fits,
  // 2147483648 does not.
  const OtherCase bundle[] = {
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{"a":1,"b":2},"weight":2})", true},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{"b":1,"a":2},"weight":-2})", true},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{"a":1,"a":2},"weight":null})", false},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{"a":-1},"weight":null})", false},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"weight":2.5})", false},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"weight":null,"delta":13})", false},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"weight":null,"delta":-2147483648})", true},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"weight":null,"delta":2147483648})", false},
      // Any JSON value is parsed from its own text, \u escapes and floating point numbers included.
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":{"a":["\u00e9",1.5e3,{}]},"weight":null})",
       true},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":"a\"}","weight":null})", true},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":{"a":1,"a":2},"weight":null})", false},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":[1,}],"weight":null})", false},
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{},"extra":01,"weight":null})", false},
      {deep_ok, true},
      {too_deep, false},
  };
  for (const auto& c : bundle) EXPECT_EQ(screened_agrees<Bundle>(c.text), c.answers) << c.text;
}

TEST(ScreenedRead, ScreenIsAskedAboutEveryKeyAndString) {
  const std::string text = R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{"ck":1},"extra":{"ek":"ev"},)"
                           R"("weight":null})";
  ScreenForTest all;
  ASSERT_TRUE(codec::read_screened_text<Bundle>(text, all));
  // Keys are listed in the order of the text. `ck` is among them because map keys are asked about,
  // but `ek` is not: it lies inside `extra`, which goes to `clean_value` whole.
  EXPECT_EQ(all.keys, (std::vector<std::string>{"id", "counts", "ck", "extra", "weight"}));
  // For the same reason `ev` is missing here, and the identifier is the one string asked about on
  // its own.
  EXPECT_EQ(all.texts, (std::vector<std::string>{"01ARZ3NDEKTSV4RRFFQ69G5FAV"}));
  ASSERT_EQ(all.values.size(), 1u);
  EXPECT_EQ(json::compact(all.values[0]), R"({"ek":"ev"})");

  // Every key and string of a work item is asked about: refusing any one of them makes the read give up.
  const std::string item = written_item();
  ScreenForTest seen;
  ASSERT_TRUE(codec::read_screened_text<WorkItem>(item, seen));
  for (std::string_view expected : {"id", "source_id", "locator", "archived", "paths"})
    EXPECT_NE(std::find(seen.keys.begin(), seen.keys.end(), expected), seen.keys.end()) << expected;
  // `ready` comes from the enumeration and `Ready` from a plain string, so both kinds are
  // screened; "b" is the second element of a list.
  for (std::string_view expected :
       {"01ARZ3NDEKTSV4RRFFQ69G5FAW", "work.md", "ready", "Ready", "src/a.cpp", "b"})
    EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), expected), seen.texts.end()) << expected;
  std::vector<std::string> asked = seen.keys;
  asked.insert(asked.end(), seen.texts.begin(), seen.texts.end());
  for (const std::string& one : asked) {
    // A new screen for each refused text, since answers about field keys are remembered per screen
    // and an earlier yes would hide the refusal.
    ScreenForTest screen;
    screen.refused = one;
    EXPECT_FALSE(codec::read_screened_text<WorkItem>(item, screen)) << one;
  }
  ScreenForTest no_value;
  no_value.refused = R"({"ek":"ev"})";
  EXPECT_FALSE(codec::read_screened_text<Bundle>(text, no_value));
}

// A record's own keys are asked about once per screen, however many records it reads; the answer, yes or
// no, holds for every later record. Map keys are not record keys: they are asked about each time.
TEST(ScreenedRead, FieldKeysAreAskedOncePerScreen) {
  const std::string item = written_item();
  ScreenForTest screen;
  ASSERT_TRUE(codec::read_screened_text<WorkItem>(item, screen));
  const std::vector<std::string> first = screen.keys;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(codec::read_screened_text<WorkItem>(item, screen));
  // Nothing was added by three more reads, nested records included, as the first list also holds
  // the keys of `source_ref`.
  EXPECT_EQ(screen.keys, first);

  ScreenForTest refusing;
  refusing.refused = "title";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(codec::read_screened_text<WorkItem>(item, refusing));
  // The three reads fail but `title` is asked about once, so the no was remembered and not taken
  // for "not asked yet".
  EXPECT_EQ(std::count(refusing.keys.begin(), refusing.keys.end(), "title"), 1);

  const std::string text = R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","counts":{"ck":1},"weight":null})";
  ScreenForTest maps;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(codec::read_screened_text<Bundle>(text, maps));
  // The second read adds just `ck`. Map keys come from the data, so an answer given for one record
  // says nothing about the next.
  EXPECT_EQ(maps.keys, (std::vector<std::string>{"id", "counts", "ck", "weight", "ck"}));
}

// Mutated work item texts: whenever the screened read answers, the long way read the same record.
TEST(ScreenedRead, MutatedTextsAgreeWithTheLongWay) {
  const std::string item = written_item();
  const Json members = j(item);
  // A fixed seed repeats the same run, so a failing text can be reproduced. `std::shuffle` may use
  // the generator differently in another standard library, which changes the sequence there.
  std::mt19937 random(20261217);
  // Gives 0 to n - 1. n must not be zero, as the remainder would be undefined, so callers pass a
  // size plus one or check for an empty text first.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Pieces that matter to a scanner: structural characters, parts of numbers and words, escapes, a
  // raw control character, and UTF-8 both whole and broken.
  const std::string_view bytes[] = {" ",   "\t",   "\n",   "\"",       "\\",   ",",    ":", "{", "}",
                                    "[",   "]",    "0",    "-",        ".",    "e",    "n", "u", "\\u0041",
                                    "\\n", "\x01", "\xc3", "\xc3\xa9", "\xff", "null", "1"};
  // Each ends in a comma so that it can follow an opening brace directly. Many repeat a key the
  // item already has, which is how repeated keys with differing values arise.
  const std::string_view inserted_members[] = {
      R"("title":"x",)",
      R"("zz":1,)",
      R"("owner":null,)",
      R"("id":"01arz3ndektsv4rrffq69g5fav",)",
      R"("score":-0,)",
      R"("tags":[],)",
      R"("title":"\u0041",)",
      R"("title":"a\nb",)",
      R"("archived":false,)",
      R"("source_ref":["01ARZ3NDEKTSV4RRFFQ69G5FAW","w",1,"f",null,null,null],)",
      R"("status":{"ready":null},)",
      R"("locator":"x",)",
      R"("name":"x",)"};
  const char* values[] = {"null",    "1",         "-1",
                          "\"s\"",   "[]",        "{}",
                          "true",    "1.5",       "\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"",
                          "[\"a\"]", "\"ready\"", "18446744073709551616"};
  size_t answered = 0, gave_up = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Members in a random order, or the text as written.
    if (pick(3) == 0) {
      std::vector<std::pair<std::string, std::string>> shuffled;
      for (const auto& [key, value] : members.items()) shuffled.emplace_back(key, json::compact(value));
      std::shuffle(shuffled.begin(), shuffled.end(), random);
      text = "{";
      // The keys are quoted as they are, which works because the names of these members need no
      // escaping.
      for (size_t i = 0; i < shuffled.size(); ++i)
        text += (i ? ",\"" : "\"") + shuffled[i].first + "\":" + shuffled[i].second;
      text += "}";
    } else {
      text = item;
    }
    // One to three changes, applied one after the other, so a later one works on text that is
    // already damaged.
    const size_t changes = 1 + pick(3);
    for (size_t c = 0; c < changes; ++c) {
      switch (pick(6)) {
        case 0:
          text.insert(pick(text.size() + 1), bytes[pick(std::size(bytes))]);
          break;
        case 1:
          // A truncation in an earlier round of this loop can leave the text empty, and `pick(0)`
          // must not be called.
          if (!text.empty()) text.erase(pick(text.size()), 1);
          break;
        case 2:
          // Cuts the text at a random place, from nothing left to no change at all.
          text.resize(pick(text.size() + 1));
          break;
        case 3: {
          // Another member spliced in after an opening brace.
          const size_t brace = text.find('{', pick(text.size() + 1));
          // If no brace follows the random starting point, this change is skipped and the text
          // goes on as it is.
          if (brace != std::string::npos)
            text.insert(brace + 1, inserted_members[pick(std::size(inserted_members))]);
          break;
        }
        case 4: {
          // A member's value replaced.
          const size_t colon = text.find("\":", pick(text.size() + 1));
          if (colon == std::string::npos) break;
          // Stops at the first comma or closing brace, which need not be the end of the value:
          // with `"acceptance":["a","b"]` only `["a"` is replaced, leaving a stray `"b"]`. Such
          // broken texts are wanted here too.
          const size_t end = text.find_first_of(",}", colon);
          if (end == std::string::npos) break;
          // `colon` points at the closing quote of the key, so the value starts two characters on.
          // For `"score":5,` the end lies three after it, and 3 - 2 = 1 character is replaced.
          text.replace(colon + 2, end - colon - 2, values[pick(std::size(values))]);
          break;
        }
        default:
          // White space around the value is allowed, so this change alone keeps the text readable
          // and helps the count of answered rounds.
          text.insert(0, " ");
          text.push_back('\n');
      }
    }
    if (screened_agrees<WorkItem>(text))
      ++answered;
    else
      ++gave_up;
    // The same text goes through the one-pass reader as well, whether or not the screened read
    // answered.
    text_read_agrees<WorkItem>(text);
  }
  // Both ways were taken often enough for the comparison to mean something.
  EXPECT_GT(answered, 100u);
  // Either count near zero would mean that the mutations are too harsh or too mild, and that the
  // agreement above was hardly tested.
  EXPECT_GT(gave_up, 100u);
}

}  // namespace
}  // namespace kiv::core::codec
