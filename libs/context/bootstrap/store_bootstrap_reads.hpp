// The bootstrap's own reads over a store snapshot: checkpoints, hand-offs and
// executions straight from the store's lookups. Inside a workstream boundary
// they go through the store's scoped read under the boundary StoreContextReads
// opened on the same snapshot (any other boundary is Unsupported).
#pragma once

#include <memory>

#include "context/bootstrap/bootstrap.hpp"
#include "context/bootstrap/bootstrap_reads.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::context::bootstrap {

class StoreBootstrapReads : public BootstrapReads {
 public:
  explicit StoreBootstrapReads(store::opening::StoreHandle& snapshot) : store_(snapshot) {}

  core::Result<std::optional<CheckpointRecord>> latest_session_checkpoint(
      const std::string& project_id, const std::string& session_id) override;
  core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(
      const std::string& project_id, const std::string& session_id) override;
  core::Result<std::optional<CheckpointRecord>> latest_workstream_checkpoint(
      const std::string& project_id, const std::string& work_item_id,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::vector<store::executions::Execution>> list_registered_executions(
      const std::string& project_id, const std::string& work_item_id) override;

  core::Result<ScopedWorkstream> scoped_workstream(reads::ScopedRead& scoped) override;
  core::Result<std::optional<std::string>> catalog_source(reads::ScopedRead& scoped) override;
  core::Result<std::optional<CheckpointRecord>> session_recovery_checkpoint(
      reads::ScopedRead& scoped, const std::string& session_id) override;
  core::Result<std::optional<CheckpointRecord>> resolve_work_checkpoint(
      reads::ScopedRead& scoped, const std::string& work_key,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::vector<store::executions::Execution>> resolve_session_executions(
      reads::ScopedRead& scoped, const std::string& work_key,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::optional<uint64_t>> resolve_owned_work(reads::ScopedRead& scoped,
                                                           const std::string& work_key) override;

 private:
  store::opening::StoreHandle& store_;
};

// The programs' reads of a bootstrap: StoreContextReads and StoreBootstrapReads over the snapshot.
core::Result<SnapshotReads> store_snapshot_reads(store::opening::StoreHandle& snapshot);

}  // namespace kiv::context::bootstrap
