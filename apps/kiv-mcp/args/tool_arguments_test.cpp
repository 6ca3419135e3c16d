/*
 * Checks how JSON arguments become typed records, both for the tools' own records and for runtime
 * records that the command line reads too. Tables of argument texts run through reader<T>(), which
 * keeps only the outcome, and their refusals are compared by message or by details. Other tests
 * call read_tool_arguments directly to look at the values, the defaults and the array form. The
 * last test follows one record, Shared, through the plain codec reader, the published schema and
 * the tool's reader, which treat its members differently.
 */
#include "kiv-mcp/args/tool_arguments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error_report.hpp"
#include "kiv-mcp/args/operation_args.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/testing/reading.hpp"
#include "kiv-mcp/schema/record_schema.hpp"
#include "runtime/events/append_input.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/records/record_reads.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::mcp::args::testing {

// A record both programs read whose published form asks more than the command line: the command line may
// leave the work out and never gives the conversation or the branch, which the tool gives and, but for the
// branch, requires; the listing flag is the command line's own.
struct Shared {
  // Optional, so the codec itself accepts an absent or null work. The tool's refusal of both comes
  // from the check that runs after the read.
  std::optional<std::string> work;
  // Not optional, so the layout has to give it a default before the command line can read a record
  // without it.
  std::string conversation;
  std::optional<std::string> branch;
  uint64_t expected_revision = 0;
  bool active = false;
  bool operator==(const Shared&) const = default;
};

}  // namespace kiv::mcp::args::testing

namespace kiv::core::codec {
// The tools' records keep this declaration in a header and the layout in a source file. Both stand
// together here because the record is used by this test alone.
KIV_RECORD(mcp::args::testing::Shared);
// The order matters in two ways. It decides which of several absent members is reported first, and
// it puts the command line's flag last, so the four published members are the first four elements
// of an array and refusing a fifth keeps the flag out.
KIV_RECORD_LAYOUT(mcp::args::testing::Shared,
                  .fields = {field<&R::work>().tool_required(),
                             field<&R::conversation>().defaulted().tool_only().tool_required(),
                             field<&R::branch>().tool_only(), field<&R::expected_revision>(),
                             field<&R::active>().defaulted().command_line_only()});
}  // namespace kiv::core::codec

namespace kiv::mcp::args {
namespace {

using core::Json;
// The read tools read the records their operations run on in both programs.
using ContextArgs = runtime::working_context::CompileInput;
using ReadyArgs = runtime::status::ReadyInput;
using StatusArgs = runtime::status::StatusInput;
using WorkArgs = runtime::work_rows::WorkShowInput;
using WorkGraphRequest = runtime::work_graph::WorkGraphInput;
using SearchArgs = runtime::search::SearchInput;
using AssessManagementRequest = runtime::management::AssessInput;
// The write tools read the records their operations run on in both programs.
using EventArgs = runtime::events::AppendEventInput;
using EvidenceArgs = runtime::records::EvidenceAddInput;
using ReindexArgs = runtime::source_maintenance::SourceReindexArgs;
using PrepareCompletionArgs = runtime::workflow::CompletionArgs;

using testing::parse;
using testing::reader;

// Left open after a comma: each case that uses it adds at least the action and the closing brace.
// It holds the other required members, so a refusal comes from what the case adds.
constexpr std::string_view kTransition =
    R"({"work":"W-1","session":"01J0000000000000000000SES1","expected_revision":1,"reason":"r",)";

// One row of the table below. The reader is held as a std::function so that rows for different
// record types fit in one array.
struct Case {
  // Shown by SCOPED_TRACE when the row fails, since the rows share the same assertions.
  const char* what;
  std::function<core::Status(const Json&)> read;
  std::string arguments;
  bool accepted;
};

// Every mismatch gives the same schema error; an accepted value reads.
TEST(ToolArgumentsTest, ReadsOrRefusesEachShape) {
  const std::string t(kTransition);
  // The rows come in near pairs, so that one difference explains the outcome. A revision of 3
  // reads while 3.0 and 1e2 do not, although both are whole numbers, and a completion version of
  // 4294967295 fits u32 while 4294967296 does not. Null is accepted for an optional member such as
  // the completion, but refused for one that merely has a default, such as a limit. A limit of 0
  // and a negative verified_at read as well: this step does not hold them to a range.
  const Case cases[] = {
      {"revision integer", reader<Recover>(), R"({"request_id":"r","expected_revision":3})", true},
      {"revision zero", reader<Recover>(), R"({"request_id":"r","expected_revision":0})", true},
      {"revision u64 max", reader<Recover>(),
       R"({"request_id":"r","expected_revision":18446744073709551615})", true},
      {"revision float", reader<Recover>(), R"({"request_id":"r","expected_revision":3.0})", false},
      {"revision exponent", reader<Recover>(), R"({"request_id":"r","expected_revision":1e2})", false},
      {"revision negative", reader<Recover>(), R"({"request_id":"r","expected_revision":-1})", false},
      {"revision text", reader<Recover>(), R"({"request_id":"r","expected_revision":"3"})", false},
      {"revision null", reader<Recover>(), R"({"request_id":"r","expected_revision":null})", false},
      {"inspect numeric id", reader<Inspect>(), R"({"request_id":7})", false},
      {"inspect extra key", reader<Inspect>(), R"({"request_id":"a","x":1})", false},
      {"inspect empty", reader<Inspect>(), "{}", false},
      {"inspect array", reader<Inspect>(), R"(["a"])", true},
      {"not a record", reader<Inspect>(), R"("a")", false},
      {"action name", reader<TransitionArgs>(), t + R"("action":"complete"})", true},
      {"action unit map", reader<TransitionArgs>(), t + R"("action":{"complete":null}})", true},
      {"action map of one", reader<TransitionArgs>(), t + R"("action":{"complete":1}})", false},
      {"action capital", reader<TransitionArgs>(), t + R"("action":"Complete"})", false},
      {"no session", reader<TransitionArgs>(),
       R"({"work":"W","action":"block","expected_revision":1,"reason":"r"})", false},
      {"session not ulid", reader<TransitionArgs>(),
       R"({"work":"W","action":"block","session":"s","expected_revision":1,"reason":"r"})", false},
      {"completion null", reader<TransitionArgs>(), t + R"("action":"complete","completion":null})", true},
      {"completion empty", reader<TransitionArgs>(), t + R"("action":"complete","completion":{}})", false},
      {"completion of four", reader<TransitionArgs>(),
       t + R"("action":"complete","completion":[1,"abc","released",[["c",["e"]]]]})", true},
      {"completion of two", reader<TransitionArgs>(), t + R"("action":"complete","completion":[1,"abc"]})",
       false},
      {"completion null level", reader<TransitionArgs>(),
       t + R"("action":"complete","completion":{"version":1,"source_sha":"a","acceptance":[],"minimum_level":null}})",
       false},
      {"completion version u32 max", reader<TransitionArgs>(),
       t + R"("action":"complete","completion":{"version":4294967295,"source_sha":"a","acceptance":[]}})",
       true},
      {"completion version too big", reader<TransitionArgs>(),
       t + R"("action":"complete","completion":{"version":4294967296,"source_sha":"a","acceptance":[]}})",
       false},
      {"event null session", reader<EventArgs>(),
       R"({"expected_revision":0,"event_type":"a.b","summary":"s","session":null,"payload":0})", true},
      {"event no summary", reader<EventArgs>(), R"({"expected_revision":0,"event_type":"a.b"})", false},
      {"event naming the command line's payload file", reader<EventArgs>(),
       R"({"expected_revision":0,"event_type":"a.b","summary":"s","payload_file":"p.json"})", false},
      {"evidence without scope", reader<EvidenceArgs>(),
       R"({"expected_revision":0,"external_key":"E","evidence_type":"t","level":"unknown","summary":"s","locator":"l"})",
       false},
      {"evidence naming the command line's draft file", reader<EvidenceArgs>(),
       R"({"expected_revision":0,"external_key":"E","evidence_type":"t","level":"unknown","summary":"s","locator":"l","scope":[],"input":"e.json"})",
       false},
      {"evidence without its level", reader<EvidenceArgs>(),
       R"({"expected_revision":0,"external_key":"E","evidence_type":"t","summary":"s","locator":"l","scope":[]})",
       false},
      {"evidence negative time", reader<EvidenceArgs>(),
       R"({"expected_revision":0,"external_key":"E","evidence_type":"t","level":"unknown","summary":"s","locator":"l","scope":[],"verified_at":-1})",
       true},
      {"reindex", reader<ReindexArgs>(), R"({"expected_revision":3})", true},
      {"reindex without its revision", reader<ReindexArgs>(), "{}", false},
      {"reindex forced, as the command line alone may", reader<ReindexArgs>(),
       R"({"expected_revision":3,"force":true})", false},
      {"prepare completion", reader<PrepareCompletionArgs>(),
       R"({"work":"W","report":"r","evidence_key":"E","source_sha":"s","level":"released"})", true},
      {"prepare completion without its level", reader<PrepareCompletionArgs>(),
       R"({"work":"W","report":"r","evidence_key":"E","source_sha":"s"})", false},
      {"prepare completion naming the level by the command line's word", reader<PrepareCompletionArgs>(),
       R"({"work":"W","report":"r","evidence_key":"E","source_sha":"s","level":"released","level_name":"x"})",
       false},
      {"ready empty", reader<ReadyArgs>(), "{}", true},
      {"ready null limit", reader<ReadyArgs>(), R"({"limit":null})", false},
      {"ready limit zero", reader<ReadyArgs>(), R"({"limit":0})", true},
      {"ready fractional limit", reader<ReadyArgs>(), R"({"limit":2.5})", false},
      {"status null work", reader<StatusArgs>(), R"({"work":null})", false},
      {"context null work and budget", reader<ContextArgs>(), R"({"work":null,"budget":null})", true},
      {"context null goals", reader<ContextArgs>(), R"({"goals":null})", false},
      {"context session not ulid", reader<ContextArgs>(), R"({"session":"nope"})", false},
      {"work without key", reader<WorkArgs>(), "{}", false},
      {"graph null limit", reader<WorkGraphRequest>(), R"({"limit":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // parse() reports a text that is not valid JSON as a failure of its own, so a typing mistake
    // in a row cannot pass unnoticed as an expected refusal.
    core::Status read = c.read(parse(c.arguments));
    if (c.accepted) {
      // The error is asked for only when the expectation fails, because the streamed part is not
      // evaluated otherwise.
      EXPECT_TRUE(read) << read.error().display();
    } else {
      // ASSERT rather than EXPECT, because the next line needs an error to read. It leaves the
      // test function, so rows after a wrongly accepted one do not run.
      ASSERT_FALSE(read);
      // The whole text is compared, with the prefix of the error's kind, so that no reader's own
      // wording can leak into the message.
      EXPECT_EQ(read.error().display(), "invalid input: tool arguments do not match the tool schema");
    }
  }
}

// An array is matched by position, so these checks fix how many elements each record needs and
// what a dropped tail becomes.
TEST(ToolArgumentsTest, ReadsDefaultsAndTheArrayForm) {
  auto ready = read_tool_arguments<ReadyArgs>(parse(R"(["main"])"));
  ASSERT_TRUE(ready);
  // The single element goes to the branch and the limit falls back to 10. The initializer names
  // the limit first because designated initializers follow the struct's declaration, whereas the
  // array follows the layout.
  EXPECT_EQ(*ready, (ReadyArgs{.limit = 10, .branch = "main"}));
  // The branch is optional in an object but has no default in the layout, so the array must still
  // hold an element for it.
  EXPECT_FALSE(read_tool_arguments<ReadyArgs>(parse("[]")));
  // These two records accept an array without elements, unlike the one above.
  EXPECT_TRUE(read_tool_arguments<ContextArgs>(parse("[]")));
  EXPECT_TRUE(read_tool_arguments<WorkGraphRequest>(parse("[]")));
  // Four nulls stand for the four optional members; the limit, which comes last, is left to its
  // default.
  EXPECT_TRUE(read_tool_arguments<SearchArgs>(parse("[null,null,null,null]")));
  EXPECT_TRUE(read_tool_arguments<AssessManagementRequest>(parse(R"(["W",null])")));
  // The same rule as for the ready list: a null branch counts as given, a missing element does
  // not.
  EXPECT_FALSE(read_tool_arguments<AssessManagementRequest>(parse(R"(["W"])")));
  EXPECT_TRUE(read_tool_arguments<Recover>(parse(R"(["r",3])")));
  // Recover takes exactly two elements, so one is too few and three are too many.
  EXPECT_FALSE(read_tool_arguments<Recover>(parse(R"(["r"])")));
  EXPECT_FALSE(read_tool_arguments<Recover>(parse(R"(["r",3,4])")));

  auto event = read_tool_arguments<EventArgs>(
      parse(R"({"expected_revision":0,"event_type":"a","summary":"s","payload":null})"));
  ASSERT_TRUE(event);
  // An explicit null payload ends up as no payload, the same as leaving it out.
  EXPECT_FALSE(event->payload);

  // The completion's members are given in another order than its array form uses, which must not
  // matter in an object, where they are found by name.
  auto transition = read_tool_arguments<TransitionArgs>(
      parse(std::string(kTransition) +
            R"("action":"complete","completion":{"acceptance":[],"source_sha":"a","version":1}})"));
  ASSERT_TRUE(transition);
  ASSERT_TRUE(transition->completion);
  // The level was left out, which gives this default. An explicit null level is refused in the
  // table above.
  EXPECT_EQ(transition->completion->minimum_level, core::EvidenceLevel::LocallyVerified);
  EXPECT_TRUE(transition->completion->required_evidence.empty());
}

// The one message stays; the details say which member failed first and what the schema takes there.
TEST(ToolArgumentsTest, TheSchemaErrorNamesTheFirstMemberThatFailed) {
  // Adds the expected details to a row. There is no accepted flag, since every row here must be
  // refused.
  struct Named {
    const char* what;
    std::function<core::Status(const Json&)> read;
    std::string arguments;
    std::string details;
  };
  const std::string t(kTransition);
  // The member is a path from the root of the arguments, so a failure deep inside shows its way
  // down: /completion/acceptance/0/evidence is the missing evidence of the first acceptance entry.
  // A missing member has no `found`, because there is no value to describe.
  const Named cases[] = {
      {"a session that is no ULID", reader<ContextArgs>(), R"({"session":"nope"})",
       R"({"expected":"a ULID: 26 Crockford base-32 characters","found":"string \"nope\"","member":"/session"})"},
      {"a missing member", reader<WorkArgs>(), "{}", R"({"expected":"a required member","member":"/work"})"},
      {"an extra member", reader<Inspect>(), R"({"request_id":"a","x":1})",
       R"({"expected":"a member named `request_id`","found":"an unknown member","member":"/x"})"},
      {"a nested member", reader<TransitionArgs>(),
       t + R"("action":"complete","completion":{"version":"1","source_sha":"a","acceptance":[]}})",
       R"({"expected":"u32","found":"string \"1\"","member":"/completion/version"})"},
      {"an element of a nested list", reader<TransitionArgs>(),
       t + R"("action":"complete","completion":{"version":1,"source_sha":"a","acceptance":[{"criterion":"c"}]}})",
       R"({"expected":"a required member","member":"/completion/acceptance/0/evidence"})"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.what);
    core::Status read = c.read(parse(c.arguments));
    ASSERT_FALSE(read);
    // Rendering the report is what makes the details available beside the message, which display()
    // alone does not show.
    const core::ErrorReport report = core::render_report(read.error());
    EXPECT_EQ(report.message, "invalid input: tool arguments do not match the tool schema");
    // Guards the dereference below, as an error may carry no details.
    ASSERT_TRUE(report.details);
    // Compared as compact text, so the expected strings must keep the same key order and have no
    // spaces between members.
    EXPECT_EQ(core::json::compact(*report.details), c.details);
  }
}

// The command line reads the record without what only the tool gives or requires; the tool's schema
// publishes those members and requires the required ones, given and not null, and its reader refuses them
// absent or null as it refuses a missing required member; the command line's own member stays out of both.
TEST(ToolArgumentsTest, ToolOnlyAndToolRequiredMembersArePublishedAndRequiredForTheToolAlone) {
  using testing::Shared;
  // Calls the codec directly and so skips the two tool checks. That is how the record can be read
  // without work and conversation, and with the flag.
  const auto command_line = core::codec::read<Shared>(parse(R"({"expected_revision":3,"active":true})"));
  ASSERT_TRUE(command_line) << command_line.error().display();
  // Members left out of the text must equal the struct's own defaults, which the comparison covers
  // because the initializer omits them too.
  EXPECT_EQ(*command_line, (Shared{.expected_revision = 3, .active = true}));

  const Json schema = schema::record_schema(schema::record_input<Shared>());
  // The branch is published but missing from this list, since it is marked tool_only without
  // tool_required. The array comparison also fixes the order, which is the layout's.
  EXPECT_EQ(schema["required"], Json::parse(R"(["work","conversation","expected_revision"])"));
  // The struct holds an optional, yet the schema offers no null, in line with the tool's reader
  // refusing one.
  EXPECT_EQ(schema["properties"]["work"], Json::parse(R"({"type":"string"})"));
  EXPECT_EQ(schema["properties"]["conversation"], Json::parse(R"({"type":"string"})"));
  // The contrast to work: an optional member the tool does not require keeps null among its types.
  EXPECT_EQ(schema["properties"]["branch"], Json::parse(R"({"type":["string","null"]})"));
  EXPECT_FALSE(schema["properties"].contains("active"));

  // Gives every published member, the optional branch included, and leaves the flag at its
  // default.
  const auto tool = read_tool_arguments<Shared>(
      parse(R"({"work":"W","conversation":"c","branch":"b","expected_revision":3})"));
  ASSERT_TRUE(tool) << tool.error().display();
  EXPECT_EQ(*tool, (Shared{.work = "W", .conversation = "c", .branch = "b", .expected_revision = 3}));

  struct Refused {
    const char* what;
    std::string arguments;
    std::string details;
  };
  // The rows fail at different stages. The flag is refused before the record is read, and the
  // names offered in its details leave `active` out. An absent or null work and an absent
  // conversation pass the codec's reader and are caught afterwards. With both absent, work is
  // named because it comes first in the layout.
  const Refused cases[] = {
      {"no work", R"({"conversation":"c","expected_revision":3})",
       R"({"expected":"a required member","member":"/work"})"},
      {"a null work", R"({"work":null,"conversation":"c","expected_revision":3})",
       R"({"expected":"a string","found":"unit value","member":"/work"})"},
      {"no conversation", R"({"work":"W","expected_revision":3})",
       R"({"expected":"a required member","member":"/conversation"})"},
      {"neither: the first in the record's order", R"({"expected_revision":3})",
       R"({"expected":"a required member","member":"/work"})"},
      {"the command line's flag", R"({"work":"W","conversation":"c","expected_revision":3,"active":true})",
       R"({"expected":"a member named one of `work`, `conversation`, `branch`, `expected_revision`",)"
       R"("found":"an unknown member","member":"/active"})"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_tool_arguments<Shared>(parse(c.arguments));
    ASSERT_FALSE(read);
    const core::ErrorReport report = core::render_report(read.error());
    // The message does not tell the stages apart; the details alone do.
    EXPECT_EQ(report.message, "invalid input: tool arguments do not match the tool schema");
    ASSERT_TRUE(report.details);
    EXPECT_EQ(core::json::compact(*report.details), c.details);
  }
}

}  // namespace
}  // namespace kiv::mcp::args
