// The status of a stored mutation proposal and the one rule by which it
// moves; and where an application keeps its recovery snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/mutation/proposal.hpp"

namespace kiv::core::mutation {

// ProposalStatus is the store's (core/mutation/proposal.hpp).
enum class ProposalAction : uint8_t { Submit, Approve, Reject, Conflict, Fail, RequireManualApply };

// Capitalised names, as messages print them ("Draft", "RequireManualApply").
std::string_view proposal_status_label(ProposalStatus status);
std::string_view proposal_action_label(ProposalAction action);

// The next status, or InvalidTransition "cannot {Action} a {Status} proposal".
Result<ProposalStatus> proposal_transition(ProposalAction action, ProposalStatus current);

// ".kiv/mutations/<ULID>" (upper-case ULID): the project-relative folder of one
// application. A text that is not a ULID fails with InvalidInput, so no other
// path can ever be formed here.
Result<std::string> mutation_file_path(std::string_view ulid);

}  // namespace kiv::core::mutation
