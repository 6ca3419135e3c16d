// What changed for a work item since a baseline: the baseline revision is
// chosen by a fixed order of evidence (an explicit checkpoint or revision, the
// session's own or handed-over checkpoint, the latest checkpoint of a closed
// session, the session's start, the branch fork, the project start) and never
// precedes the branch's fork; the store reports the changes after it, and
// what the record cannot show is said as gaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assessment/source_refresh_report.hpp"
#include "context/branch/branch_context.hpp"
#include "context/delta/delta_report.hpp"
#include "context/reads/context_reads.hpp"
#include "context/request/context_request.hpp"
#include "context/selection/work_selection.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::context::delta {

using store::sessions::CheckpointRecord;

inline constexpr std::string_view kUnscopedHistoryScope =
    "Source changes: all project sources after baseline, including retired sources. Process history: this "
    "work or "
    "project-global events on the exact branch; high/critical summaries after baseline. Full immutable "
    "events "
    "remain available through Store.event/project EventQuery; omitted counts are explicit.";
inline constexpr std::string_view kScopedHistoryScope =
    "Source changes: selected scoped facts; global source states are audit metadata. Runtime: current "
    "ownership of "
    "this work on the exact branch; filtering precedes counts and limits.";
inline constexpr std::string_view kSensitiveDelta =
    "selected context contains sensitive content; the packet is withheld until its source is corrected";

struct DeltaOptions {
  request::DeltaBaseline baseline;
  std::optional<std::string> session_id;
  uint64_t event_limit = 0;
  uint64_t entity_limit_per_source = 0;
};

// What the context delta and branch delta commands ask.
// What a delta shows at most when its caller names no limits.
inline constexpr uint64_t kDefaultEventLimit = 12;
inline constexpr uint64_t kDefaultEntityLimit = 24;

struct DeltaRequest {
  std::optional<std::string> work_item_key;
  std::optional<std::string> agent_id;
  request::DeltaBaseline baseline;
  std::optional<std::string> session_id;
  uint64_t event_limit = 0;
  uint64_t entity_limit_per_source = 0;
};

struct WorkDelta {
  std::string project_id;
  std::string work_item_id;
  std::string work_item_key;  // as the request named it
  std::optional<std::string> branch_id;
  uint64_t after_revision = 0;
  uint64_t fork_project_revision = 0;
  std::string baseline_origin;
  std::optional<std::string> checkpoint_id;
  DeltaReport events;
  std::vector<std::string> gaps;
  std::string history_scope;
};

struct BranchDelta {
  branch::BranchContext branch_context;
  bool source_refresh_ok = false;
  std::vector<budget::ContextDiagnostic> source_issues;
  WorkDelta delta;
};

// The unscoped store reads of a delta, over one store.
class DeltaReads {
 public:
  virtual ~DeltaReads() = default;
  // NotFound "project root <path>".
  virtual core::Result<std::string> find_project_id_by_root(const std::string& canonical_root) = 0;
  // The branch id a name or id selects; none for "main", the main line.
  virtual core::Result<std::optional<std::string>> resolve_branch(const std::string& project_id,
                                                                  const std::string& selector) = 0;
  virtual core::Result<CheckpointRecord> load_checkpoint(const std::string& project_id,
                                                         const std::string& checkpoint_id) = 0;
  virtual core::Result<std::optional<CheckpointRecord>> latest_session_checkpoint(
      const std::string& project_id, const std::string& session_id) = 0;
  virtual core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(
      const std::string& project_id, const std::string& session_id) = 0;
  // Of a closed session of the work item on exactly that branch, under its current ownership.
  virtual core::Result<std::optional<CheckpointRecord>> latest_workstream_checkpoint(
      const std::string& project_id, const std::string& work_item_id,
      const std::optional<std::string>& branch_id) = 0;
  virtual core::Result<uint64_t> session_recovery_anchor(const std::string& project_id,
                                                         const std::string& session_id) = 0;
  // Changes strictly after `baseline` up to `upper_revision`.
  virtual core::Result<DeltaReport> delta_entry(const std::string& project_id, uint64_t upper_revision,
                                                const std::string& work_item_id,
                                                const std::optional<std::string>& branch_id,
                                                uint64_t baseline, uint64_t event_limit,
                                                uint64_t entity_limit) = 0;
};

// The same reads through a workstream-scoped read: only what the workstream may see.
class ScopedDeltaReads {
 public:
  virtual ~ScopedDeltaReads() = default;
  virtual std::string project_id() = 0;
  virtual core::Result<reads::SourcedWorkItem> resolve_visible_work(const std::string& key) = 0;
  // As DeltaReads::resolve_branch, for a branch the workstream can see.
  virtual core::Result<std::optional<std::string>> resolve_visible_branch(const std::string& selector) = 0;
  // None when the session exists but is not visible.
  virtual core::Result<std::optional<reads::SessionRecord>> find_visible_session(
      const std::string& session_id) = 0;
  // WorkstreamAccessDenied when not visible.
  virtual core::Result<reads::SessionRecord> resolve_visible_session(const std::string& session_id) = 0;
  virtual core::Result<CheckpointRecord> resolve_visible_checkpoint(
      const std::string& checkpoint_id, const std::string& work_key,
      const std::optional<std::string>& branch_id) = 0;
  // The checkpoint a resume of the session would recover from.
  virtual core::Result<std::optional<CheckpointRecord>> session_recovery_checkpoint(
      const std::string& session_id) = 0;
  virtual core::Result<std::optional<CheckpointRecord>> resolve_work_checkpoint(
      const std::string& work_key, const std::optional<std::string>& branch_id) = 0;
  virtual core::Result<uint64_t> resolve_session_recovery(const std::string& session_id) = 0;
  virtual core::Result<DeltaReport> work_delta_since(
      const std::string& work_key, const std::optional<std::string>& branch_id, uint64_t baseline,
      uint64_t event_limit, uint64_t entity_limit, const std::vector<selection::ContextEntity>& entities) = 0;
};

// The automatic checkpoint of an unscoped delta and where it came from
// ("session", "handoff", "previous_closed_session" or "none").
struct BaselineCheckpoint {
  std::optional<CheckpointRecord> checkpoint;
  std::string origin;
};
core::Result<BaselineCheckpoint> handoff_baseline(DeltaReads& reads, const std::string& project_id,
                                                  const std::string& work_item_id,
                                                  const std::optional<std::string>& branch_id,
                                                  const std::optional<reads::SessionRecord>& session);

// The common body; `scoped` and `entities` only inside a workstream boundary.
core::Result<WorkDelta> compute_work_delta(reads::ContextReads& store, DeltaReads& reads,
                                           ScopedDeltaReads* scoped, const std::string& project_id,
                                           const std::string& work_key,
                                           const std::optional<std::string>& branch_id,
                                           const DeltaOptions& options,
                                           const std::vector<selection::ContextEntity>& entities);

// The screened entries: the key and options are refused when they hold a secret, the result when it does.
core::Result<WorkDelta> work_delta(reads::ContextReads& store, DeltaReads& reads,
                                   const std::string& project_id, const std::string& work_key,
                                   const std::optional<std::string>& branch_id, const DeltaOptions& options);
core::Result<WorkDelta> scoped_work_delta(reads::ContextReads& store, DeltaReads& reads,
                                          ScopedDeltaReads& scoped, const std::string& work_key,
                                          const std::optional<std::string>& branch_id,
                                          const DeltaOptions& options,
                                          const std::vector<selection::ContextEntity>& entities);

// ContextIncomplete kSensitiveDelta when the written record holds a secret or cannot be written.
core::Result<WorkDelta> delta_to_value(WorkDelta delta);
core::Result<BranchDelta> branch_delta_to_value(BranchDelta delta);

// Value forms (keys print sorted).
core::Json serialize_delta_options(const DeltaOptions& options);
core::Json serialize_handoff_request(const DeltaRequest& request);
core::Json serialize_delta(const WorkDelta& delta);
core::Result<core::Json> serialize_branch_delta(const BranchDelta& delta);
// Screened only, never output: the work key, then the options.
core::Json delta_options_to_value(const std::string& work_key, const DeltaOptions& options);
// Screened only, never output: the branch selector, then the request.
core::Json handoff_request_to_value(const std::string& selector, const DeltaRequest& request);

}  // namespace kiv::context::delta

namespace kiv::core::codec {
KIV_RECORD(context::delta::DeltaOptions);
KIV_RECORD(context::delta::DeltaRequest);
KIV_RECORD(context::delta::WorkDelta);
// Printed whole by the delta commands, in its declared order.
KIV_RECORD(context::delta::BranchDelta);
}  // namespace kiv::core::codec
