/*
 * Gives errors their report codes, and workstream failures their display sentences as well.
 * Error::code answers from its own table, except that a Workstream error is handed on to the
 * WorkstreamError kept in its details. The factories at the end build on with_text, which sets
 * kind and text, while with_details also attaches a typed record. Some kinds share one code, so a
 * caller that must tell them apart has to look at kind.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

namespace kiv::core {

// Only UnsupportedVersion reads version and only InvalidDefinition reads reason; the other
// sentences are fixed. With version 2 the result is "unsupported workstream catalog version 2".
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
  // Each enumerator returns above, so only a kind value outside the enum gets here. Without a
  // default label the compiler can warn when a new enumerator lacks a case.
  return {};
}

// The views point at string literals, so they stay valid after the error is gone.
// UnsupportedVersion reports as WorkstreamProtocolUnsupported, which does not follow its
// enumerator name.
std::string_view WorkstreamError::code() const {
  switch (kind) {
    case WorkstreamErrorKind::UnsupportedVersion:
      return "WorkstreamProtocolUnsupported";
    case WorkstreamErrorKind::InvalidDefinition:
      return "WorkstreamInvalidDefinition";
    case WorkstreamErrorKind::ScopeRequired:
      return "WorkstreamScopeRequired";
    case WorkstreamErrorKind::BindingMismatch:
      return "WorkstreamBindingMismatch";
    case WorkstreamErrorKind::AccessDenied:
      return "WorkstreamAccessDenied";
    case WorkstreamErrorKind::StaleAuthority:
      return "WorkstreamStaleAuthority";
    case WorkstreamErrorKind::Unavailable:
      return "WorkstreamUnavailable";
    case WorkstreamErrorKind::Inactive:
      return "WorkstreamInactive";
  }
  return {};
}

std::string_view Error::code() const {
  switch (kind) {
    case ErrorKind::Workstream:
      // A Workstream error must carry WorkstreamError details, as from_workstream ensures, because
      // the pointer is dereferenced directly.
      return details<WorkstreamError>()->code();
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::SourceUnavailable:
      return "SourceUnavailable";
    // A rejected preflight shares the stale code, although its display text says that no source is
    // stale.
    case ErrorKind::SourceStale:
    case ErrorKind::IntakePreflightRejected:
      return "SourceStale";
    case ErrorKind::SourceConflict:
      return "SourceConflict";
    case ErrorKind::RevisionConflict:
    case ErrorKind::CheckpointRevisionConflict:
      return "RevisionConflict";
    case ErrorKind::DependencyBlocked:
      return "DependencyBlocked";
    case ErrorKind::ClaimConflict:
      return "ClaimConflict";
    case ErrorKind::RuleViolation:
    case ErrorKind::SensitiveSource:
      return "RuleViolation";
    case ErrorKind::EvidenceMissing:
      return "EvidenceMissing";
    case ErrorKind::MutationUnsupported:
      return "MutationUnsupported";
    case ErrorKind::ProposalRequired:
      // The one code here in snake case; the tests compare this exact spelling.
      return "proposal_required";
    case ErrorKind::MutationIncomplete:
      return "MutationIncomplete";
    case ErrorKind::WorkActionIncomplete:
      return "WorkActionIncomplete";
    case ErrorKind::MutationConflict:
      return "MutationConflict";
    case ErrorKind::WorkspaceConflict:
      return "WorkspaceConflict";
    case ErrorKind::WorkspaceContended:
      return "WorkspaceContended";
    case ErrorKind::CheckpointIncomplete:
      return "CheckpointIncomplete";
    case ErrorKind::ContextIncomplete:
      return "ContextIncomplete";
    case ErrorKind::BudgetExceeded:
      return "BudgetExceeded";
    case ErrorKind::InvalidTransition:
      return "InvalidTransition";
    case ErrorKind::InvalidInput:
    case ErrorKind::InvalidSource:
      return "InvalidInput";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::ProtocolUnsupported:
      return "ProtocolUnsupported";
    case ErrorKind::CapabilityUnavailable:
      return "CapabilityUnavailable";
    case ErrorKind::Storage:
      return "Storage";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Json:
      return "Json";
  }
  return "InvalidInput";
}

// Leaves details_ null, so details() returns null for such an error whichever type is asked for.
Error Error::with_text(ErrorKind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

Error Error::from_workstream(WorkstreamError w) {
  // The text stays empty because the wording comes from the WorkstreamError in the details.
  return with_details(ErrorKind::Workstream, {}, std::move(w));
}

Error Error::invalid_source(SourceDiagnostic d) {
  return with_details(ErrorKind::InvalidSource, {}, std::move(d));
}

}  // namespace kiv::core
