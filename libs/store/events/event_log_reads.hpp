// The summary of one event, read from the event log. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::events {

// The summary object of one event of the project; NotFound "event <id>".
core::Result<core::Json> event_summary(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& event_id);

// {agent_id: null, origin: "not_recorded", identity_verified: false}.
core::Json encode_actor_identity();

}  // namespace kiv::store::events
