#include "core/errors.hpp"

#include <fmt/format.h>

namespace kiv::core {

std::string WorkstreamError::display() const {
  switch (kind) {
    case WorkstreamErrorKind::UnsupportedVersion:
      return fmt::format("unsupported workstream catalog version {}", version);
    case WorkstreamErrorKind::InvalidDefinition:
      return "invalid workstream definition: " + reason;
    case WorkstreamErrorKind::ScopeRequired:
      return "an explicit workstream is required";
    case WorkstreamErrorKind::BindingMismatch:
      return "workstream, work and session bindings do not agree";
    case WorkstreamErrorKind::AccessDenied:
      return "workstream access denied";
    case WorkstreamErrorKind::StaleAuthority:
      return "workstream authority has changed; refresh the permission binding";
    case WorkstreamErrorKind::Unavailable:
      return "workstream is unavailable";
    case WorkstreamErrorKind::Inactive:
      return "ordinary writes require an active workstream";
  }
  return {};
}

std::string_view WorkstreamError::code() const {
  switch (kind) {
    case WorkstreamErrorKind::UnsupportedVersion: return "WorkstreamProtocolUnsupported";
    case WorkstreamErrorKind::InvalidDefinition: return "WorkstreamInvalidDefinition";
    case WorkstreamErrorKind::ScopeRequired: return "WorkstreamScopeRequired";
    case WorkstreamErrorKind::BindingMismatch: return "WorkstreamBindingMismatch";
    case WorkstreamErrorKind::AccessDenied: return "WorkstreamAccessDenied";
    case WorkstreamErrorKind::StaleAuthority: return "WorkstreamStaleAuthority";
    case WorkstreamErrorKind::Unavailable: return "WorkstreamUnavailable";
    case WorkstreamErrorKind::Inactive: return "WorkstreamInactive";
  }
  return {};
}

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::Workstream: return workstream.display();
    case ErrorKind::NotFound: return "not found: " + text;
    case ErrorKind::SourceUnavailable: return "source unavailable: " + text;
    case ErrorKind::SourceStale: return "source is stale: " + text;
    case ErrorKind::IntakePreflightRejected:
      return "source preflight rejected this mapping; inspect the source issues before applying";
    case ErrorKind::SourceConflict: return "source fingerprint conflict: " + text;
    case ErrorKind::RevisionConflict: return fmt::format("revision conflict: expected {}, actual {}", expected, actual);
    case ErrorKind::CheckpointRevisionConflict:
      return fmt::format(
          "project revision conflict: expected {}, actual {}; checkpoint requires project_revision, not "
          "session.revision. Read session show or kiv_session_get, review intervening changes and retry with the "
          "project revision (CLI: --expected-project-revision; MCP: expected_revision)",
          expected, actual);
    case ErrorKind::DependencyBlocked: return "dependency blocked: " + text;
    case ErrorKind::ClaimConflict: return "claim conflict: " + text;
    case ErrorKind::RuleViolation: return "rule violation: " + text;
    case ErrorKind::SensitiveSource: return "rule violation: " + text;
    case ErrorKind::EvidenceMissing: return "required evidence missing: " + text;
    case ErrorKind::MutationUnsupported: return "mutation unsupported: " + text;
    case ErrorKind::ProposalRequired:
      return fmt::format("proposal {} requires manual handling: {}", proposal_id, text);
    case ErrorKind::MutationIncomplete:
      return fmt::format("mutation application {} for proposal {} needs recovery: {}", attempt_id, proposal_id, text);
    case ErrorKind::WorkActionIncomplete:
      return fmt::format("work action proposal {} stopped during {}: {}", proposal_id, stage, text);
    case ErrorKind::MutationConflict: return "mutation conflict: " + text;
    case ErrorKind::WorkspaceConflict: return "workspace conflict: " + text;
    case ErrorKind::WorkspaceContended: return "workspace contended: " + text;
    case ErrorKind::CheckpointIncomplete:
      return fmt::format("checkpoint attempt {} did not complete: {}; inspect session show before retrying", attempt_id,
                         text);
    case ErrorKind::ContextIncomplete:
      return "context incomplete: " + text + ". " + std::string(kContextGapNotice);
    case ErrorKind::BudgetExceeded:
      return fmt::format("context budget exceeded: required {}, budget {}", expected, actual);
    case ErrorKind::InvalidTransition: return "invalid transition: " + text;
    case ErrorKind::InvalidInput: return "invalid input: " + text;
    case ErrorKind::InvalidSource: return "invalid source: " + diagnostic.message;
    case ErrorKind::Unsupported: return "operation is not implemented: " + text;
    case ErrorKind::ProtocolUnsupported: return fmt::format("host protocol version {} is not supported", requested);
    case ErrorKind::CapabilityUnavailable: return "required host capabilities are unavailable";
    case ErrorKind::Storage: return "storage error: " + text;
    case ErrorKind::Io: return text;
    case ErrorKind::Json: return text;
  }
  return text;
}

std::string_view Error::code() const {
  switch (kind) {
    case ErrorKind::Workstream: return workstream.code();
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::SourceUnavailable: return "SourceUnavailable";
    case ErrorKind::SourceStale:
    case ErrorKind::IntakePreflightRejected: return "SourceStale";
    case ErrorKind::SourceConflict: return "SourceConflict";
    case ErrorKind::RevisionConflict:
    case ErrorKind::CheckpointRevisionConflict: return "RevisionConflict";
    case ErrorKind::DependencyBlocked: return "DependencyBlocked";
    case ErrorKind::ClaimConflict: return "ClaimConflict";
    case ErrorKind::RuleViolation:
    case ErrorKind::SensitiveSource: return "RuleViolation";
    case ErrorKind::EvidenceMissing: return "EvidenceMissing";
    case ErrorKind::MutationUnsupported: return "MutationUnsupported";
    case ErrorKind::ProposalRequired: return "proposal_required";
    case ErrorKind::MutationIncomplete: return "MutationIncomplete";
    case ErrorKind::WorkActionIncomplete: return "WorkActionIncomplete";
    case ErrorKind::MutationConflict: return "MutationConflict";
    case ErrorKind::WorkspaceConflict: return "WorkspaceConflict";
    case ErrorKind::WorkspaceContended: return "WorkspaceContended";
    case ErrorKind::CheckpointIncomplete: return "CheckpointIncomplete";
    case ErrorKind::ContextIncomplete: return "ContextIncomplete";
    case ErrorKind::BudgetExceeded: return "BudgetExceeded";
    case ErrorKind::InvalidTransition: return "InvalidTransition";
    case ErrorKind::InvalidInput:
    case ErrorKind::InvalidSource: return "InvalidInput";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::ProtocolUnsupported: return "ProtocolUnsupported";
    case ErrorKind::CapabilityUnavailable: return "CapabilityUnavailable";
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Json: return "Json";
  }
  return "InvalidInput";
}

Error Error::with_text(ErrorKind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

Error Error::from_workstream(WorkstreamError w) {
  Error e;
  e.kind = ErrorKind::Workstream;
  e.workstream = std::move(w);
  return e;
}

Error Error::intake_preflight_rejected(nlohmann::json issues, bool intake_staged) {
  Error e;
  e.kind = ErrorKind::IntakePreflightRejected;
  e.issues = std::move(issues);
  e.intake_staged = intake_staged;
  return e;
}

Error Error::revision_conflict(uint64_t expected, uint64_t actual) {
  Error e;
  e.kind = ErrorKind::RevisionConflict;
  e.expected = expected;
  e.actual = actual;
  return e;
}

Error Error::checkpoint_revision_conflict(uint64_t expected, uint64_t actual) {
  Error e = revision_conflict(expected, actual);
  e.kind = ErrorKind::CheckpointRevisionConflict;
  return e;
}

Error Error::sensitive_source(std::string message, DiagnosticLocation location) {
  Error e = with_text(ErrorKind::SensitiveSource, std::move(message));
  e.location = std::move(location);
  return e;
}

Error Error::proposal_required(std::string proposal_id, std::string reason) {
  Error e = with_text(ErrorKind::ProposalRequired, std::move(reason));
  e.proposal_id = std::move(proposal_id);
  return e;
}

Error Error::mutation_incomplete(std::string proposal_id, std::string attempt_event_id, std::string reason) {
  Error e = with_text(ErrorKind::MutationIncomplete, std::move(reason));
  e.proposal_id = std::move(proposal_id);
  e.attempt_id = std::move(attempt_event_id);
  return e;
}

Error Error::work_action_incomplete(std::string proposal_id, std::string stage, std::string reason) {
  Error e = with_text(ErrorKind::WorkActionIncomplete, std::move(reason));
  e.proposal_id = std::move(proposal_id);
  e.stage = std::move(stage);
  return e;
}

Error Error::checkpoint_incomplete(std::string attempt_id, std::string reason) {
  Error e = with_text(ErrorKind::CheckpointIncomplete, std::move(reason));
  e.attempt_id = std::move(attempt_id);
  return e;
}

Error Error::budget_exceeded(uint64_t required, uint64_t budget) {
  Error e;
  e.kind = ErrorKind::BudgetExceeded;
  e.expected = required;
  e.actual = budget;
  return e;
}

Error Error::invalid_source(SourceDiagnostic d) {
  Error e;
  e.kind = ErrorKind::InvalidSource;
  e.diagnostic = std::move(d);
  return e;
}

Error Error::protocol_unsupported(uint32_t requested, std::vector<uint32_t> supported) {
  Error e;
  e.kind = ErrorKind::ProtocolUnsupported;
  e.requested = requested;
  e.supported = std::move(supported);
  return e;
}

Error Error::capability_unavailable(std::vector<std::string> unknown, std::vector<std::string> unsupported) {
  Error e;
  e.kind = ErrorKind::CapabilityUnavailable;
  e.unknown = std::move(unknown);
  e.unsupported = std::move(unsupported);
  return e;
}

nlohmann::json location_to_json(const DiagnosticLocation& l) {
  nlohmann::json j = nlohmann::json::object();
  j["locator"] = l.locator ? nlohmann::json(*l.locator) : nlohmann::json(nullptr);
  j["pointer"] = l.pointer ? nlohmann::json(*l.pointer) : nlohmann::json(nullptr);
  j["line"] = l.line ? nlohmann::json(*l.line) : nlohmann::json(nullptr);
  j["column"] = l.column ? nlohmann::json(*l.column) : nlohmann::json(nullptr);
  return j;
}

}  // namespace kiv::core
