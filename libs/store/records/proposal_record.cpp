/*
 * Reads proposal rows by column position and reduces them to the part that the core's mutation
 * rules take.
 */
#include "store/records/proposal_record.hpp"

#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {

KIV_ROW_LAYOUT(ProposalRecord, proposal_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::source_id, AsUlid>(),
               column<&R::base_fingerprint>(), column<&R::expected_revision>(), column<&R::mutation_type>(),
               column<&R::patch, JsonText>("patch_json"), column<&R::status>(),
               column<&R::created_by_session, AsUlid>(), column<&R::revision>());

// Copies five members and leaves the record intact. The expected revision, the ids of project and
// work item, and the creating session do not go along, so a caller that needs them must keep the
// record.
core::mutation::MutationProposal core_proposal(const ProposalRecord& proposal) {
  return core::mutation::MutationProposal{.patch = proposal.patch,
                                          .mutation_type = proposal.mutation_type,
                                          .source_id = proposal.source_id,
                                          .base_fingerprint = proposal.base_fingerprint,
                                          .status = proposal.status};
}

}  // namespace kiv::store::records
