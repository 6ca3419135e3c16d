// What a reading error says of where a value went wrong (SchemaMismatchDetails): the first member that
// failed as a JSON pointer, what was expected there and what stood there, alike whether the record is read
// from text, from a stored value or from a tagged record's held members.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "core/ledger.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::codec {

namespace mismatch_probe {
// Two members, so that the array `["make"]` is one element short of the record.
struct Step {
  std::string command;
  std::vector<std::string> evidence;
};
struct Stop {};
struct Go {
  uint32_t speed = 0;
};
struct Act {
  std::variant<Stop, Go> value;
};
struct Meta {
  std::string origin;
};
// Holds one member for each way a path can run: a checked text, an optional number, an
// enumeration, a list of records, a map with free keys, a tagged record and a flattened one.
struct Probe {
  std::string session;
  std::optional<uint64_t> limit;
  WorkStatus status = WorkStatus::Unknown;
  std::vector<Step> steps;
  std::map<std::string, uint32_t> weights;
  std::optional<Act> act;
  Meta meta;
};
}  // namespace mismatch_probe

KIV_RECORD(mismatch_probe::Step);
KIV_RECORD_LAYOUT(mismatch_probe::Step, .fields = {field<&R::command>(), field<&R::evidence>()});
KIV_RECORD(mismatch_probe::Stop);
KIV_RECORD_LAYOUT(mismatch_probe::Stop, .fields = {});
KIV_RECORD(mismatch_probe::Go);
KIV_RECORD_LAYOUT(mismatch_probe::Go, .fields = {field<&R::speed>()});
KIV_TAGGED(mismatch_probe::Act);
// The names pair with the alternatives of `value` by position, `stop` with Stop and `go` with Go,
// so the two orders must change together.
KIV_TAGGED_LAYOUT(mismatch_probe::Act, .tag = "kind", .variants = {"stop", "go"});
KIV_RECORD(mismatch_probe::Meta);
KIV_RECORD_LAYOUT(mismatch_probe::Meta, .fields = {field<&R::origin>()});
KIV_RECORD(mismatch_probe::Probe);
// Flattening `meta` has two effects the cases rely on: a key that Probe does not know is left for
// Meta to refuse, and Probe itself cannot be read from an array.
KIV_RECORD_LAYOUT(mismatch_probe::Probe,
                  .fields = {field<&R::session, AsUlid>(), field<&R::limit>(), field<&R::status>(),
                             field<&R::steps>(), field<&R::weights>(), field<&R::act>(),
                             flattened<&R::meta>()});

namespace {

using core::testing::j;
using mismatch_probe::Probe;

// A valid probe with one member replaced (an empty value leaves it out).
std::string probe_text(std::string_view member = {}, std::string_view value = {}) {
  // `limit` is absent because it is optional: the base text is valid without it, and a case that
  // gives it takes the appending path below.
  const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"session", R"("01ARZ3NDEKTSV4RRFFQ69G5FAV")"},
      {"status", R"("ready")"},
      {"steps", R"([{"command":"make","evidence":["log"]}])"},
      {"weights", R"({"a":1})"},
      {"act", R"({"kind":"go","speed":1})"},
      {"origin", R"("host")"}};
  std::string text = "{";
  bool replaced = false;
  for (const auto& [key, given] : members) {
    std::string_view shown = given;
    if (key == member) {
      // Set before the skip, or a member left out on purpose would be appended at the end with no
      // value, which is not JSON.
      replaced = true;
      if (value.empty()) continue;
      shown = value;
    }
    // Only the opening brace stands in the text until a member is written, so the size tells
    // whether a comma is due, even when the first member was left out.
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(key) + "\":" + std::string(shown);
  }
  // A key that is not listed goes last: `limit` with `-1` ends the text with
  // `"origin":"host","limit":-1}`.
  if (!replaced && !member.empty()) text += ",\"" + std::string(member) + "\":" + std::string(value);
  return text + "}";
}

// The three parts of the error's details as a value that compares and prints as one, so a single
// expectation covers the member, what was expected and what was found.
struct Account {
  std::string member;
  std::string expected;
  std::optional<std::string> found;
  bool operator==(const Account&) const = default;
};

// Has to stand in Account's own namespace, where the test library finds it by argument lookup when
// it prints a mismatch.
std::ostream& operator<<(std::ostream& out, const Account& a) {
  return out << "{" << a.member << " | " << a.expected << " | " << a.found.value_or("(none)") << "}";
}

// A successful read and an error without details become accounts too, marked by a word in
// parentheses. No JSON pointer looks like that, being empty or starting with a slash, so such a
// result fails the comparison with a readable text instead of a null dereference.
Account account_of(const Result<Probe>& read) {
  if (read) return {"(read)", "", std::nullopt};
  EXPECT_EQ(read.error().kind, ErrorKind::Json);
  const auto* d = read.error().details<SchemaMismatchDetails>();
  if (!d) return {"(no details)", read.error().display(), std::nullopt};
  return {d->member, d->expected, d->found};
}

// Worded as `list_names` words three names or more, in the order the enumeration lists them; a
// status added or moved changes this text.
const std::string kStatuses =
    "one of `draft`, `planned`, `ready`, `claimed`, `in_progress`, `blocked`, `completed`, `cancelled`, "
    "`unknown`";
// A record that holds a flattened one hands it the keys it does not know, and that one refuses them naming
// its own, as the message does.
const std::string kProbeMembers = "a member named `origin`";

TEST(MismatchDetails, NameTheFirstMemberThatFailedInEveryContext) {
  // Both exceed the 64 bytes that the details show of a text or a key, so the expected accounts
  // end in the full length, 300 and 100 bytes.
  const std::string long_text(300, 'x');
  const std::string long_key(100, 'k');
  struct Case {
    std::string what;
    std::string text;
    Account account;
    // Where a stored value words it otherwise (an enumeration given as a number).
    std::optional<Account> stored;
  };
  // Each level puts its step in front as the error passes outwards: `/1` for the element, then
  // `/evidence`, `/1` for the second step and `/steps` give `/steps/1/evidence/1`. In a map key
  // `/` is written `~1` and `~` is written `~0`, so `a/b~c` becomes `a~1b~0c`. In the array form
  // of a tagged record the tag takes place 0, which puts `speed` at `/act/1`.
  const Case cases[] = {
      {"a session that is no ULID",
       probe_text("session", R"("nope")"),
       {"/session", std::string(kUlidExpected), R"(string "nope")"}},
      {"no session", probe_text("session", ""), {"/session", "a required member", std::nullopt}},
      {"an extra member", probe_text("colour", R"("red")"), {"/colour", kProbeMembers, "an unknown member"}},
      {"a negative limit", probe_text("limit", "-1"), {"/limit", "u64", "integer `-1`"}},
      {"a fractional limit", probe_text("limit", "2.5"), {"/limit", "u64", "floating point `2.5`"}},
      {"a status outside its names",
       probe_text("status", R"("done")"),
       {"/status", kStatuses, R"(string "done")"}},
      {"a status given as a number",
       probe_text("status", "3"),
       {"/status", kStatuses, std::nullopt},
       Account{"/status", "string or map", "integer `3`"}},
      {"an element of a nested list",
       probe_text("steps", R"([{"command":"a","evidence":[]},{"command":"b","evidence":["x",3]}])"),
       {"/steps/1/evidence/1", "a string", "integer `3`"}},
      {"a nested record without its member",
       probe_text("steps", R"([{"evidence":[]}])"),
       {"/steps/0/command", "a required member", std::nullopt}},
      {"a nested record in a short array form",
       probe_text("steps", R"([["make"]])"),
       {"/steps/0", "struct Step with 2 elements", "1 element"}},
      {"a map key that needs escaping",
       probe_text("weights", R"({"a/b~c":"x"})"),
       {"/weights/a~1b~0c", "u32", R"(string "x")"}},
      {"an unknown variant",
       probe_text("act", R"({"kind":"fly"})"),
       {"/act/kind", "`stop` or `go`", R"(string "fly")"}},
      {"a variant's own member",
       probe_text("act", R"({"speed":"fast","kind":"go"})"),
       {"/act/speed", "u32", R"(string "fast")"}},
      {"a tagged record's array form",
       probe_text("act", R"(["go","fast"])"),
       {"/act/1", "u32", R"(string "fast")"}},
      {"a flattened record's member", probe_text("origin", "7"), {"/origin", "a string", "integer `7`"}},
      {"the value itself", R"("probe")", {"", "struct Probe", R"(string "probe")"}},
      {"a long text, bounded",
       probe_text("session", "\"" + long_text + "\""),
       {"/session", std::string(kUlidExpected), "string \"" + std::string(64, 'x') + "\"... (300 bytes)"}},
      {"a long unknown key, bounded",
       probe_text(long_key, "1"),
       {"/" + std::string(64, 'k') + "... (100 bytes)", kProbeMembers, "an unknown member"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.text);
    EXPECT_EQ(account_of(read_text<Probe>(c.text)), c.account) << "read from text";
    // `stored` is set only for the status given as a number: a stored value is refused for its
    // type, while the text reader, meeting neither a quote nor a brace, answers with the accepted
    // names and no found value.
    EXPECT_EQ(account_of(read<Probe>(j(c.text))), c.stored.value_or(c.account)) << "read from a stored value";
  }
  // The unchanged probe must read, or the cases above could be failing on the base text and not on
  // the member they replace.
  EXPECT_EQ(account_of(read_text<Probe>(probe_text())).member, "(read)");
}

// The message a caller fixes stays as it is; the reading error's account goes with it into the report,
// and the text form shows it line by line.
TEST(MismatchDetails, TravelIntoTheInvalidInputThatReplacesTheReadingError) {
  const auto refused = read_text<Probe>(probe_text("session", R"("nope")"));
  ASSERT_FALSE(refused);
  // Only the details are carried over. The reading error's own message is dropped, so the member
  // and the expected form reach the report through them alone.
  const Error replaced = mismatch_error("tool arguments do not match the tool schema", refused.error());
  EXPECT_EQ(replaced.kind, ErrorKind::InvalidInput);
  const ErrorReport report = render_report(replaced);
  EXPECT_EQ(report.message, "invalid input: tool arguments do not match the tool schema");
  EXPECT_EQ(
      to_text(report),
      R"({"code":"InvalidInput","message":"invalid input: tool arguments do not match the tool schema",)"
      R"("details":{"expected":"a ULID: 26 Crockford base-32 characters","found":"string \"nope\"",)"
      R"("member":"/session"}})");
  EXPECT_EQ(
      render_details_text(report.details),
      "\n  Member: /session\n  Expected: a ULID: 26 Crockford base-32 characters\n  Found: string \"nope\"");
  // A missing member has no found value, and the text form then leaves the whole line out.
  const auto missing = read<Probe>(j(probe_text("session", "")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(render_details_text(render_report(mismatch_error("m", missing.error())).details),
            "\n  Member: /session\n  Expected: a required member");
  // An error that is no reading error has nothing to add.
  EXPECT_FALSE(render_report(mismatch_error("m", Error::storage("disk"))).details);
  // `at_member` only extends a path that exists; an error without details comes back unchanged and
  // gains none.
  EXPECT_FALSE(render_report(at_member(Error::invalid_input("x"), "key")).details);
}

}  // namespace
}  // namespace kiv::core::codec
