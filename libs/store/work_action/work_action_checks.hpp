// The readiness and occupancy checks a work action must pass before the store
// records it. Reads only, on the caller's connection and inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::work_action {

// Whether a live claim (active, unreleased, unexpired at `now`) holds the work item.
core::Result<bool> held_claim_exists(sqlite::Connection& connection, const std::string& project_id,
                                     const std::string& work_item_id, int64_t now);
// ... held by a session other than `session_id`.
core::Result<bool> other_session_claim_exists(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& work_item_id, int64_t now,
                                              const std::string& session_id);
// ... held by exactly this session, on its branch, under its agent.
core::Result<bool> own_claim_exists(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& work_item_id, int64_t now,
                                    const sessions::SessionRecord& session);
core::Result<bool> fresh_rules_source_exists(sqlite::Connection& connection, const std::string& project_id);

// Every configuration has "context_profile" equal to "minimal".
bool context_profile_is_minimal(const std::vector<core::Json>& configurations);
bool is_intake_path(std::string_view path);

// DependencyBlocked while the work item carries a non-blank blocker text.
core::Status check_active_blocker(const core::WorkItem& work);

// The work item's readiness at now, leaving claims and its own status aside
// (and, with `ignore_own_blocker`, its own blocker text): SourceStale when a
// source is not fresh, DependencyBlocked listing what remains otherwise.
core::Status require_fresh_work(sqlite::Connection& connection, const std::string& project_id,
                                uint64_t evaluation_revision, const core::WorkItem& work,
                                const std::optional<std::string>& branch_id, bool ignore_own_blocker);

}  // namespace kiv::store::work_action
