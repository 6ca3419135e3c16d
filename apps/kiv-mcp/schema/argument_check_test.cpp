#include "kiv-mcp/schema/argument_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_details.hpp"
#include "core/error_report.hpp"

namespace kiv::mcp::schema {
namespace {

using core::Json;

// One tool whose schema holds the keywords whose reading is easy to get wrong.
const ArgumentChecks& checks() {
  static const ArgumentChecks held(std::vector<Tool>{Tool{
      .name = "probe",
      .description = "",
      .input_schema = Json::parse(R"({
        "type": "object", "additionalProperties": false,
        "properties": {
          "name": {"type": "string", "minLength": 1, "maxLength": 3, "pattern": "^[a-zé]+$"},
          "revision": {"type": "integer", "minimum": 0, "maximum": 9223372036854775807},
          "ratio": {"type": ["number", "null"], "minimum": 0, "maximum": 1},
          "change": {"oneOf": [
            {"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "string"}},
             "required": ["kind", "x"], "additionalProperties": false},
            {"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"],
             "additionalProperties": false}]}
        }})"),
      .annotations = {},
  }});
  return held;
}

TEST(ArgumentChecks, HoldEachKeywordAsJsonSchemaReadsIt) {
  struct Case {
    const char* arguments;
    const char* member;  // "" when the arguments fit
    const char* expected;
  };
  const Case cases[] = {
      // Lengths count characters: three two-byte characters fit a bound of 3, four do not.
      {R"({"name":"ééé"})", "", ""},
      {R"({"name":"éééé"})", "/name", "a string of at most 3 characters"},
      {R"({"name":""})", "/name", "a string of at least 1 character"},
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
      {R"({"other":1})", "/other", "a member named one of `change`, `name`, `ratio`, `revision`"},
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

}  // namespace
}  // namespace kiv::mcp::schema
