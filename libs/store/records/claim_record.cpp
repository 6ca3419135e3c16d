/*
 * Reads claims from rows and supplies the SQL test for a live claim and the error that reports
 * live claims in the way. One layout covers the full row; the other serves queries already
 * narrowed to one work item.
 */
#include "store/records/claim_record.hpp"

#include <fmt/format.h>

#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {

KIV_ROW_LAYOUT(ClaimRecord, claim_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::session_id, AsUlid>(), column<&R::agent_id>(),
               column<&R::branch_id, AsUlid>(), column<&R::status>(), column<&R::acquired_at>(),
               column<&R::expires_at>(), column<&R::released_at>(), column<&R::revision>());

// Omits project_id and work_item_id, which read_work_item_claims fills in afterwards.
KIV_ROW_LAYOUT(ClaimRecord, work_item_claim_row, column<&R::id, AsUlid>(), column<&R::session_id, AsUlid>(),
               column<&R::agent_id>(), column<&R::branch_id, AsUlid>(), column<&R::status>(),
               column<&R::acquired_at>(), column<&R::expires_at>(), column<&R::released_at>(),
               column<&R::revision>());

core::Result<std::vector<ClaimRecord>> read_work_item_claims(sqlite::Statement& rows,
                                                             const std::string& project_id,
                                                             const std::string& work_item_id) {
  KIV_TRY_ASSIGN(std::vector<ClaimRecord> claims, work_item_claim_row().read_all(rows));
  for (ClaimRecord& claim : claims) {
    // Both ids come from the arguments, not the row, so they must be the ones the query filtered
    // by.
    claim.project_id = project_id;
    claim.work_item_id = work_item_id;
  }
  return claims;
}

// The alias "c" with now "?2" ends in "c.expires_at>?2": a claim expiring exactly at now is no
// longer live, and one without an expiry stays live until released.
std::string live_claim_condition(std::string_view now, std::string_view alias) {
  const std::string a = alias.empty() ? std::string() : std::string(alias) + ".";
  return fmt::format(
      "{0}status='{1}' AND {0}released_at IS NULL AND ({0}expires_at IS NULL OR {0}expires_at>{2})", a,
      core::claim_word(core::ClaimStatus::Active), now);
}

core::Error claims_conflict(const std::vector<ClaimRecord>& live) {
  return core::Error::claim_conflict(core::codec::to_text(live));
}

}  // namespace kiv::store::records
