// A mutation proposal row of the store: the proposal's binding, its target
// source and revision, its patch and its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/mutation/proposal.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

struct ProposalRecord {
  std::string id;          // ULID
  std::string project_id;  // ULID
  std::optional<std::string> work_item_id;
  std::string source_id;  // ULID
  std::string base_fingerprint;
  uint64_t expected_revision = 0;
  std::string mutation_type;
  core::Json patch;  // from patch_json
  core::mutation::ProposalStatus status = core::mutation::ProposalStatus::Draft;
  std::optional<std::string> created_by_session;
  uint64_t revision = 0;
};

// The first eleven `mutation_proposals` columns, in table order.
const sqlite::RowLayout<ProposalRecord>& proposal_row();

// The proposal as the core's rules read it.
core::mutation::MutationProposal core_proposal(const ProposalRecord& proposal);

}  // namespace kiv::store::records
