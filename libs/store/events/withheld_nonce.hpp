// Keeping the execution supervisor's nonce out of what the event log's reads return.
#pragma once

#include <string_view>

#include "core/json/value.hpp"

namespace kiv::store::events {

// The supervisor's nonce is its only proof of identity, yet it sits in the
// payload of every starting, running and finished event. The event log's
// reads (one event, event pages) pass every payload through this, which puts
// the withheld placeholder in place of the nonce and leaves everything else;
// the supervisor's own reads of the journal keep it.
void withhold_execution_nonce(std::string_view event_type, core::Json& payload);
// The same for one execution's JSON form, as the execution commands print it.
void withhold_worker_nonce(core::Json& execution);

}  // namespace kiv::store::events
