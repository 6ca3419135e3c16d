// The doctor's report: the findings a read-only diagnosis of a project made,
// with the database facts it rests on, the revisions it saw and the fixed
// statements of what it cannot know. Its text forms keep the declared field
// order (the verdict first, then the database facts), unlike the sorted
// views of the status commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/runtime_state/runtime_audit.hpp"

namespace kiv::runtime::doctor {

// The one repair a finding proposes, tagged by `kind`; each kind carries the
// id of the object it repairs. Its text forms name the kind first.
struct RepairAction {
  struct ExpireClaim {
    std::string claim_id;
    bool operator==(const ExpireClaim&) const = default;
  };
  struct InterruptSession {
    std::string session_id;
    bool operator==(const InterruptSession&) const = default;
  };
  struct AbandonCheckpoint {
    std::string attempt_id;
    bool operator==(const AbandonCheckpoint&) const = default;
  };
  struct ClearInvalidBranch {
    std::string branch_id;
    bool operator==(const ClearInvalidBranch&) const = default;
  };
  struct RebindRoot {
    std::string project_id;
    bool operator==(const RebindRoot&) const = default;
  };
  std::variant<ExpireClaim, InterruptSession, AbandonCheckpoint, ClearInvalidBranch, RebindRoot> value;
  bool operator==(const RepairAction&) const = default;
};

// The repair the runtime inspection proposed, as the doctor reports it.
RepairAction repair_action(const store::runtime_state::RuntimeRepair& repair);

// One observation about the project.
struct DoctorFinding {
  std::string code;
  std::string severity;  // "error", "warning" or "info"
  std::string object_kind;
  std::string object_id;  // an id, a path or a key, per code
  std::string message;
  std::optional<RepairAction> repair;  // the runtime inspection's proposed repair, if any
  bool operator==(const DoctorFinding&) const = default;
};

struct DoctorReport {
  // The database diagnosis written inline. Its `ok` is the report's overall
  // verdict, which comes first; the diagnosis's own verdict is `database_ok`.
  store::opening::DatabaseReport database;
  bool database_ok = false;
  bool read_only = true;
  bool source_refresh_performed = false;
  std::optional<std::string> project_id;            // null until the project is found
  std::optional<uint64_t> project_revision;         // as the runtime inspection saw it
  std::optional<uint64_t> observed_final_revision;  // read again at the end
  int64_t checked_at = 0;
  std::vector<DoctorFinding> findings;
  uint64_t sources_checked = 0;
  uint64_t artifacts_checked = 0;
  std::vector<std::string> limitations;
  bool operator==(const DoctorReport&) const = default;
};

// The findings of what the doctor removed itself: what killed commands left (a private temporary folder, a
// restore staging, the rollback copy of a restore that never began), never the store or a source.
inline constexpr std::string_view kAbandonedCopyRemoved = "abandoned_copy_removed";
inline constexpr std::string_view kAbandonedStagingRemoved = "abandoned_staging_removed";
inline constexpr std::string_view kAbandonedRollbackRemoved = "abandoned_rollback_removed";

// Severities.
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kInfo = "info";

// Added to the missing store's refusal where the folder holds the project's manifest (a fresh clone).
inline constexpr std::string_view kStoreMissingRepair =
    "; this folder holds the project's manifest but no store (a fresh clone): run kiv init --accept to take "
    "the committed manifest up, then kiv doctor";

// The statements every report carries, and the one added when the database is not sound.
inline constexpr std::string_view kLivenessLimitation =
    "Active status and age do not prove process liveness; explicit interruption requires selecting a "
    "session.";
inline constexpr std::string_view kLiveWriterLimitation =
    "Pending operations and unregistered artifact files may belong to a live writer. Diagnosis does not "
    "complete, delete or repair them.";
inline constexpr std::string_view kReadCapLimitation =
    "Source reads are capped at 16 MiB each. Registered artifact content is hashed within the requested cap "
    "and never emitted.";
inline constexpr std::string_view kDatabaseLimitation =
    "Foreign-key problems remain visible through read-only runtime diagnostics. Explicit runtime repairs "
    "require database integrity first; no automatic reference reconstruction is offered.";

// Follows the doctor's words for an intact store of an older schema, which name its upgrade.
inline constexpr std::string_view kUpgradePendingChecks =
    "; the runtime, source and artifact checks run once it is upgraded (nothing was migrated)";

// The fixed finding messages.
inline constexpr std::string_view kIntegrityMessage =
    "Runtime/file checks require readable database pages; no repair or migration was attempted.";
inline constexpr std::string_view kMappingConflictMessage = "Multiple manifest mappings select this source.";
inline constexpr std::string_view kConfigurationChangedMessage =
    "Current manifest configuration differs from the indexed source; reindex required.";
inline constexpr std::string_view kNotIndexedMessage =
    "Current manifest source has no active projection; reindex required.";
inline constexpr std::string_view kNoLongerSelectedMessage =
    "Source is retained as active but no longer selected by the manifest/directory inventory; reindex "
    "required.";
inline constexpr std::string_view kNonLocalArtifactMessage =
    "Non-local artifact was not fetched; inspect its registered locator.";
inline constexpr std::string_view kOutsideRootsMessage =
    "Artifact is outside the current authorized roots; content was not read.";
inline constexpr std::string_view kDigestMismatchMessage =
    "File SHA256 differs from registered metadata; restore the original file or register a separate new "
    "artifact.";
inline constexpr std::string_view kOrphanArtifactMessage =
    "Managed-storage entry has no registered artifact. It may belong to an in-flight import; preserve it "
    "until its writer/history is checked. No file was deleted.";
inline constexpr std::string_view kHooksNeverDeliveredMessage =
    "KIV hooks for this work are installed in .codex/hooks.json but no hook event has reached KIV yet. Codex "
    "runs them only in a trusted project once each is approved in /hooks, and codex exec and other "
    "non-interactive runs skip unreviewed hooks; trust the project, approve the six hooks and start a "
    "session.";
inline constexpr std::string_view kConcurrentChangeMessage =
    "Project changed during inspection; rerun doctor for a consistent observation.";

// Appends a finding without a repair.
void add_finding(DoctorReport& report, std::string_view code, std::string_view severity,
                 std::string_view object_kind, std::string object_id, std::string message);

// "Observed <current>; indexed <stored>. Retained projection was not changed; reindex required."
std::string fingerprint_changed_message(std::string_view observed, std::string_view indexed);

// The finding's message for an error that caused it: the error's report
// message (its kind's display text, redacted).
std::string error_message(const core::Error& error);

}  // namespace kiv::runtime::doctor

namespace kiv::core::codec {
KIV_RECORD(runtime::doctor::RepairAction::ExpireClaim);
KIV_RECORD(runtime::doctor::RepairAction::InterruptSession);
KIV_RECORD(runtime::doctor::RepairAction::AbandonCheckpoint);
KIV_RECORD(runtime::doctor::RepairAction::ClearInvalidBranch);
KIV_RECORD(runtime::doctor::RepairAction::RebindRoot);
KIV_TAGGED(runtime::doctor::RepairAction);
KIV_RECORD(runtime::doctor::DoctorFinding);
KIV_RECORD(runtime::doctor::DoctorReport);
}  // namespace kiv::core::codec
