// The one error type in which every failure of the system travels, and the
// Result<T> that carries either a value or that error.
//
// Errors are values: functions return Result<T>, callers propagate with
// KIV_TRY. The closed set of kinds, their display texts and their report
// codes are fixed here; render_report (error_report.hpp) turns an Error into
// the report that the programs print.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Only the name: this header is included nearly everywhere, and the JSON
// library is heavy. Details that hold JSON live in core/error_details.hpp.
#include <nlohmann/json_fwd.hpp>

namespace kiv::core {

namespace secrets {
enum class SensitiveCategory : uint8_t;
}  // namespace secrets

// Where in a source document a problem lies.
struct DiagnosticLocation {
  std::optional<std::string> locator;
  std::optional<std::string> pointer;
  std::optional<uint64_t> line;
  std::optional<uint64_t> column;
};

// A diagnostic about a registered source document, produced by the source readers.
struct SourceDiagnostic {
  std::string message;
  DiagnosticLocation location;
  std::string rule;
  std::string repair;
};

enum class WorkstreamErrorKind : uint8_t {
  UnsupportedVersion,
  InvalidDefinition,
  ScopeRequired,
  BindingMismatch,
  AccessDenied,
  StaleAuthority,
  Unavailable,
  Inactive,
};

// Failure of the workstream authority rules; carried whole by ErrorKind::Workstream.
struct WorkstreamError {
  WorkstreamErrorKind kind = WorkstreamErrorKind::ScopeRequired;
  uint32_t version = 0;  // UnsupportedVersion
  std::string reason;    // InvalidDefinition: one of the fixed reason texts

  static WorkstreamError unsupported_version(uint32_t v) {
    return {WorkstreamErrorKind::UnsupportedVersion, v, {}};
  }
  static WorkstreamError invalid_definition(std::string reason) {
    return {WorkstreamErrorKind::InvalidDefinition, 0, std::move(reason)};
  }
  static WorkstreamError of(WorkstreamErrorKind k) { return {k, 0, {}}; }

  std::string display() const;
  std::string_view code() const;
  bool operator==(const WorkstreamError&) const = default;
};

// Variants in declaration order; the numeric value is the variant's position.
enum class ErrorKind : uint8_t {
  Workstream,
  NotFound,
  SourceUnavailable,
  SourceStale,
  IntakePreflightRejected,
  SourceConflict,
  RevisionConflict,
  CheckpointRevisionConflict,
  DependencyBlocked,
  ClaimConflict,
  RuleViolation,
  SensitiveSource,
  EvidenceMissing,
  MutationUnsupported,
  ProposalRequired,
  MutationIncomplete,
  WorkActionIncomplete,
  MutationConflict,
  WorkspaceConflict,
  WorkspaceContended,
  CheckpointIncomplete,
  ContextIncomplete,
  BudgetExceeded,
  InvalidTransition,
  InvalidInput,
  InvalidSource,
  Unsupported,
  ProtocolUnsupported,
  CapabilityUnavailable,
  Storage,
  Io,
  Json,
};

// The 286-byte notice appended to every ContextIncomplete text.
inline constexpr std::string_view kContextGapNotice =
    "Required context has gaps. Do not claim complete understanding, passing tests or completed work. You "
    "may "
    "save an incomplete checkpoint with the actual last-used context hash, explicit gaps and open loops; do "
    "not "
    "invent a hash. A checkpoint does not change the source-backed next action.";

// The typed details of one error, behind a pointer so that an Error stays
// small. Each kind that has details keeps them in a plain struct (see
// core/error_details.hpp); an ErrorDetailsOf<D> holds one.
class ErrorDetails {
 public:
  virtual ~ErrorDetails() = default;
  virtual std::unique_ptr<ErrorDetails> clone() const = 0;
};

template <class D>
class ErrorDetailsOf final : public ErrorDetails {
 public:
  explicit ErrorDetailsOf(D v) : value(std::move(v)) {}
  std::unique_ptr<ErrorDetails> clone() const override { return std::make_unique<ErrorDetailsOf>(value); }
  D value;
};

// One failure: its kind, its text (the single text of a text variant; the
// reason of ProposalRequired, MutationIncomplete, WorkActionIncomplete,
// CheckpointIncomplete; the message of SensitiveSource; the platform's own
// text for Io and Json) and, for kinds that have them, typed details.
struct Error {
  ErrorKind kind = ErrorKind::InvalidInput;
  std::string text;

  Error() = default;
  Error(const Error& other)
      : kind(other.kind), text(other.text), details_(other.details_ ? other.details_->clone() : nullptr) {}
  Error(Error&&) noexcept = default;
  Error& operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
  }
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  // The details of type D, or null when the error carries none of that type.
  template <class D>
  const D* details() const {
    auto* held = dynamic_cast<const ErrorDetailsOf<D>*>(details_.get());
    return held ? &held->value : nullptr;
  }

  // An error of `kind` with `text` and details `d`.
  template <class D>
  static Error with_details(ErrorKind kind, std::string text, D d) {
    Error e = with_text(kind, std::move(text));
    e.details_ = std::make_unique<ErrorDetailsOf<D>>(std::move(d));
    return e;
  }

  // The display text of the variant. Never fails.
  std::string display() const;
  // The report code of the variant.
  std::string_view code() const;

  // Constructors, one per variant.
  static Error with_text(ErrorKind kind, std::string text);
  static Error from_workstream(WorkstreamError e);
  static Error from_workstream(WorkstreamErrorKind kind) {
    return from_workstream(WorkstreamError::of(kind));
  }
  static Error not_found(std::string t) { return with_text(ErrorKind::NotFound, std::move(t)); }
  static Error source_unavailable(std::string t) {
    return with_text(ErrorKind::SourceUnavailable, std::move(t));
  }
  static Error source_stale(std::string t) { return with_text(ErrorKind::SourceStale, std::move(t)); }
  static Error intake_preflight_rejected(nlohmann::json issues, bool intake_staged);
  static Error source_conflict(std::string t) { return with_text(ErrorKind::SourceConflict, std::move(t)); }
  static Error revision_conflict(uint64_t expected, uint64_t actual);
  static Error checkpoint_revision_conflict(uint64_t expected, uint64_t actual);
  static Error dependency_blocked(std::string t) {
    return with_text(ErrorKind::DependencyBlocked, std::move(t));
  }
  static Error claim_conflict(std::string t) { return with_text(ErrorKind::ClaimConflict, std::move(t)); }
  static Error rule_violation(std::string t) { return with_text(ErrorKind::RuleViolation, std::move(t)); }
  // `category` is set when the content was refused by the secret classifier.
  static Error sensitive_source(std::string message, DiagnosticLocation location,
                                std::optional<secrets::SensitiveCategory> category = std::nullopt);
  static Error evidence_missing(std::string t) { return with_text(ErrorKind::EvidenceMissing, std::move(t)); }
  static Error mutation_unsupported(std::string t) {
    return with_text(ErrorKind::MutationUnsupported, std::move(t));
  }
  static Error proposal_required(std::string proposal_id, std::string reason);
  static Error mutation_incomplete(std::string proposal_id, std::string attempt_event_id, std::string reason);
  static Error work_action_incomplete(std::string proposal_id, std::string stage, std::string reason);
  static Error mutation_conflict(std::string t) {
    return with_text(ErrorKind::MutationConflict, std::move(t));
  }
  static Error workspace_conflict(std::string t) {
    return with_text(ErrorKind::WorkspaceConflict, std::move(t));
  }
  static Error workspace_contended(std::string t) {
    return with_text(ErrorKind::WorkspaceContended, std::move(t));
  }
  static Error checkpoint_incomplete(std::string attempt_id, std::string reason);
  static Error context_incomplete(std::string t) {
    return with_text(ErrorKind::ContextIncomplete, std::move(t));
  }
  // `advice`, when given, follows the fixed text (what budget would fit, say).
  static Error budget_exceeded(uint64_t required, uint64_t budget, std::string advice = {});
  static Error invalid_transition(std::string t) {
    return with_text(ErrorKind::InvalidTransition, std::move(t));
  }
  static Error invalid_input(std::string t) { return with_text(ErrorKind::InvalidInput, std::move(t)); }
  static Error invalid_source(SourceDiagnostic d);
  static Error unsupported_op(std::string t) { return with_text(ErrorKind::Unsupported, std::move(t)); }
  static Error protocol_unsupported(uint32_t requested, std::vector<uint32_t> supported);
  static Error capability_unavailable(std::vector<std::string> unknown, std::vector<std::string> unsupported);
  static Error storage(std::string t) { return with_text(ErrorKind::Storage, std::move(t)); }
  static Error io(std::string t) { return with_text(ErrorKind::Io, std::move(t)); }
  static Error json(std::string t) { return with_text(ErrorKind::Json, std::move(t)); }

 private:
  std::unique_ptr<const ErrorDetails> details_;
};

static_assert(sizeof(Error) <= 48, "an Error travels in every Result; keep it small");

// A plain RevisionConflict in the checkpoint's own form (the same revisions, worded for a checkpoint's
// project revision); any other error as it is.
Error checkpoint_revision_form(Error e);

// A value or the error that kept it from being made. [[nodiscard]]: a failure is
// never dropped silently; a caller that means to ignore one says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace kiv::core

#define KIV_CONCAT_INNER_(a, b) a##b
#define KIV_CONCAT_(a, b) KIV_CONCAT_INNER_(a, b)

// KIV_TRY(expr): evaluates a Result<void>; returns its error from the enclosing function.
// KIV_TRY_ASSIGN(decl, expr): evaluates a Result<T>; on success moves the value into `decl`.
#define KIV_TRY(expr)                                                                   \
  do {                                                                                  \
    auto&& kiv_try_result_ = (expr);                                                    \
    if (!kiv_try_result_) return ::std::unexpected(std::move(kiv_try_result_).error()); \
  } while (0)

#define KIV_TRY_ASSIGN_IMPL_(tmp, decl, expr)                 \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

#define KIV_TRY_ASSIGN(decl, expr) KIV_TRY_ASSIGN_IMPL_(KIV_CONCAT_(kiv_try_tmp_, __LINE__), decl, expr)
