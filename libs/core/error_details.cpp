#include "core/error_details.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kiv::core {

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::Workstream:
      return details<WorkstreamError>()->display();
    case ErrorKind::NotFound:
      return "not found: " + text;
    case ErrorKind::SourceUnavailable:
      return "source unavailable: " + text;
    case ErrorKind::SourceStale:
      return "source is stale: " + text;
    case ErrorKind::IntakePreflightRejected:
      return "source preflight rejected this mapping (no source is stale); fix each source issue, then apply "
             "again";
    case ErrorKind::SourceConflict:
      return "source fingerprint conflict: " + text;
    case ErrorKind::RevisionConflict: {
      auto* d = details<RevisionConflictDetails>();
      return fmt::format("revision conflict: expected {}, actual {}", d->expected, d->actual);
    }
    case ErrorKind::CheckpointRevisionConflict: {
      auto* d = details<RevisionConflictDetails>();
      return fmt::format(
          "project revision conflict: expected {}, actual {}; checkpoint requires project_revision, not "
          "session.revision. Read session show or kiv_session_get, review intervening changes and retry with "
          "the "
          "project revision (CLI: --expected-project-revision; MCP: expected_revision)",
          d->expected, d->actual);
    }
    case ErrorKind::DependencyBlocked:
      return "dependency blocked: " + text;
    case ErrorKind::ClaimConflict:
      return "claim conflict: " + text;
    case ErrorKind::RuleViolation:
      return "rule violation: " + text;
    case ErrorKind::SensitiveSource:
      return "rule violation: " + text;
    case ErrorKind::EvidenceMissing:
      return "required evidence missing: " + text;
    case ErrorKind::MutationUnsupported:
      return "mutation unsupported: " + text;
    case ErrorKind::ProposalRequired:
      return fmt::format("proposal {} requires manual handling: {}",
                         details<ProposalRequiredDetails>()->proposal_id, text);
    case ErrorKind::MutationIncomplete: {
      auto* d = details<MutationIncompleteDetails>();
      return fmt::format("mutation application {} for proposal {} needs recovery: {}", d->attempt_event_id,
                         d->proposal_id, text);
    }
    case ErrorKind::WorkActionIncomplete: {
      auto* d = details<WorkActionIncompleteDetails>();
      return fmt::format("work action proposal {} stopped during {}: {}", d->proposal_id, d->stage, text);
    }
    case ErrorKind::MutationConflict:
      return "mutation conflict: " + text;
    case ErrorKind::WorkspaceConflict:
      return "workspace conflict: " + text;
    case ErrorKind::WorkspaceContended:
      return "workspace contended: " + text;
    case ErrorKind::CheckpointIncomplete:
      return fmt::format("checkpoint attempt {} did not complete: {}; inspect session show before retrying",
                         details<CheckpointIncompleteDetails>()->attempt_id, text);
    case ErrorKind::ContextIncomplete:
      return "context incomplete: " + text + ". " + std::string(kContextGapNotice);
    case ErrorKind::BudgetExceeded: {
      auto* d = details<BudgetExceededDetails>();
      std::string shown =
          fmt::format("context budget exceeded: required {}, budget {}", d->required, d->budget);
      // What a caller may add (the budget that fits) follows the fixed text.
      if (!text.empty()) shown += "; " + text;
      return shown;
    }
    case ErrorKind::InvalidTransition:
      return "invalid transition: " + text;
    case ErrorKind::InvalidInput:
      return "invalid input: " + text;
    case ErrorKind::InvalidSource:
      return "invalid source: " + details<SourceDiagnostic>()->message;
    case ErrorKind::Unsupported:
      return "operation is not implemented: " + text;
    case ErrorKind::ProtocolUnsupported:
      return fmt::format("host protocol version {} is not supported",
                         details<ProtocolUnsupportedDetails>()->requested);
    case ErrorKind::CapabilityUnavailable:
      return "required host capabilities are unavailable";
    case ErrorKind::Storage:
      return "storage error: " + text;
    case ErrorKind::Io:
      return text;
    case ErrorKind::Json:
      return text;
  }
  return text;
}

Error Error::intake_preflight_rejected(nlohmann::json issues, bool intake_staged) {
  return with_details(ErrorKind::IntakePreflightRejected, {},
                      IntakePreflightDetails{std::move(issues), intake_staged});
}

Error Error::revision_conflict(uint64_t expected, uint64_t actual) {
  return with_details(ErrorKind::RevisionConflict, {}, RevisionConflictDetails{expected, actual});
}

Error Error::checkpoint_revision_conflict(uint64_t expected, uint64_t actual) {
  return with_details(ErrorKind::CheckpointRevisionConflict, {}, RevisionConflictDetails{expected, actual});
}

Error checkpoint_revision_form(Error e) {
  const auto* conflict = e.details<RevisionConflictDetails>();
  if (e.kind != ErrorKind::RevisionConflict || !conflict) return e;
  return Error::checkpoint_revision_conflict(conflict->expected, conflict->actual);
}

Error Error::sensitive_source(std::string message, DiagnosticLocation location,
                              std::optional<secrets::SensitiveCategory> category) {
  return with_details(ErrorKind::SensitiveSource, std::move(message),
                      SensitiveSourceDetails{std::move(location), category});
}

Error Error::proposal_required(std::string proposal_id, std::string reason) {
  return with_details(ErrorKind::ProposalRequired, std::move(reason),
                      ProposalRequiredDetails{std::move(proposal_id)});
}

Error Error::mutation_incomplete(std::string proposal_id, std::string attempt_event_id, std::string reason) {
  return with_details(ErrorKind::MutationIncomplete, std::move(reason),
                      MutationIncompleteDetails{std::move(proposal_id), std::move(attempt_event_id)});
}

Error Error::work_action_incomplete(std::string proposal_id, std::string stage, std::string reason) {
  return with_details(ErrorKind::WorkActionIncomplete, std::move(reason),
                      WorkActionIncompleteDetails{std::move(proposal_id), std::move(stage)});
}

Error Error::checkpoint_incomplete(std::string attempt_id, std::string reason) {
  return with_details(ErrorKind::CheckpointIncomplete, std::move(reason),
                      CheckpointIncompleteDetails{std::move(attempt_id)});
}

Error Error::budget_exceeded(uint64_t required, uint64_t budget, std::string advice) {
  return with_details(ErrorKind::BudgetExceeded, std::move(advice), BudgetExceededDetails{required, budget});
}

Error Error::protocol_unsupported(uint32_t requested, std::vector<uint32_t> supported) {
  return with_details(ErrorKind::ProtocolUnsupported, {},
                      ProtocolUnsupportedDetails{requested, std::move(supported)});
}

Error Error::capability_unavailable(std::vector<std::string> unknown, std::vector<std::string> unsupported) {
  return with_details(ErrorKind::CapabilityUnavailable, {},
                      CapabilityUnavailableDetails{std::move(unknown), std::move(unsupported)});
}

}  // namespace kiv::core
