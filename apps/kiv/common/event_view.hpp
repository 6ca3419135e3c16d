// The JSON form in which the commands show a stored event (the session, work
// claim, branch and recovery commands, and the pages of the event log), and a
// record's free text screened for display.
#pragma once

#include "core/json/value.hpp"
#include "runtime/session/session_json.hpp"
#include "store/events/events.hpp"

namespace kiv::cli::inline common {

using runtime::session::record_or_null;
using runtime::session::text_or_null;
using runtime::session::value_or_null;

// The event as a key-sorted object: its ids, type, importance, revision and
// time, the payload's artifact, checkpoint and source ids when they are texts,
// and its summary screened for display.
core::Json event_view_json(const store::events::EventRecord& event);

// A text member of at most 240 characters for display, or the withheld marker.
void screen_member(core::Json& object, const char* key);

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
