// The published JSON Schema of a caller-defined event's payload: what MCP
// clients validate `kiv_event_append`'s `payload` against. Its keys, limits and
// texts are part of the server's interface, so they are fixed here; the rules
// that actually refuse a payload on append live in check_generic_payload.
#pragma once

#include "core/json/value.hpp"

namespace kiv::core::event_payload {

// The schema document, version 1: a closed object of 21 optional members.
// Built fresh on every call and identical each time.
Json generic_payload_schema();

}  // namespace kiv::core::event_payload
