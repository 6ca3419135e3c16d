/*
 * Checks that the event payload records and the schema table agree. A sample value is built for
 * each schema member from its rule, the resulting payload goes through the schema check, the
 * record's round trip and the schema check again, and the key sets are compared. Further tests
 * cover make_event, which pairs a record with an event type and applies the schema to what the
 * record writes, and the names of the importance levels.
 */
#include "core/event_payload/payloads.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/event_payload/validation.hpp"
#include "core/event_payload/value_rules.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::event_payload {
namespace {

const std::string kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// The action must suit the event type, because the HostEdit rule ties the two together:
// work.draft_activated gets "activate_draft", work.ordinary_confirmed gets "confirm_ordinary", and
// other types get "fields". The request hash is 64 bare hex digits, without an algorithm prefix.
Json host_edit(std::string_view event_type) {
  std::string action = event_type == "work.draft_activated"      ? "activate_draft"
                       : event_type == "work.ordinary_confirmed" ? "confirm_ordinary"
                                                                 : "fields";
  return Json{{"version", 1},
              {"request_key", "req-1"},
              {"request_hash", std::string(64, 'a')},
              {"actor", {{"host", "codex"}, {"subject", "alice"}, {"origin", "human"}}},
              {"action", action}};
}

// A value the schema accepts for a member of a type, taken from the member's rule.
Json sample(std::string_view event_type, std::string_view member) {
  // A member without a rule yields null. For a required member that null then fails the schema
  // check in the test, so a gap in the rule table shows up there.
  auto rule = member_rule(event_type, member);
  if (!rule) return nullptr;
  switch (*rule) {
    case ValueRule::Text:
      return "t";
    case ValueRule::Ulid:
      return kUlid;
    case ValueRule::Unsigned:
      return 7;
    case ValueRule::Signed:
      // Negative on purpose: a record that held this member as an unsigned number could not carry
      // it.
      return -7;
    case ValueRule::Boolean:
      return true;
    case ValueRule::Object:
      return Json{{"k", 1}};
    case ValueRule::UlidList:
      return Json::array({kUlid});
    case ValueRule::TextList:
      return Json::array({"a", "b"});
    case ValueRule::ObjectList:
      return Json::array({Json{{"k", 1}}});
    case ValueRule::CheckpointActor:
      // The origin has to match the agent: a named agent goes with "caller_supplied_agent", a null
      // agent with "undeclared" or "not_recorded".
      return Json{{"agent_id", "agent"}, {"identity_verified", false}, {"origin", "caller_supplied_agent"}};
    case ValueRule::ManagementInput:
      return Json{{"observation", nullptr}};
    case ValueRule::ManagementAssessment:
      return Json{{"decision", codec::to_json(management::ManagementDecision{})}};
    case ValueRule::VersionOne:
      return 1;
    case ValueRule::CompactionPolicy:
      return Json{{"post_compaction_threshold_percent", 80}};
    case ValueRule::CompactionObservation:
      return codec::to_json(compaction::CompactionObservation{});
    case ValueRule::McpSessionBinding:
      return Json{{"client", "c"}, {"conversation", "v"}};
    case ValueRule::McpWait:
      return Json{{"id", kUlid},     {"client", "c"},       {"session_id", kUlid}, {"checkpoint_id", kUlid},
                  {"question", "q"}, {"status", "waiting"}, {"created_at", 1},     {"revision", 1}};
    case ValueRule::McpOperation:
      // An operation is written as an array of ten positional elements, not as an object, so the
      // order here matters.
      return *json::parse(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","c","r","t","f",1,2,"done",null,null])");
    case ValueRule::HostEdit:
      return host_edit(event_type);
    case ValueRule::WorkstreamMoves:
      return Json::array(
          {Json{{"work_item_id", "w"}, {"from", kUlid}, {"to", kUlid}, {"expected_ownership_revision", 1}}});
    case ValueRule::SessionWorkstream:
      return Json{{"project_id", kUlid}, {"session_id", kUlid}};
  }
  return nullptr;
}

std::set<std::string> keys(const Json& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o.items()) out.insert(k);
  return out;
}

// The records and the schema are one: whatever a type's schema accepts reads as
// the type's record, and what the record writes back keeps every member and is
// accepted again; with only the required members (and those always written,
// as null), nothing else is written.
TEST(PayloadRecords, EverySchemaPayloadReadsAsItsRecordAndIsAcceptedBack) {
  // A set, so a type listed by two shapes counts once in the final comparison.
  std::set<std::string_view> covered;
  for (const auto& shape : payload_shapes()) {
    for (auto type : shape.types) {
      covered.insert(type);
      Json full = Json::object();
      Json minimal = Json::object();
      // Required members go into both payloads, the other allowed members into full alone.
      for (auto m : shape.required) full[std::string(m)] = minimal[std::string(m)] = sample(type, m);
      for (auto m : shape.allowed) full[std::string(m)] = sample(type, m);
      // The record writes these members even when they hold nothing, so minimal has to name them
      // as null or the key sets below would differ.
      for (auto m : shape.nullable) minimal[std::string(m)] = nullptr;
      for (const Json* payload : {&full, &minimal}) {
        ASSERT_TRUE(check_payload_fields(type, *payload)) << type << " " << payload->dump();
        auto written = shape.round_trip(*payload);
        ASSERT_TRUE(written) << type << ": " << written.error().display();
        // Compares top-level names, not values: a lost or added member fails here, a changed value
        // does not.
        EXPECT_EQ(keys(*written), keys(*payload)) << type;
        EXPECT_TRUE(check_payload_fields(type, *written)) << type << " " << written->dump();
      }
    }
  }
  // Closes the loop from the other side: a schema type that no payload shape lists leaves covered
  // smaller than the table.
  EXPECT_EQ(covered.size(), builtin_schema_types().size());
}

TEST(PayloadRecords, MakeEventBuildsOnlyTheTypesThatCarryThePayload) {
  const ClaimEnded released{.claim_id = kUlid, .reason = "done"};
  auto event = make_event("claim.released", EventImportance::High, "claim released", released);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "claim.released");
  EXPECT_EQ(event->importance, EventImportance::High);
  auto text = validate_new_event(event->event_type, codec::enum_name(event->importance), event->summary,
                                 event->payload);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, R"({"claim_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","reason":"done"})");

  // The match is on the whole type name: a real type with another payload, a known name with one
  // more letter, a caller-defined type and the empty string are all refused with the same message.
  for (std::string_view other : {"session.ended", "claim.releasedx", "note.added", ""}) {
    auto refused = make_event(other, EventImportance::Normal, "s", released);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().display(),
              "invalid input: event type does not carry this payload: " + std::string(other));
  }

  // Rules that the members' C++ types cannot hold are checked when the event is made.
  const std::string schema_failure = "invalid input: " + std::string(kSchemaMessage);
  // The record holds claim_id as text, so "claim-1" compiles, but it is not a ULID. The type does
  // carry this payload, hence the schema message and not the one above.
  EXPECT_EQ(make_event("claim.expired", EventImportance::Low, "s", ClaimEnded{.claim_id = "claim-1"})
                .error()
                .display(),
            schema_failure);
  ManagementAssessed assessed{.request_key = "k", .observer = "o"};
  EXPECT_TRUE(make_event("management.assessed", EventImportance::Normal, "s", assessed));
  // The record's default version passed just before; changing this one field to 2 breaks the
  // VersionOne rule.
  assessed.version = 2;
  EXPECT_EQ(make_event("management.assessed", EventImportance::Normal, "s", assessed).error().display(),
            schema_failure);

  // A checkpoint actor without an agent still writes its agent as null: the actor has exactly three members.
  CheckpointStarted started{.save_schema = 1, .base_project_revision = 2, .actor = CheckpointActor{}};
  auto checkpoint = make_event("checkpoint.started", EventImportance::Normal, "s", started);
  ASSERT_TRUE(checkpoint);
  // The untouched draft is written as an empty object, and members come out sorted by name at both
  // levels.
  EXPECT_EQ(json::compact(checkpoint->payload),
            R"({"actor":{"agent_id":null,"identity_verified":false,"origin":"undeclared"},)"
            R"("base_project_revision":2,"draft":{},"save_schema":1})");
  EXPECT_TRUE(check_payload_fields("checkpoint.started", checkpoint->payload));
}

TEST(PayloadRecords, ImportanceNames) {
  // Each name in the enum's table must be accepted, so a level added there is covered without a
  // change here.
  for (auto name : codec::EnumTraits<EventImportance>::names) EXPECT_TRUE(is_event_importance(name)) << name;
  EXPECT_EQ(codec::enum_from_name<EventImportance>("critical"), EventImportance::Critical);
  EXPECT_FALSE(is_event_importance("Normal"));
  EXPECT_FALSE(is_event_importance(""));
}

}  // namespace
}  // namespace kiv::core::event_payload
