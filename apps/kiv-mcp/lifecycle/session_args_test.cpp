/*
 * Checks what the session tools accept as arguments and where each argument ends up. A table of
 * JSON texts is run through the record readers and through the checkpoint and end tools' own
 * readers, with one shared error text expected for refusals. Later tests follow accepted arguments
 * into the records, and for resume on into the request its operation runs on. The last two cover
 * the selector comparisons of the conversation binding and the name check that comes before a
 * session tool touches a project.
 */
#include "kiv-mcp/lifecycle/session_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/lifecycle/conversation_binding.hpp"
#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "runtime/session/session_args.hpp"
#include "runtime/session/session_operations.hpp"

namespace kiv::mcp::lifecycle {
namespace {

using core::Json;
// The session read tool reads the record `session show` reads.
using Get = runtime::session::SessionShowArgs;
using Checkpoint = runtime::session::CheckpointArgs;
using End = runtime::session::EndArgs;
// The start tool reads the record `session start` reads; its work and conversation are required.
using Start = runtime::session::SessionStartArgs;
// The list tool reads the record `session list` reads, less its active filter.
using List = runtime::session::SessionListArgs;
// The resume tool reads the record `session resume` reads; its predecessor and conversation are required.
using Resume = runtime::session::ResumeInput;

// Wraps the reader of one record type as a plain function, so that readers of different records
// fit in one column of the case table. The record read is dropped; only success or the error is
// passed on.
template <class T>
std::function<core::Status(const Json&)> reader() {
  return [](const Json& v) -> core::Status {
    KIV_TRY(args::read_tool_arguments<T>(v));
    return {};
  };
}

// Written in upper case; the selector test below relies on its lower-case form being different
// text.
constexpr std::string_view kS = "01J0000000000000000000SES1";

// Goes through the checkpoint tool's own reader, so the cases can cover what that tool asks for: a
// session must be named, and the command line's `work` and `open_loop` are refused.
core::Status read_checkpoint_status(const Json& arguments) {
  KIV_TRY(read_checkpoint(arguments));
  return {};
}

// Does the same for the end tool, which needs a session and an outcome and refuses the command
// line's `agent`.
core::Status read_end_status(const Json& arguments) {
  KIV_TRY(read_end(arguments));
  return {};
}

// `arguments` is kept as text and parsed for each case, so that spellings such as 5.0 and -1 reach
// the reader as a client would send them.
struct Case {
  const char* what;
  std::function<core::Status(const Json&)> read;
  std::string arguments;
  bool accepted;
};

// Every mismatch gives the one schema error; the tools judge what the records let through.
TEST(SessionArgsTest, ReadsOrRefusesEachShape) {
  const std::string s(kS);
  // A run of members without the opening brace and with a trailing comma: a case adds the brace,
  // its `expected_revision` and the end.
  const std::string start = R"("work":"W-1","conversation":"c","agent":"a","provider":"p","model":"m",)";
  // Opened but not closed, like `checkpoint` below: a case adds nothing or further members, then
  // the closing brace.
  const std::string resume =
      R"({"session":")" + s +
      R"(","conversation":"c","agent":"a","provider":"p","model":"m","expected_revision":1)";
  const std::string checkpoint =
      R"({"session":")" + s + R"(","expected_revision":0,"context_hash":"h","digest":"d","next_action":"n")";
  // Many cases change one thing in an accepted call. Null is not the same as absent for every
  // member: start takes a null `ttl_ms` or `branch` but not a null `claim`, and resume takes null
  // `paths` but not null `goals`. Numbers are strict, so a limit of 0 reads while 5.0 and -1 do
  // not. A choice may be given as its name or as a map with that name as its one key, so "ended"
  // and {"ended":null} both read, while "Ended" and a map of two keys are refused.
  const Case cases[] = {
      {"get", reader<Get>(), R"({"session":")" + s + R"("})", true},
      {"get array", reader<Get>(), R"([")" + s + R"("])", true},
      {"get lower-case id", reader<Get>(), R"({"session":"01j0000000000000000000ses1x"})", false},
      {"get number", reader<Get>(), R"({"session":5})", false},
      {"get conversation left in", reader<Get>(), R"({"session":")" + s + R"(","conversation":"c"})", false},
      {"list empty", reader<List>(), "{}", true},
      {"list zero reads", reader<List>(), R"({"limit":0})", true},
      {"list fraction", reader<List>(), R"({"limit":5.0})", false},
      {"list negative", reader<List>(), R"({"limit":-1})", false},
      {"list below a revision", reader<List>(), R"({"limit":null,"before_revision":9})", true},
      {"list of the active, as the command line alone may", reader<List>(), R"({"active":true})", false},
      {"start", reader<Start>(), "{" + start + R"("expected_revision":1})", true},
      {"start nulls", reader<Start>(), "{" + start + R"("expected_revision":1,"ttl_ms":null,"branch":null})",
       true},
      {"start claim null", reader<Start>(), "{" + start + R"("expected_revision":1,"claim":null})", false},
      {"start claim text", reader<Start>(), "{" + start + R"("expected_revision":1,"claim":"true"})", false},
      {"start revision text", reader<Start>(), "{" + start + R"("expected_revision":"1"})", false},
      {"start revision negative", reader<Start>(), "{" + start + R"("expected_revision":-1})", false},
      {"start without its work", reader<Start>(),
       R"({"conversation":"c","agent":"a","provider":"p","model":"m","expected_revision":1})", false},
      {"start work null", reader<Start>(),
       R"({"work":null,"conversation":"c","agent":"a","provider":"p","model":"m","expected_revision":1})",
       false},
      {"start without its conversation", reader<Start>(),
       R"({"work":"W-1","agent":"a","provider":"p","model":"m","expected_revision":1})", false},
      {"checkpoint", reader<Checkpoint>(), checkpoint + "}", true},
      {"checkpoint loops null", reader<Checkpoint>(), checkpoint + R"(,"open_loops":null})", false},
      {"checkpoint loops number", reader<Checkpoint>(), checkpoint + R"(,"open_loops":["a",1]})", false},
      {"checkpoint as the tool reads it", read_checkpoint_status, checkpoint + "}", true},
      {"checkpoint without its session", read_checkpoint_status,
       R"({"expected_revision":0,"context_hash":"h","digest":"d","next_action":"n"})", false},
      {"checkpoint naming the command line's work", read_checkpoint_status, checkpoint + R"(,"work":"W-1"})",
       false},
      {"checkpoint under the command line's list name", read_checkpoint_status,
       checkpoint + R"(,"open_loop":["a"]})", false},
      {"end", reader<End>(), R"({"session":")" + s + R"(","expected_revision":1,"outcome":"ended"})", true},
      {"end unit map", reader<End>(),
       R"({"session":")" + s + R"(","expected_revision":1,"outcome":{"ended":null}})", true},
      {"end as the tool reads it", read_end_status,
       R"({"session":")" + s + R"(","expected_revision":1,"outcome":"ended"})", true},
      {"end without its outcome", read_end_status, R"({"session":")" + s + R"(","expected_revision":1})",
       false},
      {"end without its session", read_end_status, R"({"expected_revision":1,"outcome":"ended"})", false},
      {"end naming the command line's agent", read_end_status,
       R"({"session":")" + s + R"(","expected_revision":1,"outcome":"ended","agent":"a"})", false},
      {"end capital", reader<End>(), R"({"session":")" + s + R"(","expected_revision":1,"outcome":"Ended"})",
       false},
      {"resume", reader<Resume>(), resume + "}", true},
      {"resume claim map", reader<Resume>(), resume + R"(,"claim":{"acquire":null}})", true},
      {"resume claim capital", reader<Resume>(), resume + R"(,"claim":"Acquire"})", false},
      {"resume claim two keys", reader<Resume>(), resume + R"(,"claim":{"inherit":null,"none":null}})",
       false},
      {"resume paths null", reader<Resume>(), resume + R"(,"paths":null})", true},
      {"resume goals null", reader<Resume>(), resume + R"(,"goals":null})", false},
      {"resume without its predecessor", reader<Resume>(),
       R"({"conversation":"c","agent":"a","provider":"p","model":"m","expected_revision":1})", false},
      {"resume predecessor null", reader<Resume>(),
       R"({"session":null,"conversation":"c","agent":"a","provider":"p","model":"m","expected_revision":1})",
       false},
      {"resume without its conversation", reader<Resume>(),
       R"({"session":")" + s + R"(","agent":"a","provider":"p","model":"m","expected_revision":1})", false},
      {"resume naming the command line's work", reader<Resume>(), resume + R"(,"work":"W-1"})", false},
      {"resume under the command line's list name", reader<Resume>(), resume + R"(,"goal":["g"]})", false},
      {"claim any action", reader<Claim>(),
       R"({"session":")" + s + R"(","expected_revision":1,"action":"x"})", true},
      {"claim release null", reader<Claim>(),
       R"({"session":")" + s + R"(","expected_revision":1,"action":"release","claim":null})", true},
      {"claim bad claim id", reader<Claim>(),
       R"({"session":")" + s + R"(","expected_revision":1,"action":"release","claim":"c1"})", false},
  };
  for (const Case& c : cases) {
    auto value = core::json::parse(c.arguments);
    // Text that does not parse is a mistake in the table and must not count as a refusal by the
    // reader.
    ASSERT_TRUE(value) << c.what;
    core::Status read = c.read(*value);
    EXPECT_EQ(bool(read), c.accepted) << c.what;
    // The error is looked at only where a refusal was both expected and given: an accepted call
    // has no error to read, and a wrong refusal has already been reported above.
    if (!read && !c.accepted) {
      // The text is the same whatever was wrong, be it a missing member, a wrong type or an
      // unknown name.
      EXPECT_EQ(read.error().text, args::kSchemaMismatch) << c.what;
    }
  }
}

TEST(SessionArgsTest, AbsentMembersTakeTheirDefaults) {
  // Gives only the members that start requires, as the resume call below does for its own, so what
  // is checked after each comes from defaults.
  auto start = args::read_tool_arguments<Start>(Json{{"work", "W"},
                                                     {"conversation", "c"},
                                                     {"agent", "a"},
                                                     {"provider", "p"},
                                                     {"model", "m"},
                                                     {"expected_revision", 0}});
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->claim);
  auto resume = args::read_tool_arguments<Resume>(Json{{"session", std::string(kS)},
                                                       {"conversation", "c"},
                                                       {"agent", "a"},
                                                       {"provider", "p"},
                                                       {"model", "m"},
                                                       {"expected_revision", 0}});
  ASSERT_TRUE(resume);
  // A resume that says nothing about the claim inherits it, and does not go without one.
  EXPECT_EQ(resume->claim, store::sessions::ResumeClaimMode::Inherit);
  EXPECT_TRUE(resume->goal.empty());
  // The budget stays absent in the record; the default number is filled in later by
  // resume_request, as the next test shows.
  EXPECT_FALSE(resume->budget);
}

// The tools' records reach the operations the command line runs with every member in its place.
TEST(SessionArgsTest, ToolRecordsMapOntoTheOperationsRecords) {
  using store::resume::ClaimMode;
  using store::sessions::ResumeClaimMode;
  const std::string s(kS);
  // Each row pairs what the caller asks with what the operation must run on. The two claim enums
  // are separate types with the same names, so each value is checked on its own. A missing budget
  // becomes kDefaultResumeBudget, while 77 stays 77 and 1 stays 1: a small budget is not raised.
  const struct {
    ResumeClaimMode asked;
    std::optional<uint64_t> budget;
    ClaimMode runs;
    uint64_t budget_run;
  } resumes[] = {
      {ResumeClaimMode::Inherit, std::nullopt, ClaimMode::Inherit, runtime::session::kDefaultResumeBudget},
      {ResumeClaimMode::Acquire, 77, ClaimMode::Acquire, 77},
      {ResumeClaimMode::None, 1, ClaimMode::None, 1},
  };
  for (const auto& c : resumes) {
    // The numbers differ from each other (revision 4, lifetime 9, budgets 77 and 1), so two
    // members swapped on the way would show. The short `source_sha` passes through unchanged,
    // which shows that neither reading nor mapping applies the rule on its length.
    Json arguments{{"session", s},
                   {"conversation", "c"},
                   {"agent", "a"},
                   {"provider", "p"},
                   {"model", "m"},
                   {"expected_revision", 4},
                   {"claim", core::codec::to_json(c.asked)},
                   {"ttl_ms", 9},
                   {"source_sha", "abc"},
                   {"paths", {"src"}},
                   {"goals", {"g"}}};
    // Added only when the row has one, so the first row tests an absent member and not a null.
    if (c.budget) arguments["budget"] = *c.budget;
    const auto resume = args::read_tool_arguments<Resume>(arguments);
    ASSERT_TRUE(resume) << resume.error().display();
    const runtime::session::ResumeRequest request = runtime::session::resume_request(*resume);
    EXPECT_EQ(request.claim_mode, c.runs);
    EXPECT_EQ(request.token_budget, c.budget_run);
    EXPECT_EQ(request.from_session, s);
    // The request names its predecessor session and no work; the tool has no member for work, as
    // the refused case above shows.
    EXPECT_FALSE(request.work);
    EXPECT_EQ(request.ttl_ms, 9u);
    EXPECT_EQ(request.expected_revision, 4u);
    EXPECT_EQ(request.paths, std::vector<std::string>{"src"});
    // Tags were not given and stay absent, unlike the paths just checked.
    EXPECT_FALSE(request.tags);
    EXPECT_EQ(request.goals, std::vector<std::string>{"g"});
    EXPECT_EQ(request.source_sha, "abc");
  }

  // The checkpoint tool reads the record `session checkpoint` reads, its lists under their plural names.
  const auto checkpoint = read_checkpoint(*core::json::parse(
      R"({"session":")" + s +
      R"(","agent":"a","expected_revision":3,"context_hash":"h","digest":"d","next_action":"n",)"
      R"("open_loops":["l"],"changed_entities":["e"]})"));
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  // Comparing the whole record also proves that the members not named here kept their defaults.
  // The session and agent land in the nested selection, and `open_loops` and `changed_entities`
  // fill the singular `open_loop` and `changed_entity`.
  EXPECT_EQ(*checkpoint, (runtime::session::CheckpointArgs{.selection = {.session = s, .agent = "a"},
                                                           .context_hash = "h",
                                                           .digest = "d",
                                                           .next_action = "n",
                                                           .open_loop = {"l"},
                                                           .changed_entity = {"e"},
                                                           .expected_revision = 3}));
  const auto ended = read_end(
      *core::json::parse(R"({"session":")" + s + R"(","expected_revision":2,"outcome":"incomplete"})"));
  ASSERT_TRUE(ended) << ended.error().display();
  // The text "incomplete" has become the enum value, and the selection holds the session alone.
  EXPECT_EQ(*ended, (runtime::session::EndArgs{.selection = {.session = s},
                                               .outcome = store::sessions::SessionEndOutcome::Incomplete,
                                               .expected_revision = 2}));
  const auto started = args::read_tool_arguments<Start>(*core::json::parse(
      R"({"work":"W","conversation":"c","agent":"a","provider":"p","model":"m","expected_revision":5,)"
      R"("claim":true,"ttl_ms":8,"branch":"b"})"));
  ASSERT_TRUE(started) << started.error().display();
  // Every member given differs from an absent one, so a value lost in reading would fail the
  // comparison.
  EXPECT_EQ(*started, (Start{.work = "W",
                             .conversation = "c",
                             .agent = "a",
                             .provider = "p",
                             .model = "m",
                             .expected_revision = 5,
                             .claim = true,
                             .ttl_ms = 8,
                             .branch = "b"}));
}

TEST(SessionSelectorTest, OnlyTheIdsOwnTextAgrees) {
  const std::string id(kS);
  // Null means that no session was named, so there is nothing to disagree with.
  EXPECT_FALSE(session_selector_differs(id, Json(nullptr)));
  EXPECT_FALSE(session_selector_differs(id, Json(id)));
  // The comparison is of text and not of ids: the same letters in lower case count as another
  // session, and a number differs because it is no string.
  EXPECT_TRUE(session_selector_differs(id, Json("01j0000000000000000000ses1")));
  EXPECT_TRUE(session_selector_differs(id, Json(5)));
  // The braces build a binding from its client and its conversation, in that order; only the
  // client is compared.
  EXPECT_TRUE(binding_client_differs("alice", {"Alice", "c"}));
  EXPECT_FALSE(binding_client_differs("alice", {"alice", "c"}));
}

TEST(SessionToolsTest, OtherToolNamesAreUnsupportedBeforeAnyRead) {
  // The name starts like a session tool's but is routed to the waiting module. The root is a path
  // with no project behind it, so getting Unsupported, and not a failure to open a store, shows
  // that the name is judged first.
  auto ran = run_session_tool("/nonexistent", "kiv_session_wait", Json::object(), "stdio");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, core::ErrorKind::Unsupported);
  // The error text is the bare tool name, which tells the caller what was refused.
  EXPECT_EQ(ran.error().text, "kiv_session_wait");
  // Claiming changes the session and counts as a write; getting it only reads.
  EXPECT_TRUE(is_session_write("kiv_session_claim"));
  EXPECT_FALSE(is_session_write("kiv_session_get"));
}

}  // namespace
}  // namespace kiv::mcp::lifecycle
