#include "kiv-mcp/schema/argument_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {
namespace {

using core::Json;

// One tool whose schema holds the keywords whose reading is easy to get wrong.
// The texts of the building blocks come from their own constructors.
Json probe_schema() {
  Json schema = Json::parse(R"({
        "type": "object", "additionalProperties": false,
        "properties": {
          "name": {"type": "string", "minLength": 1, "maxLength": 6, "pattern": "^[a-zé]+$"},
          "revision": {"type": "integer", "minimum": 0, "maximum": 9223372036854775807},
          "ratio": {"type": ["number", "null"], "minimum": 0, "maximum": 1},
          "change": {"oneOf": [
            {"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "string"}},
             "required": ["kind", "x"], "additionalProperties": false},
            {"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"],
             "additionalProperties": false}]}
        }})");
  Json& properties = schema["properties"];
  properties["note"] = text_property(16);
  properties["label"] = name_property(64);
  properties["digest"] = sha256_hex_property();
  properties["sha"] = source_sha_property();
  return schema;
}

const ArgumentChecks& checks() {
  static const ArgumentChecks held(std::vector<Tool>{
      Tool{.name = "probe", .description = "", .input_schema = probe_schema(), .annotations = {}}});
  return held;
}

TEST(ArgumentChecks, HoldEachKeywordAsJsonSchemaReadsIt) {
  struct Case {
    const char* arguments;
    const char* member;  // "" when the arguments fit
    const char* expected;
  };
  const Case cases[] = {
      // A bound counts characters, as JSON Schema does, and bytes, as the tools do: three two-byte
      // characters fit a bound of 6, four do not, and neither do seven one-byte ones.
      {R"({"name":"ééé"})", "", ""},
      {R"({"name":"éééé"})", "/name", "a string of at most 6 bytes"},
      {R"({"name":"abcdefg"})", "/name", "a string of at most 6 characters"},
      {R"({"name":""})", "/name", "a string of at least 1 character"},
      // Blank is white space only, Unicode's as the tools trim it; a name holds no control character.
      {R"({"note":" \t\u3000\u00a0"})", "/note", "a string that is not blank"},
      {R"({"note":"\u0085\u2028"})", "/note", "a string that is not blank"},
      {R"({"note":" x\u0007 "})", "", ""},
      {R"({"label":"\u2003\u205f"})", "/label", "a string that is not blank and holds no control character"},
      {R"({"label":"a\u0085b"})", "/label", "a string that is not blank and holds no control character"},
      {R"({"label":"a\u007f"})", "/label", "a string that is not blank and holds no control character"},
      {R"({"label":" a\u00a0b\u3000"})", "", ""},
      // Hashes in either case; a source hash of 40 or 64 digits, nothing between.
      {R"({"digest":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"})", "", ""},
      {R"({"digest":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345678"})", "/digest",
       "a SHA-256 digest of 64 hexadecimal digits"},
      {R"({"sha":"0123456789abcdef0123456789ABCDEF01234567"})", "", ""},
      {R"({"sha":"0123456789abcdef0123456789ABCDEF012345678"})", "/sha",
       "a full source hash of 40 or 64 hexadecimal digits"},
      // `$` ends the text: a final line feed does not match.
      {R"({"name":"ab\n"})", "/name", "a string matching ^[a-zé]+$"},
      {R"({"name":"A"})", "/name", "a string matching ^[a-zé]+$"},
      // Integers are compared exactly, past the reach of a double.
      {R"({"revision":9223372036854775807})", "", ""},
      {R"({"revision":9223372036854775808})", "/revision", "at most 9223372036854775807"},
      {R"({"revision":-1})", "/revision", "a non-negative integer"},
      {R"({"revision":1.0})", "/revision", "a non-negative integer"},
      {R"({"ratio":null})", "", ""},
      {R"({"ratio":1.5})", "/ratio", "at most 1"},
      {R"({"ratio":-0.5})", "/ratio", "at least 0"},
      {R"({"ratio":"x"})", "/ratio", "a number or null"},
      // Alternatives told apart by their `const` member: the chosen one's own refusal, else the member.
      {R"({"change":{"kind":"b"}})", "", ""},
      {R"({"change":{"kind":"a"}})", "/change/x", "a required member"},
      {R"({"change":{"kind":"c"}})", "/change/kind", "one of a, b"},
      {R"({"change":{}})", "/change/kind", "a required member"},
      {R"({"change":[]})", "/change", "an object"},
      {R"({"other":1})", "/other",
       "a member named one of `change`, `digest`, `label`, `name`, `note`, `ratio`, `revision`, `sha`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const core::Status fits = checks().check("probe", Json::parse(c.arguments));
    if (std::string(c.member).empty()) {
      EXPECT_TRUE(fits) << fits.error().display();
      continue;
    }
    ASSERT_FALSE(fits);
    EXPECT_EQ(core::render_report(fits.error()).message,
              "invalid input: tool arguments do not match the tool schema");
    const auto* details = fits.error().details<core::SchemaMismatchDetails>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->member, c.member);
    EXPECT_EQ(details->expected, c.expected);
  }
  EXPECT_TRUE(checks().check("unlisted", Json::parse(R"({"anything":1})")));
}

// A bound its tool words: the values that bound refuses get the rule's sentence, with the schema's details;
// what the member's type refuses stays the schema error. A text counted in characters takes as many
// many-byte characters.
TEST(ArgumentChecks, ABoundItsToolWordsIsRefusedInThoseWords) {
  Json schema = Json::parse(R"({"type": "object", "additionalProperties": false, "properties": {
        "text": {"type": ["string", "null"], "minLength": 1, "maxLength": 3},
        "keys": {"type": "array", "maxItems": 2, "items": {"type": "string", "minLength": 1}},
        "outer": {"type": "object", "properties": {"at": {"type": "integer", "maximum": 5}}}}})");
  MemberBounds bounds;
  bounds["probe"] = {
      MemberBound{.member = "/text",
                  .keywords = {"minLength", "maxLength"},
                  .words = [](const Refused& r) -> std::optional<std::string> {
                    return "text of " + value_at(r.arguments, r.pointer)->dump() + " refused";
                  },
                  .counts_characters = true},
      MemberBound{.member = "/keys",
                  .keywords = {"maxItems"},
                  .item_keywords = {"minLength"},
                  .words = [](const Refused&) -> std::optional<std::string> { return "keys refused"; }},
      MemberBound{.member = "/outer/at",
                  .keywords = {"maximum"},
                  .words = [](const Refused&) -> std::optional<std::string> { return "too late"; }},
  };
  const ArgumentChecks worded(
      std::vector<Tool>{Tool{.name = "probe", .description = "", .input_schema = schema, .annotations = {}}},
      std::move(bounds));
  struct Case {
    const char* arguments;
    const char* message;  // "" when the arguments fit
    const char* member;
  };
  const Case cases[] = {
      {R"({"text":"ééé"})", "", ""},
      {R"({"text":"abcd"})", R"(text of "abcd" refused)", "/text"},
      {R"({"text":""})", R"(text of "" refused)", "/text"},
      {R"({"text":7})", "tool arguments do not match the tool schema", "/text"},
      {R"({"keys":["a","b","c"]})", "keys refused", "/keys"},
      {R"({"keys":["a",""]})", "keys refused", "/keys/1"},
      {R"({"keys":["a",1]})", "tool arguments do not match the tool schema", "/keys/1"},
      {R"({"outer":{"at":6}})", "too late", "/outer/at"},
      {R"({"other":1})", "tool arguments do not match the tool schema", "/other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const core::Status fits = worded.check("probe", Json::parse(c.arguments));
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(fits) << fits.error().display();
      continue;
    }
    ASSERT_FALSE(fits);
    EXPECT_EQ(fits.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(fits.error().text, c.message);
    const auto* details = fits.error().details<core::SchemaMismatchDetails>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->member, c.member);
  }
}

}  // namespace
}  // namespace kiv::mcp::schema
