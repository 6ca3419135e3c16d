/*
 * Decides which status a proposal takes next under an action, and forms the folder path of one
 * application. Results depend only on the arguments, and a refusal comes back as an error, not as
 * an unchanged status.
 */
#include "core/mutation/proposal_transition.hpp"

#include <fmt/format.h>

#include "core/ulid.hpp"

namespace kiv::core::mutation {

std::string_view proposal_status_label(ProposalStatus s) {
  // Indexed by the enumerator's value, so the entries must keep the declaration order of
  // ProposalStatus.
  static constexpr std::array<std::string_view, 7> kLabels{"Draft",    "Ready",    "Approved", "Applied",
                                                           "Conflict", "Rejected", "Failed"};
  return kLabels[static_cast<size_t>(s)];
}

std::string_view proposal_action_label(ProposalAction a) {
  // Must follow the declaration order of ProposalAction in the same way.
  static constexpr std::array<std::string_view, 6> kLabels{"Submit",   "Approve", "Reject",
                                                           "Conflict", "Fail",    "RequireManualApply"};
  return kLabels[static_cast<size_t>(a)];
}

Result<ProposalStatus> proposal_transition(ProposalAction action, ProposalStatus current) {
  using S = ProposalStatus;
  // The other four statuses are final: they skip the switch, and every action on them is refused.
  const bool open = current == S::Draft || current == S::Ready || current == S::Approved;
  if (open) {
    switch (action) {
      case ProposalAction::Submit:
        if (current == S::Draft) return S::Ready;
        break;
      case ProposalAction::Approve:
        if (current == S::Ready) return S::Approved;
        break;
      case ProposalAction::Reject:
        return S::Rejected;
      case ProposalAction::Conflict:
        return S::Conflict;
      case ProposalAction::Fail:
        return S::Failed;
      case ProposalAction::RequireManualApply:
        // Succeeds without moving the status, so it acts as a check that the proposal is approved.
        if (current == S::Approved) return S::Approved;
        break;
    }
  }
  return fail(Error::invalid_transition(
      fmt::format("cannot {} a {} proposal", proposal_action_label(action), proposal_status_label(current))));
}

Result<std::string> mutation_file_path(std::string_view id) {
  if (!ulid::is_valid(id)) return fail(Error::invalid_input("mutation folder requires a ULID"));
  // The canonical form gives both letter cases of one ULID the same folder.
  return fmt::format(".kiv/mutations/{}", ulid::canonical(id));
}

}  // namespace kiv::core::mutation
