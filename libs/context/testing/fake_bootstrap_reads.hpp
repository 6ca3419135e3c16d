// An in-memory stand-in for the bootstrap's own reads: checkpoints, hand-offs,
// executions and the scoped workstream, as plain members a test fills.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/bootstrap/bootstrap_reads.hpp"

namespace kiv::context::testing {

// The project-wide reads and the scoped ones share these members, so one setup serves a bootstrap
// with or without a workstream boundary. Members left untouched answer with empty results.
class FakeBootstrapReads : public bootstrap::BootstrapReads {
 public:
  // Read by latest_session_checkpoint and, before handed_checkpoints, by
  // session_recovery_checkpoint.
  std::map<std::string, store::sessions::CheckpointRecord> own_checkpoints;     // by session id
  // If a session has an entry in both maps, session_recovery_checkpoint returns the one in
  // own_checkpoints; received_handoff_checkpoint looks only here.
  std::map<std::string, store::sessions::CheckpointRecord> handed_checkpoints;  // by session id
  std::map<std::string, store::sessions::CheckpointRecord> work_checkpoints;    // by work item id or key
  // One list for two filters: list_registered_executions compares work_item_id,
  // resolve_session_executions compares branch_id. An execution meant for both reads needs both
  // fields set.
  std::vector<store::executions::Execution> executions;
  bootstrap::ScopedWorkstream workstream;
  // Empty until a test sets it, and then the same for every scoped read.
  std::optional<std::string> catalog_source_id;
  // Not tied to a work item: once set, resolve_owned_work reports this revision for any key, and
  // while empty it reports none.
  std::optional<uint64_t> ownership_revision;

  core::Result<std::optional<store::sessions::CheckpointRecord>> latest_session_checkpoint(
      const std::string& project_id, const std::string& session_id) override;
  core::Result<std::optional<store::sessions::CheckpointRecord>> received_handoff_checkpoint(
      const std::string& project_id, const std::string& session_id) override;
  core::Result<std::optional<store::sessions::CheckpointRecord>> latest_workstream_checkpoint(
      const std::string& project_id, const std::string& work_item_id,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::vector<store::executions::Execution>> list_registered_executions(
      const std::string& project_id, const std::string& work_item_id) override;
  core::Result<bootstrap::ScopedWorkstream> scoped_workstream(reads::ScopedRead& scoped) override;
  core::Result<std::optional<std::string>> catalog_source(reads::ScopedRead& scoped) override;
  core::Result<std::optional<store::sessions::CheckpointRecord>> session_recovery_checkpoint(
      reads::ScopedRead& scoped, const std::string& session_id) override;
  core::Result<std::optional<store::sessions::CheckpointRecord>> resolve_work_checkpoint(
      reads::ScopedRead& scoped, const std::string& work_key,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::vector<store::executions::Execution>> resolve_session_executions(
      reads::ScopedRead& scoped, const std::string& work_key,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::optional<uint64_t>> resolve_owned_work(reads::ScopedRead& scoped,
                                                           const std::string& work_key) override;
};

}  // namespace kiv::context::testing
