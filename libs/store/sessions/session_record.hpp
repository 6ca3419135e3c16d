// The session row as the sessions area names it; the row and its guards stand
// lower, where the event checks read them too.
#pragma once

#include "store/records/session_record.hpp"
#include "store/sessions/session_payload_values.hpp"

namespace kiv::store::sessions {

using records::get_session;
using records::require_active_branch;
using records::require_session_active;
using records::session_row;
using records::SessionRecord;

}  // namespace kiv::store::sessions
