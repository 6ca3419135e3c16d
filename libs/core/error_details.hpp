// The typed details that errors of some kinds carry, one plain struct per
// kind; the error report writes them through the record codec. Read them with
// Error::details<D>().
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace kiv::core {

// The same JSON value type as json/value.hpp names; this header stays below the JSON area.
using Json = nlohmann::json;

// IntakePreflightRejected.
struct IntakePreflightDetails {
  Json issues;
  bool intake_staged = false;
};

// SourceStale of a write refused because a refresh left the projection
// incomplete: what stopped it, each issue as a read reports it (an array),
// and, when the refresh committed what it could, the project revision it
// left, which the write's retry expects.
struct SourceIssuesDetails {
  Json source_issues;
  std::optional<uint64_t> project_revision;
};

// RevisionConflict and CheckpointRevisionConflict.
struct RevisionConflictDetails {
  uint64_t expected = 0;
  uint64_t actual = 0;
};

// BudgetExceeded.
struct BudgetExceededDetails {
  uint64_t required = 0;
  uint64_t budget = 0;
};

// RuleViolation raised by the secret classifier.
struct SecretRejectionDetails {
  secrets::SensitiveCategory category{};
};

// RuleViolation of a file a caller named outside the places it may name: the
// path as the caller gave it (bounded, text::bounded_echo), never where it
// resolves, so that the refusal reads the same whether or not the file exists
// and shows nothing of the folders around it.
struct RefusedPathDetails {
  std::string path;
};

// SensitiveSource; `category` is set when the secret classifier refused the content.
struct SensitiveSourceDetails {
  DiagnosticLocation location;
  std::optional<secrets::SensitiveCategory> category;
};

// ProposalRequired.
struct ProposalRequiredDetails {
  std::string proposal_id;
};

// MutationIncomplete.
struct MutationIncompleteDetails {
  std::string proposal_id;
  std::string attempt_event_id;
};

// WorkActionIncomplete.
struct WorkActionIncompleteDetails {
  std::string proposal_id;
  std::string stage;
};

// CheckpointIncomplete.
struct CheckpointIncompleteDetails {
  std::string attempt_id;
};

// ProtocolUnsupported.
struct ProtocolUnsupportedDetails {
  uint32_t requested = 0;
  std::vector<uint32_t> supported;
};

// CapabilityUnavailable.
struct CapabilityUnavailableDetails {
  std::vector<std::string> unknown;
  std::vector<std::string> unsupported;
};

// Json errors of the JSON reader: how many bytes of the text were read when
// it stopped (the position its message names).
struct JsonSyntaxDetails {
  size_t consumed = 0;
};

// A value that does not fit the record it is read as: the reading errors (Json) of the record codec, and
// the InvalidInput an input document or a tool's arguments fail with, which keeps the message its command
// or tool fixes. `member` is the first member that failed in reading order, as a JSON pointer into the
// value read ("" for the value itself); `expected` is what the record takes there, `found` what stood
// there, when anything did. Texts taken from the value are bounded (text::bounded_echo).
struct SchemaMismatchDetails {
  std::string member;
  std::string expected;
  std::optional<std::string> found;
};

// InvalidSource carries a SourceDiagnostic, Workstream a WorkstreamError.

}  // namespace kiv::core
