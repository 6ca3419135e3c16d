// The reads a bootstrap makes beyond the context compiler's own: checkpoints,
// hand-offs and executions, and inside a workstream-scoped read the scoped
// forms of these and the workstream the read is bound to. Like the context
// reads they go to the caller's one read snapshot; the store implements them
// over it, tests use the fake in context/testing/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/reads/context_reads.hpp"
#include "core/errors.hpp"
#include "store/executions/execution_record.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::context::bootstrap {

using store::sessions::CheckpointRecord;

// What the source refresh before the snapshot reported.
struct RefreshState {
  bool ok = true;
  uint64_t issues = 0;
  uint64_t pending = 0;  // sources awaiting projection
};

// The workstream a scoped read is bound to.
struct ScopedWorkstream {
  std::string workstream_id;  // ULID
  uint64_t authority_version = 0;
  std::string reader_binding;
  bool inactive = false;  // paused or archived
};

class BootstrapReads {
 public:
  virtual ~BootstrapReads() = default;

  // None when the session never saved one; NotFound "session <id>".
  virtual core::Result<std::optional<CheckpointRecord>> latest_session_checkpoint(
      const std::string& project_id, const std::string& session_id) = 0;
  // The checkpoint of the latest hand-off the session received.
  virtual core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(
      const std::string& project_id, const std::string& session_id) = 0;
  // The latest checkpoint of an earlier, closed session of the work item on the branch.
  virtual core::Result<std::optional<CheckpointRecord>> latest_workstream_checkpoint(
      const std::string& project_id, const std::string& work_item_id,
      const std::optional<std::string>& branch_id) = 0;
  // The latest state of each execution of the work item, in registration order.
  virtual core::Result<std::vector<store::executions::Execution>> list_registered_executions(
      const std::string& project_id, const std::string& work_item_id) = 0;

  // Inside the scoped read the boundary opened.
  virtual core::Result<ScopedWorkstream> scoped_workstream(reads::ScopedRead& scoped) = 0;
  // The id of the source holding the workstream catalog; none for a legacy catalog.
  virtual core::Result<std::optional<std::string>> catalog_source(reads::ScopedRead& scoped) = 0;
  // The checkpoint a resume of the visible session would recover from.
  virtual core::Result<std::optional<CheckpointRecord>> session_recovery_checkpoint(
      reads::ScopedRead& scoped, const std::string& session_id) = 0;
  // The latest checkpoint of a closed session of the visible work item on the branch.
  virtual core::Result<std::optional<CheckpointRecord>> resolve_work_checkpoint(
      reads::ScopedRead& scoped, const std::string& work_key,
      const std::optional<std::string>& branch_id) = 0;
  // The visible executions registered for the work item on the branch.
  virtual core::Result<std::vector<store::executions::Execution>> resolve_session_executions(
      reads::ScopedRead& scoped, const std::string& work_key,
      const std::optional<std::string>& branch_id) = 0;
  // The revision of the scoped read's ownership of the work item; none when it holds none.
  virtual core::Result<std::optional<uint64_t>> resolve_owned_work(reads::ScopedRead& scoped,
                                                                   const std::string& work_key) = 0;
};

}  // namespace kiv::context::bootstrap
