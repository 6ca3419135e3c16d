// The delta reads over one open store (in a delta, the copy the refresh
// made): unscoped, or through the workstream boundary opened on that copy.
#pragma once

#include <memory>

#include "context/delta/run_delta.hpp"
#include "context/delta/work_delta.hpp"
#include "store/opening/store_handle.hpp"
#include "store/scoped_read/scoped_read.hpp"

namespace kiv::context::delta {

class StoreDeltaReads final : public DeltaReads {
 public:
  explicit StoreDeltaReads(store::opening::StoreHandle& store) : store_(store) {}
  core::Result<std::string> find_project_id_by_root(const std::string& canonical_root) override;
  core::Result<std::optional<std::string>> resolve_branch(const std::string& project_id,
                                                          const std::string& selector) override;
  core::Result<CheckpointRecord> load_checkpoint(const std::string& project_id,
                                                 const std::string& checkpoint_id) override;
  core::Result<std::optional<CheckpointRecord>> latest_session_checkpoint(
      const std::string& project_id, const std::string& session_id) override;
  core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(
      const std::string& project_id, const std::string& session_id) override;
  core::Result<std::optional<CheckpointRecord>> latest_workstream_checkpoint(
      const std::string& project_id, const std::string& work_item_id,
      const std::optional<std::string>& branch_id) override;
  core::Result<uint64_t> session_recovery_anchor(const std::string& project_id,
                                                 const std::string& session_id) override;
  core::Result<DeltaReport> delta_entry(const std::string& project_id, uint64_t upper_revision,
                                        const std::string& work_item_id,
                                        const std::optional<std::string>& branch_id, uint64_t baseline,
                                        uint64_t event_limit, uint64_t entity_limit) override;

 private:
  store::opening::StoreHandle& store_;
};

std::unique_ptr<DeltaReads> make_store_delta_reads(store::opening::StoreHandle& store);

// `boundary` must be a store-backed boundary (StoreContextReads opened it) and
// outlive these reads.
class StoreScopedDeltaReads final : public ScopedDeltaReads {
 public:
  StoreScopedDeltaReads(reads::ScopedRead& boundary, store::scoped_read::ScopedRead& read)
      : boundary_(boundary), read_(read) {}
  std::string project_id() override { return read_.project_id; }
  core::Result<reads::SourcedWorkItem> resolve_visible_work(const std::string& key) override;
  core::Result<std::optional<std::string>> resolve_visible_branch(const std::string& selector) override;
  core::Result<std::optional<reads::SessionRecord>> find_visible_session(
      const std::string& session_id) override;
  core::Result<reads::SessionRecord> resolve_visible_session(const std::string& session_id) override;
  core::Result<CheckpointRecord> resolve_visible_checkpoint(
      const std::string& checkpoint_id, const std::string& work_key,
      const std::optional<std::string>& branch_id) override;
  core::Result<std::optional<CheckpointRecord>> session_recovery_checkpoint(
      const std::string& session_id) override;
  core::Result<std::optional<CheckpointRecord>> resolve_work_checkpoint(
      const std::string& work_key, const std::optional<std::string>& branch_id) override;
  core::Result<uint64_t> resolve_session_recovery(const std::string& session_id) override;
  core::Result<DeltaReport> work_delta_since(const std::string& work_key,
                                             const std::optional<std::string>& branch_id, uint64_t baseline,
                                             uint64_t event_limit, uint64_t entity_limit,
                                             const std::vector<selection::ContextEntity>& entities) override;

 private:
  reads::ScopedRead& boundary_;
  store::scoped_read::ScopedRead& read_;
};

// The scoped side of a delta over a boundary StoreContextReads opened;
// Unsupported for a boundary of other reads.
core::Result<ScopedDeltaSide> open_store_scoped_side(reads::ScopedRead& boundary);

// The snapshot maker of the programs: every read, scoped ones included, served
// by the store's copy, or by the store itself when it is a read in place
// (whose sources `proven`, when given, proved as it was opened).
OpenDeltaSnapshot store_delta_snapshot(store::opening::StoreHandle& store,
                                       const core::records::ProjectionSummary* proven = nullptr);

// The snapshot maker over a private in-memory snapshot the caller holds, read
// in place; `scoped`, when given, is the caller's scoped read on it, which
// serves as the workstream boundary. Both must outlive the call.
OpenDeltaSnapshot held_delta_snapshot(store::opening::StoreHandle& snapshot,
                                      const store::scoped_read::ScopedRead* scoped);

}  // namespace kiv::context::delta
