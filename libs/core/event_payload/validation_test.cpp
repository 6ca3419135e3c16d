/*
 * Pins down what validation accepts, which message a refusal gives, and in what order the checks
 * run. The first tests drive validate_new_event through shape, readability, schema, size cap and
 * secret screen, often with input that breaks two rules so that the message shows which check came
 * first. The later ones call the built-in schemas, the agent identifier check and the generic
 * schema directly, using tables of payloads that sit on either side of a limit. Accepted text is
 * also parsed again and compared with its source.
 */
#include "core/event_payload/validation.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/compaction/compaction_records.hpp"
#include "core/event_payload/value_rules.hpp"
#include "core/json/reader.hpp"
#include "core/management/management_records.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::event_payload {
namespace {

using core::testing::j;

// Two different valid ULIDs, so that a payload with two identifiers, such as a move from one
// workstream to another, can hold distinct values.
constexpr std::string_view kEventUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kOtherEventUlid = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// Folds the result into one string, "ok" or the displayed error, so that a table can hold the
// expected outcome as plain text. The text returned on success is dropped; tests that need it call
// validate_new_event themselves.
std::string validation_error(std::string_view type, std::string_view importance, std::string_view summary,
                             const Json& payload) {
  auto r = validate_new_event(type, importance, summary, payload);
  return r ? std::string("ok") : r.error().display();
}

// The display form puts the error kind before the message, so the expected strings add "invalid
// input: " to the shared constants.
const std::string kShape = "invalid input: " + std::string(kShapeMessage);
const std::string kSchema = "invalid input: " + std::string(kSchemaMessage);

TEST(ValidateNewEvent, ReturnsCanonicalCompactText) {
  auto r = validate_new_event("note.added", "normal", "hi", j(R"({"status":"ok","count":3})"));
  ASSERT_TRUE(r);
  // The members went in as status, count and come out sorted by name.
  EXPECT_EQ(*r, R"({"count":3,"status":"ok"})");
  EXPECT_EQ(*validate_new_event("note.added", "low", "hi", Json::object()), "{}");
  // The stored text is ours, not the caller's: members sorted, no white space.
  EXPECT_EQ(*validate_new_event("x", "critical", "s", j(R"({  "tags" : ["b", "a"], "detail":"\u0001\"" })")),
            R"({"detail":"\u0001\"","tags":["b","a"]})");
}

TEST(ValidateNewEvent, ShapeOfTypeImportanceAndSummary) {
  const Json ok = Json::object();
  struct Case {
    std::string type, importance, summary;
    bool pass;
  };
  // Limits are in bytes, not characters. The last row has 4095 + 1 + 4096 = 8192 characters, but
  // its accented letter takes two bytes, so the summary is 8193 bytes long and fails. The row with
  // 8191 spaces and a "v" is exactly 8192 bytes and passes, since one visible character is enough
  // to make it not blank. Types accept ASCII letters, digits and four punctuation marks, so a
  // space, a slash or an accented letter fails.
  const Case cases[] = {
      {std::string(128, 'a'), "normal", "s", true},
      {std::string(129, 'a'), "normal", "s", false},
      {"", "normal", "s", false},
      {"my:event-1_x.y", "high", "s", true},
      {"my event", "normal", "s", false},
      {"my/event", "normal", "s", false},
      {"caf\xc3\xa9", "normal", "s", false},
      {"x", "Normal", "s", false},
      {"x", "normal ", "s", false},
      {"x", "urgent", "s", false},
      {"x", "normal", " \n\t\r ", false},
      {"x", "normal", "\xe3\x80\x80", false},  // ideographic space only
      {"x", "normal", std::string(8191, ' ') + "v", true},
      {"x", "normal", std::string(8192, ' ') + "v", false},
      {"x", "normal", std::string(4095, 'a') + "\xc3\xa9" + std::string(4096, 'a'), false},  // 8193 bytes
  };
  // The payload is an empty object, which the generic schema accepts, so a failure can come from
  // the shape check alone. The type is cut to 20 bytes to keep the failure output short.
  for (const auto& c : cases)
    EXPECT_EQ(validation_error(c.type, c.importance, c.summary, ok), c.pass ? "ok" : kShape)
        << c.type.substr(0, 20);
}

TEST(ValidateNewEvent, BuiltinAndCallerDefinedTypes) {
  // A bare family prefix is built-in and has no schema.
  EXPECT_TRUE(is_builtin_event_type("mcp."));
  // Built-in status comes from the prefix, the schema from the full name. A new name in a known
  // family is therefore refused until it gets a schema, and does not fall back to the generic one.
  EXPECT_EQ(validation_error("mcp.", "normal", "s", Json::object()), kSchema);
  EXPECT_EQ(validation_error("source.new_thing", "normal", "s", Json::object()), kSchema);
  EXPECT_FALSE(is_builtin_event_type("mcpx"));
  EXPECT_EQ(validation_error("mcpx", "normal", "s", Json::object()), "ok");
  // Single names are exact: a longer or differently cased name is caller-defined.
  EXPECT_EQ(validation_error("work.claimed", "normal", "s", Json::object()), kSchema);
  // An empty payload tells the two classes apart: the generic schema accepts it, while built-in
  // types refuse it for want of a required member.
  EXPECT_EQ(validation_error("work.claimedx", "normal", "s", Json::object()), "ok");
  EXPECT_FALSE(is_builtin_event_type("Work.claimed"));
  // "work." is not a family, so a work type is built-in only if its full name is listed.
  EXPECT_FALSE(is_builtin_event_type("work.other"));
  EXPECT_EQ(validation_error(
                "work.claimed", "normal", "s",
                j(R"({"claim_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","agent_id":"a","expired_claim_ids":[]})")),
            "ok");
  // Both classes require an object.
  EXPECT_EQ(validation_error("note", "normal", "s", j("[]")), kSchema);
  EXPECT_EQ(validation_error("session.ended", "normal", "s", j("null")), kSchema);
}

// n bytes of plain words (the secret screen refuses unbroken runs of a million bytes).
std::string words(size_t n) {
  // Each hundredth byte is a space, which JSON writes as one byte, like the letters. The written
  // size therefore grows by exactly n.
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += (s.size() % 100 == 99) ? ' ' : 'a';
  return s;
}

TEST(ValidateNewEvent, PayloadCaps) {
  // {"detail":"…"} is 13 bytes around the text.
  Json at_cap = {{"detail", words(kGenericPayloadCap - 13)}};
  // Confirms the count of 13 wrapper bytes before the cap is tested; if it were off, the two cases
  // below would not sit on the boundary.
  ASSERT_EQ(json::compact_size(at_cap), kGenericPayloadCap);
  auto r = validate_new_event("note", "normal", "s", at_cap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kGenericPayloadCap);
  // One byte more than the payload above: 1048576 - 12 + 13 = 1048577.
  Json over = {{"detail", words(kGenericPayloadCap - 12)}};
  EXPECT_EQ(validation_error("note", "normal", "s", over),
            "invalid input: event payload exceeds 1048576 byte cap");
  // Escapes count with their written bytes.
  Json escaped = {{"detail", std::string(kGenericPayloadCap / 6, '\x01')}, {"body", "x"}};
  EXPECT_EQ(validation_error("note", "normal", "s", escaped),
            "invalid input: event payload exceeds 1048576 byte cap");
  // A schema failure wins over the cap.
  Json too_long = {{"detail", std::string(kGenericPayloadCap + 1, 'a')}};
  // This payload breaks both rules, as the detail text alone is longer than the whole cap.
  EXPECT_EQ(validation_error("note", "normal", "s", too_long), kSchema);

  // Built-in types have the larger cap.
  auto started = [](size_t model_bytes) {
    // The model member has no length limit of its own in the schema, so it can fill the payload up
    // to the cap.
    return Json{
        {"agent_id", "a"}, {"provider", "p"}, {"model", words(model_bytes)}, {"start_project_revision", 1}};
  };
  // Size with an empty model. Adding kBuiltinPayloadCap - base plain bytes lands exactly on the
  // cap, and the next byte goes over it.
  size_t base = json::compact_size(started(0));
  EXPECT_TRUE(validate_new_event("session.started", "normal", "s", started(kBuiltinPayloadCap - base)));
  EXPECT_EQ(validation_error("session.started", "normal", "s", started(kBuiltinPayloadCap - base + 1)),
            "invalid input: event payload exceeds 16777216 byte cap");
}

TEST(ValidateNewEvent, SecretScreenOrder) {
  const std::string kRejected =
      "rule violation: sensitive content is not accepted; remove secret values or use explicit redacted "
      "placeholders; "
      "category=";
  // The payload is empty, so the refusal must come from the summary.
  auto r = validate_new_event("note", "normal", "connect with postgres://u:p@h/db", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::RuleViolation);
  EXPECT_EQ(r.error().display(), kRejected + "credential");
  // The payload is screened too, after the type and the summary.
  EXPECT_EQ(validation_error("note", "normal", "s", j(R"({"detail":"password=hunter2"})")),
            kRejected + "labelled_value");
  // Both the summary and the payload would be refused, each under its own category. Getting the
  // summary's category shows that it is screened first.
  EXPECT_EQ(validation_error("session.ended", "normal", "postgres://u:p@h/db",
                             j(R"({"status":"password=hunter2","closed_claim_ids":[]})")),
            kRejected + "credential");
  // Shape, schema and cap come before the screen.
  EXPECT_EQ(validation_error("note", "normal", "postgres://u:p@h/db", j(R"({"foo":1})")), kSchema);
}

// An object nested `levels` deep, built in code: {"k":{"k":...{}}}.
Json nested_objects(int levels) {
  // Counts the outermost object as level one: 1 gives {}, and 3 gives {"k":{"k":{}}}.
  Json root = Json::object();
  Json* inner = &root;
  // inner points at the object just added inside its parent. It stays valid because later steps
  // change that innermost object and leave its ancestors alone.
  for (int i = 1; i < levels; ++i) inner = &((*inner)["k"] = Json::object());
  return root;
}

// The log is append-only: whatever validation accepts must read back, equal,
// through the store's JSON reader, or the event is lost for good.
TEST(ValidateNewEvent, AcceptedPayloadsReadBack) {
  // The same message covers bad bytes in a value, in a member name and inside an array, so the
  // check has to walk the whole payload.
  const std::string kNotText = "invalid input: event payload contains text that is not valid UTF-8";
  struct Case {
    const char* name;
    std::string type, summary;
    Json payload;
    std::string expected;  // "ok" or the failure
  };
  // client.bound takes any object as its binding, which lets odd text and deep nesting get past
  // the schema. A refusal below then comes from the readability check.
  auto binding = [](Json v) { return Json{{"binding", std::move(v)}}; };
  // The byte rows are different ways to break UTF-8: a byte that never occurs, a wrong
  // continuation, an encoded surrogate, a slash in two bytes, and a three-byte sequence cut after
  // two. The binding wrapper adds one level, so kMaxDepth - 2 nested objects make a payload
  // kMaxDepth - 1 deep, which passes, and one more is refused. The summary literal is split
  // because "b" is a hex digit and would otherwise join the \xff escape.
  const Case cases[] = {
      {"non-ASCII text", "client.bound", "s", binding({{"caf\xc3\xa9", "\xf0\x9f\x98\x80 \xe2\x82\xac"}}),
       "ok"},
      {"invalid byte", "client.bound", "s", binding({{"k", "a\xff"}}), kNotText},
      {"invalid key", "client.bound", "s", binding({{"\xc3\x28", 1}}), kNotText},
      {"surrogate in array", "client.bound", "s", binding({{"k", {"ok", "\xed\xa0\x80"}}}), kNotText},
      {"overlong slash", "client.bound", "s", binding({{"k", "\xc0\xaf"}}), kNotText},
      {"truncated sequence", "client.bound", "s", binding({{"k", "\xe2\x82"}}), kNotText},
      {"lone continuation", "note.added", "s", Json{{"status", "\x80"}}, kNotText},
      {"summary not text", "note.added",
       "a\xff"
       "b",
       Json::object(), kShape},
      {"deepest readable", "client.bound", "s", binding(nested_objects(json::kMaxDepth - 2)), "ok"},
      {"one level deeper", "client.bound", "s", binding(nested_objects(json::kMaxDepth - 1)),
       "invalid input: event payload nests deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    auto text = validate_new_event(c.type, "normal", c.summary, c.payload);
    EXPECT_EQ(text ? std::string("ok") : text.error().display(), c.expected) << c.name;
    // A refused payload has no text to read back; the line above has already compared its message.
    if (!text) continue;
    auto read = json::parse(*text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    // Compares parsed values and not text, so the sorting of members on writing does not count as
    // a difference.
    EXPECT_TRUE(json::json_equal(*read, c.payload)) << c.name;
  }
}

TEST(BuiltinSchemas, TableCoversEveryTypeAndMember) {
  auto types = builtin_schema_types();
  // A fixed count, so adding or removing a schema row must be matched here. The loop alone would
  // not notice a missing type.
  EXPECT_EQ(types.size(), 65u);
  for (auto t : types) {
    EXPECT_TRUE(is_builtin_event_type(t)) << t;
    // Every row has a required member, so an empty payload never passes.
    EXPECT_FALSE(check_payload_fields(t, Json::object())) << t;
    // A member without a rule could be listed in a schema row yet have no check for its value.
    for (auto m : builtin_schema_members(t)) EXPECT_TRUE(member_rule(t, m).has_value()) << t << " " << m;
  }
}

// Holds the payload as JSON text, which keeps the difference between 1 and 1.0 and allows integers
// at the edge of 64 bits.
struct PayloadCase {
  std::string_view type;
  std::string payload;
  bool pass;
};

// Calls the schema check directly, without shape, cap or secret screen, so each row tests the
// schema alone.
void expect_cases(const std::vector<PayloadCase>& cases) {
  for (const auto& c : cases) {
    auto r = check_payload_fields(c.type, j(c.payload));
    EXPECT_EQ(r.has_value(), c.pass) << c.type << " " << c.payload;
    if (!r) {
      // The message is the same for each refusal and does not say which member failed; the type
      // and payload in the line above identify the row.
      EXPECT_EQ(r.error().display(), kSchema);
    }
  }
}

TEST(BuiltinSchemas, RequiredAllowedAndNull) {
  // The quotes are part of the string, so it can be joined straight into the JSON text below.
  const std::string id = "\"" + std::string(kEventUlid) + "\"";
  // One type shows the general rules. The optional last_checkpoint_id may be absent, null or a
  // ULID, while the required status may be neither absent nor null. An unknown member fails even
  // when its value is null. mcp_operation_id is accepted here as an addition to the type's own
  // members, but a value such as "op-1" still has to be a ULID. A list fails if one element breaks
  // the rule.
  expect_cases({
      {"session.ended", R"({"status":"done","closed_claim_ids":[]})", true},
      {"session.ended", R"({"status":"done","closed_claim_ids":[],"last_checkpoint_id":null})", true},
      {"session.ended", R"({"status":"done","closed_claim_ids":[],"last_checkpoint_id":)" + id + "}", true},
      {"session.ended", R"({"status":"done","closed_claim_ids":[],"last_checkpoint_id":null,"foo":null})",
       false},
      {"session.ended", R"({"status":null,"closed_claim_ids":[]})", false},
      {"session.ended", R"({"closed_claim_ids":[]})", false},
      {"session.ended", R"({"status":"done","closed_claim_ids":[],"mcp_operation_id":)" + id + "}", true},
      {"session.ended", R"({"status":"done","closed_claim_ids":[],"mcp_operation_id":null})", true},
      {"session.ended", R"({"status":"done","closed_claim_ids":[],"mcp_operation_id":"op-1"})", false},
      {"session.ended", R"({"status":"done","closed_claim_ids":[)" + id + R"(,"x"]})", false},
      {"session.ended", R"({"status":1,"closed_claim_ids":[]})", false},
  });
}

TEST(BuiltinSchemas, ValueRulesByName) {
  // Arguments are raw JSON text, so a caller passes quotes for a string and none for a number. A
  // non-empty extra has to begin with a comma.
  auto claimed = [](std::string claim_id, std::string agent_id, std::string extra = "") {
    return R"({"claim_id":)" + claim_id + R"(,"agent_id":)" + agent_id + R"(,"expired_claim_ids":[])" +
           extra + "}";
  };
  // ULIDs may be lower case but need 26 characters from the Crockford alphabet. Signed members
  // take -5 but not 1.0, which is a floating-point value, nor 9223372036854775808, one above the
  // largest signed 64-bit integer. Unsigned members go up to 18446744073709551615, the largest
  // unsigned 64-bit integer, and refuse -1. An empty string is still text, so an empty reason
  // passes.
  expect_cases({
      {"work.claimed", claimed("\"01arz3ndektsv4rrffq69g5fav\"", "\"any agent text\""), true},
      {"work.claimed", claimed("\"01ARZ3NDEKTSV4RRFFQ69G5FAU\"", "\"a\""), false},  // U is not Crockford
      {"work.claimed", claimed("\"01ARZ3NDEKTSV4RRFFQ69G5FA\"", "\"a\""), false},
      {"work.claimed", claimed("\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"", "1"), false},
      {"work.claimed", claimed("\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"", "\"a\"", R"(,"expires_at":-5)"), true},
      {"work.claimed", claimed("\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"", "\"a\"", R"(,"expires_at":1.0)"), false},
      {"work.claimed",
       claimed("\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"", "\"a\"", R"(,"expires_at":9223372036854775808)"), false},
      {"checkpoint.abandoned", R"({"attempt_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","reason":""})", true},
      {"artifact.recorded",
       R"({"artifact_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","source_event_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
       R"("sha256":"x","size":18446744073709551615,"locator":"a"})",
       true},
      {"artifact.recorded",
       R"({"artifact_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","source_event_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
       R"("sha256":"x","size":-1,"locator":"a"})",
       false},
      {"client.bound", R"({"binding":{"anything":[1,2]}})", true},
      {"client.bound", R"({"binding":"x"})", false},
      {"execution.external_reported", R"({"execution_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","report":{}})", true},
      {"execution.external_reported", R"({"execution_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","report":"text"})",
       false},
      {"source.projected",
       R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","change_schema":1,"after":{},"changes":[{}]})", true},
      {"source.projected",
       R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","change_schema":1,"after":{},"changes":[1]})", false},
      {"source.projected",
       R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","change_schema":1,"after":{},"changes":[],"warnings":["w"],)"
       R"("source_revision":-1})",
       false},
      {"branch.created",
       R"({"branch_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"b","fork_project_revision":3,"source_copied":true,)"
       R"("git_write_performed":"no"})",
       false},
  });
}

TEST(BuiltinSchemas, ActorDependsOnType) {
  // The member name "actor" has two meanings: a record with three members in checkpoint.started,
  // and plain text in proposal.applied. The two builders differ in the members that surround it,
  // so each payload is complete for its type.
  auto started = [](std::string actor) {
    return R"({"save_schema":1,"base_project_revision":2,"draft":{},"actor":)" + actor + "}";
  };
  auto applied = [](std::string actor) {
    return R"({"proposal_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
           R"("attempt_event_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","write_plan_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
           R"("source_revision":1,"target_revision":2,"actor":)" +
           actor + "}";
  };
  // In a checkpoint actor the agent and the origin depend on each other. A null agent goes with
  // "undeclared" or "not_recorded", a named one with "caller_supplied_agent", and swapping them
  // fails in both directions. identity_verified must be false, a fourth member is refused, and an
  // agent of white space does not count as named. The whole actor may be null.
  expect_cases({
      {"checkpoint.started", started(R"({"agent_id":null,"identity_verified":false,"origin":"undeclared"})"),
       true},
      {"checkpoint.started",
       started(R"({"agent_id":null,"identity_verified":false,"origin":"not_recorded"})"), true},
      {"checkpoint.started",
       started(R"({"agent_id":"codex-1","identity_verified":false,"origin":"caller_supplied_agent"})"), true},
      {"checkpoint.started", started("null"), true},
      {"checkpoint.started", started(R"({"agent_id":null,"identity_verified":true,"origin":"undeclared"})"),
       false},
      {"checkpoint.started",
       started(R"({"agent_id":null,"identity_verified":false,"origin":"undeclared","extra":1})"), false},
      {"checkpoint.started",
       started(R"({"agent_id":null,"identity_verified":false,"origin":"caller_supplied_agent"})"), false},
      {"checkpoint.started", started(R"({"agent_id":"a","identity_verified":false,"origin":"undeclared"})"),
       false},
      {"checkpoint.started",
       started(R"({"agent_id":" \t","identity_verified":false,"origin":"caller_supplied_agent"})"), false},
      {"checkpoint.started", started(R"({"agent_id":null,"identity_verified":false,"origin":"Undeclared"})"),
       false},
      {"checkpoint.started", started(R"("agent")"), false},
      {"proposal.applied", applied(R"("agent")"), true},
      {"proposal.applied", applied(R"({"agent_id":null,"identity_verified":false,"origin":"undeclared"})"),
       false},
  });
}

TEST(BuiltinSchemas, NestedRecords) {
  // Default-constructed records are written out by the codec, so these samples follow the record
  // definitions when members are added.
  const Json decision = codec::to_json(management::ManagementDecision{});
  const Json observation = codec::to_json(compaction::CompactionObservation{});
  // version is passed as Json so that 1, 1.0 and "1" stay different types; an int parameter would
  // turn 1.0 into 1 and hide the case.
  auto assessed = [&](Json version, Json input, Json assessment) {
    return Json{{"version", version},
                {"request_key", "k"},
                {"input", input},
                {"observer", "o"},
                {"assessment", assessment}};
  };
  // The input record is open: the extra member "other" is accepted, and observation may be null or
  // missing. A string as the observation is refused.
  const Json input_none = {{"observation", nullptr}, {"other", 1}};
  auto host_edit = [](std::string action) {
    return Json{{"version", 1},
                {"request_key", "req-1"},
                {"request_hash", std::string(64, 'a')},
                {"actor", {{"host", "codex"}, {"subject", "alice"}, {"origin", "human"}}},
                {"action", action}};
  };
  // Starts from a valid edit and changes the hash alone. The prefix makes it 71 characters where
  // 64 bare hex digits are accepted.
  Json bad_host_edit = host_edit("fields");
  bad_host_edit["request_hash"] = "sha256:" + std::string(64, 'a');
  // Fills in the identifiers and revisions that the work types below need, then sets the member
  // under test. Passing null tests a required member that is present but empty.
  auto applied = [](std::string member, Json value) {
    Json p = {{"proposal_id", std::string(kEventUlid)},
              {"source_id", std::string(kEventUlid)},
              {"attempt_event_id", std::string(kEventUlid)},
              {"write_plan_id", std::string(kEventUlid)},
              {"source_revision", 1},
              {"target_revision", 2}};
    p[member] = value;
    return p;
  };
  const Json good_assessment = {{"decision", decision}};
  struct Case {
    std::string_view type;
    Json payload;
    bool pass;
  };
  // The same member can follow a different rule in another type. A binding in
  // workstream.conversation_selected needs a client and a conversation that are not blank, while
  // client.bound takes any object. work.completed accepts the host edit actions "confirm_ordinary"
  // and "fields", but work.draft_activated and work.ordinary_confirmed insist on their own action.
  // Nested records must be complete: an observation with just a sequence, a wait with just an id
  // and a move with just a work item are refused. The threshold accepts 8-bit values such as 80
  // but not 0 or 256.
  const Case cases[] = {
      {"management.assessed", assessed(1, input_none, good_assessment), true},
      {"management.assessed", assessed(1, Json::object(), good_assessment), true},
      {"management.assessed", assessed(2, input_none, good_assessment), false},
      {"management.assessed", assessed(1.0, input_none, good_assessment), false},
      {"management.assessed", assessed("1", input_none, good_assessment), false},
      {"management.assessed", assessed(1, {{"observation", "x"}}, good_assessment), false},
      {"management.assessed", assessed(1, input_none, Json::object()), false},
      {"management.assessed", assessed(1, "input", good_assessment), false},
      {"client.compaction_observed",
       {{"observation", observation}, {"policy", {{"post_compaction_threshold_percent", 80}}}},
       true},
      {"client.compaction_observed",
       {{"observation", observation}, {"policy", {{"post_compaction_threshold_percent", 0}}}},
       false},
      {"client.compaction_observed",
       {{"observation", observation}, {"policy", {{"post_compaction_threshold_percent", 256}}}},
       false},
      {"client.compaction_observed",
       {{"observation", {{"sequence", 1}}}, {"policy", {{"post_compaction_threshold_percent", 8}}}},
       false},
      {"workstream.conversation_selected",
       {{"binding", {{"client", "c"}, {"conversation", "v"}}}, {"workstream_id", std::string(kEventUlid)}},
       true},
      {"workstream.conversation_selected",
       {{"binding", {{"client", " "}, {"conversation", "v"}}}, {"workstream_id", std::string(kEventUlid)}},
       false},
      {"workstream.conversation_selected",
       {{"binding", {{"any", 1}}}, {"workstream_id", std::string(kEventUlid)}},
       false},
      {"mcp.wait_replied",
       {{"wait",
         {{"id", std::string(kEventUlid)},
          {"client", "c"},
          {"session_id", std::string(kEventUlid)},
          {"checkpoint_id", std::string(kEventUlid)},
          {"question", "q"},
          {"status", "waiting"},
          {"created_at", 1},
          {"revision", 1}}}},
       true},
      {"mcp.wait_created", {{"wait", {{"id", std::string(kEventUlid)}}}}, false},
      {"mcp.operation_started",
       {{"operation", j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","c","r","t","f",1,2,"done",null,null])")}},
       true},
      {"mcp.operation_started", {{"operation", {{"id", std::string(kEventUlid)}}}}, false},
      {"session.ended",
       {{"status", "s"}, {"closed_claim_ids", Json::array()}, {"mcp_binding", {{"client", "c"}}}},
       false},
      {"work.completed", applied("host_edit", host_edit("confirm_ordinary")), true},
      {"work.completed", applied("host_edit", host_edit("fields")), true},
      {"work.ordinary_confirmed", applied("host_edit", host_edit("confirm_ordinary")), true},
      {"work.ordinary_confirmed", applied("host_edit", host_edit("activate_draft")), false},
      {"work.draft_activated", applied("host_edit", host_edit("confirm_ordinary")), false},
      {"work.draft_activated", applied("host_edit", host_edit("activate_draft")), true},
      {"work.draft_activated", applied("host_edit", nullptr), false},  // required
      {"work.completed", applied("host_edit", bad_host_edit), false},
      {"source.relocated",
       {{"source_id", std::string(kEventUlid)},
        {"change_schema", 1},
        {"after", Json::object()},
        {"changes", Json::array()},
        {"workstream_moves", Json::array({{{"work_item_id", "W"},
                                           {"from", std::string(kEventUlid)},
                                           {"to", std::string(kOtherEventUlid)},
                                           {"expected_ownership_revision", 1}}})}},
       true},
      {"source.relocated",
       {{"source_id", std::string(kEventUlid)},
        {"change_schema", 1},
        {"after", Json::object()},
        {"changes", Json::array()},
        {"workstream_moves", Json::array({{{"work_item_id", "W"}}})}},
       false},
      {"project.root_rebound",
       {{"from_root", "/a"}, {"to_root", "/b"}, {"rebound_sources", 2}, {"reason", "folder moved"}},
       true},
      {"project.root_rebound", {{"from_root", "/a"}, {"to_root", "/b"}, {"rebound_sources", 2}}, false},
      {"project.root_rebound",
       {{"from_root", "/a"}, {"to_root", "/b"}, {"rebound_sources", "2"}, {"reason", "folder moved"}},
       false},
      {"session.started",
       {{"agent_id", "a"},
        {"provider", "p"},
        {"model", "m"},
        {"start_project_revision", 1},
        {"workstream_binding",
         {{"project_id", std::string(kEventUlid)}, {"session_id", std::string(kOtherEventUlid)}}}},
       true},
      {"session.started",
       {{"agent_id", "a"},
        {"provider", "p"},
        {"model", "m"},
        {"start_project_revision", 1},
        {"workstream_binding", {{"project_id", std::string(kEventUlid)}}}},
       false},
  };
  // Prints the payload on failure, since many rows share a type and the type alone would not
  // identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(check_payload_fields(c.type, c.payload).has_value(), c.pass)
        << c.type << " " << json::compact(c.payload);
}

TEST(AgentIdentifier, Bounds) {
  // Surrounding spaces are kept and allowed; the text just may not consist of white space alone.
  EXPECT_TRUE(is_agent_identifier(" a "));
  EXPECT_TRUE(is_agent_identifier(std::string(256, 'a')));
  EXPECT_FALSE(is_agent_identifier(std::string(257, 'a')));
  EXPECT_FALSE(is_agent_identifier(""));
  // An em space, three bytes in UTF-8: the blank check knows Unicode white space, not just ASCII.
  EXPECT_FALSE(is_agent_identifier("\xe2\x80\x83"));
  EXPECT_FALSE(is_agent_identifier("a\x7f"));
  // U+0085, a control character outside ASCII. Its two bytes must be decoded together, as a test
  // for bytes below 0x20 would miss it.
  EXPECT_FALSE(is_agent_identifier("a\xc2\x85"));
}

TEST(GenericSchema, MembersAndBounds) {
  struct Case {
    std::string payload;
    bool pass;
  };
  // Both lists are grown from one unclosed string, so they differ by a single element.
  std::string tags32 = "[", tags33;
  for (int i = 0; i < 32; ++i) tags32 += std::string(i ? "," : "") + "\"t\"";
  // Has to copy tags32 before its closing bracket is added on the next line; the other way round,
  // the result would not be valid JSON.
  tags33 = tags32 + ",\"t\"]";
  tags32 += "]";
  std::string metrics32 = "{", metrics33;
  // Names run from m0 to m31 because members of an object need distinct names; a repeated name
  // would not raise the count.
  for (int i = 0; i < 32; ++i) metrics32 += std::string(i ? "," : "") + "\"m" + std::to_string(i) + "\":1";
  // "zz" is not among the generated names, so it really is the 33rd metric.
  metrics33 = metrics32 + ",\"zz\":2}";
  metrics32 += "}";
  // Limits are tested in pairs, at the last accepted size and one beyond: 128 bytes for status,
  // 4096 for report, 512 for a changed entity, 32 for the number of tags and of metrics. Unlike
  // optional members of built-in types, a generic member may not be null. Counters must be
  // unsigned integers, so -1 and 1.0 fail, but exit_code may be negative and metric values may be
  // fractions. Metric names may use letters, digits, dot, dash and underscore, and may not be
  // empty or 65 bytes long.
  const Case cases[] = {
      {R"({})", true},
      {R"({"foo":"x"})", false},
      {R"({"status":null})", false},
      {R"({"status":")" + std::string(128, 's') + R"("})", true},
      {R"({"status":")" + std::string(129, 's') + R"("})", false},
      {R"({"report":")" + std::string(4096, 'r') + R"("})", true},
      {R"({"report":")" + std::string(4097, 'r') + R"("})", false},
      {R"({"report":{}})", false},
      {R"({"exit_code":-1,"count":0,"attempt":2,"duration_ms":18446744073709551615})", true},
      {R"({"count":-1})", false},
      {R"({"count":1.0})", false},
      {R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","checkpoint_id":"01BX5ZZKBKACTAV9WEVGEMMVRZ"})", true},
      {R"({"evidence_id":"not-a-ulid"})", false},
      {R"({"tags":)" + tags32 + "}", true},
      {R"({"tags":)" + tags33 + "}", false},
      {R"({"tags":[1]})", false},
      {R"({"changed_entities":[")" + std::string(512, 'e') + R"("]})", true},
      {R"({"changed_entities":[")" + std::string(513, 'e') + R"("]})", false},
      {R"({"metrics":)" + metrics32 + "}", true},
      {R"({"metrics":)" + metrics33 + "}", false},
      {R"({"metrics":{"a.b-c_D9":1.5,"n":-3}})", true},
      {R"({"metrics":{"a":"1"}})", false},
      {R"({"metrics":{"a b":1}})", false},
      {R"({"metrics":{"":1}})", false},
      {R"({"metrics":{")" + std::string(65, 'k') + R"(":1}})", false},
  };
  for (const auto& c : cases) {
    auto r = check_generic_payload(j(c.payload));
    // The first 80 bytes show the member name, which identifies the row without printing thousands
    // of filler characters.
    EXPECT_EQ(r.has_value(), c.pass) << c.payload.substr(0, 80);
  }
}

}  // namespace
}  // namespace kiv::core::event_payload
