// The check that every event passes before it enters the event log, and the
// payload schemas behind it.
//
// Built-in events (the runtime's own types) must match the schema of their
// type and may carry up to 16 MiB of payload; every other type is a
// caller-defined event whose payload keeps to one small generic schema and
// 1 MiB. Everything here is pure: no clock, no store, no state.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::event_payload {

// Payload caps in bytes of compact JSON text; a payload exactly at its cap is accepted.
inline constexpr size_t kBuiltinPayloadCap = 16777216;
inline constexpr size_t kGenericPayloadCap = 1048576;

// The bytes of an event's type and summary.
inline constexpr size_t kMaxEventTypeBytes = 128;
inline constexpr size_t kMaxSummaryBytes = 8192;
// The bytes of an agent identifier a checkpoint actor carries.
inline constexpr size_t kMaxAgentIdentifierBytes = 256;

inline constexpr std::string_view kShapeMessage =
    "event requires a valid type of 1..128 bytes, importance and summary of 1..8192 bytes";
inline constexpr std::string_view kSchemaMessage =
    "event payload contains an unknown field or invalid field type/value";

// Validates an event's type, importance, summary and payload and returns the
// payload's canonical compact JSON text, which is what the log stores.
// Steps, first failure wins: shape (a summary that is not UTF-8 fails it),
// readability (json::check_readable), schema, size cap, secret screen.
Result<std::string> validate_new_event(std::string_view event_type, std::string_view importance,
                                       std::string_view summary, const Json& payload);

// The name of an EventImportance: "low", "normal", "high" or "critical".
bool is_event_importance(std::string_view importance);

// The runtime's own event types: every type of these families (a bare family
// prefix such as "mcp." included), and these single names.
inline constexpr std::array<std::string_view, 9> kBuiltinEventFamilies = {
    "source.",    "checkpoint.", "proposal.",   "branch.",    "client.",
    "execution.", "mcp.",        "management.", "workstream."};
inline constexpr std::array<std::string_view, 21> kBuiltinEventNames = {
    "work.claimed",         "work.handoff",
    "work.blocked",         "work.reopened",
    "work.unblocked",       "work.cancelled",
    "work.completed",       "work.progressed",
    "work.draft_activated", "work.ordinary_confirmed",
    "session.started",      "session.resumed",
    "session.ended",        "session.interrupted",
    "session.resumed_from", "session.handoff_received",
    "claim.expired",        "claim.released",
    "artifact.recorded",    "evidence.recorded",
    "project.root_rebound"};

// True for the runtime's own event types (kBuiltinEventFamilies, kBuiltinEventNames). Does not check the
// type's shape.
bool is_builtin_event_type(std::string_view event_type);

// The schema of a built-in type: every required member present and not null,
// only allowed members (plus `mcp_operation_id`), each value by its rule.
// Fails with InvalidInput kSchemaMessage, naming nothing.
Status check_payload_fields(std::string_view event_type, const Json& payload);

// The one schema shared by every caller-defined type. Fails with InvalidInput kSchemaMessage.
Status check_generic_payload(const Json& payload);

// An agent identifier carried by a checkpoint actor: 1..256 bytes, not blank,
// no control characters.
bool is_agent_identifier(std::string_view text);

}  // namespace kiv::core::event_payload
