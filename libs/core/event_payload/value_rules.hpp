// The value rules that event payload members must satisfy, and the lookups
// over the built-in schema table. Internal to the event payload checks (and
// their tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::event_payload {

enum class ValueRule : uint8_t {
  Text,      // any JSON string
  Ulid,      // a ULID text
  Unsigned,  // an integer 0..2^64-1, never floating point
  Signed,    // an integer -2^63..2^63-1, never floating point
  Boolean,
  Object,  // any JSON object, not looked into
  UlidList,
  TextList,  // strings of at most 16 MiB each
  ObjectList,
  CheckpointActor,        // the actor identity object of checkpoint events
  ManagementInput,        // object whose `observation` reads as an optional ManagementObservation
  ManagementAssessment,   // object whose `decision` reads as a ManagementDecision
  VersionOne,             // the unsigned integer 1
  CompactionPolicy,       // record, then a threshold of 1..100 percent
  CompactionObservation,  // record
  McpSessionBinding,      // record, then its validation
  McpWait,                // record
  McpOperation,           // record
  HostEdit,               // record, then its validation and the action its type demands
  WorkstreamMoves,        // list of records
  SessionWorkstream,      // record
};

// The rule of a member in a built-in type (the first matching rule line), or
// none when the member has no rule.
std::optional<ValueRule> member_rule(std::string_view event_type, std::string_view member);

// Whether a non-null value satisfies the rule within the given event type.
bool value_satisfies(ValueRule rule, std::string_view event_type, const Json& value);

// A row of the built-in schema table, derived from a payload record
// (payloads.hpp): the types that carry it, its required and other allowed
// members (of which `nullable` are always written, null when absent: a null
// there is the member's absence), and a function that reads a payload as the
// record and writes it back.
struct PayloadShape {
  std::vector<std::string_view> types;
  std::vector<std::string_view> required;
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> nullable;
  Result<Json> (*round_trip)(const Json&) = nullptr;
};
const std::vector<PayloadShape>& payload_shapes();

// Every type of the built-in schema table, and the required and allowed members of one.
std::vector<std::string_view> builtin_schema_types();
std::vector<std::string_view> builtin_schema_members(std::string_view event_type);

// Plain value kinds shared with the generic schema.
bool is_ulid_text(const Json& value);
bool is_unsigned_integer(const Json& value);
bool is_signed_integer(const Json& value);

}  // namespace kiv::core::event_payload
