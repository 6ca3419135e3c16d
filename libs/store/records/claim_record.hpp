// A claim row of the store: a session's hold on a work item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/claim_record.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

// One record with the core's rules, which read a claim without the store.
using ClaimRecord = core::ClaimRecord;

// The `claims` columns in table order.
const sqlite::RowLayout<ClaimRecord>& claim_row();

// The active claims of one work item as the readiness statement selects them
// (id, session_id, agent_id, branch_id, status, acquired_at, expires_at,
// released_at, revision): the project and work item are those it ran with.
const sqlite::RowLayout<ClaimRecord>& work_item_claim_row();
core::Result<std::vector<ClaimRecord>> read_work_item_claims(sqlite::Statement& rows,
                                                             const std::string& project_id,
                                                             const std::string& work_item_id);

// The SQL condition that a `claims` row holds its work at the time in the parameter `now` (such as
// "?3"): active, never released, and no expiry or one after `now`. Its columns are unqualified, or taken
// from `alias` when given; its only words are the claim status table's.
std::string live_claim_condition(std::string_view now, std::string_view alias = {});

// The refusal of a claim on work that others hold: ClaimConflict whose text is
// the compact list of the live claims, in the order given (ascending id).
core::Error claims_conflict(const std::vector<ClaimRecord>& live);

}  // namespace kiv::store::records
