// Finding the session to continue from: the candidate sessions of a branch
// whose work is still live and owned, and the revision after which a
// session's own work begins. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::sessions {

// At most two sessions, active ones first, then by end-or-start revision,
// start time and id, all descending. Ended sessions count only when a work key is given.
core::Result<std::vector<SessionRecord>> list_visible_sessions(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::optional<std::string>& branch_id,
                                                               const std::optional<std::string>& work_key,
                                                               bool visible_only);

// The revision after which the session's own work begins.
core::Result<uint64_t> session_recovery_anchor(opening::StoreHandle& store, const std::string& project_id,
                                               const std::string& session_id);

}  // namespace kiv::store::sessions
