// The context compiler's reads served by the store, over the caller's read
// snapshot. Every lookup of one compilation, the re-reads that check the
// project did not move included, runs on that one read, and a
// workstream-scoped read is opened on the same read rather than on a second.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/reads/context_reads.hpp"
#include "store/opening/store_handle.hpp"
#include "store/scoped_read/scoped_read.hpp"

namespace kiv::context::reads {

// A workstream's view of the snapshot, its visibility filled in place.
class StoreScopedRead final : public ScopedRead {
 public:
  explicit StoreScopedRead(store::scoped_read::ScopedRead read) : read_(std::move(read)) {}
  core::Result<SourcedWorkItem> resolve_visible_work(const std::string& key) override;
  core::Result<std::vector<SourcedWorkItem>> list_visible_work_items() override;
  core::Result<std::vector<SourcedWorkItem>> list_visible_current_work_items() override;
  core::Result<std::vector<Goal>> list_visible_goals() override;
  core::Result<SessionRecord> resolve_visible_session(const std::string& session_id) override;
  core::Result<SessionRecord> find_visible_active_session(
      const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
      const std::optional<std::string>& branch_id) override;
  // The store's read under this view, for the store's other scoped lookups.
  store::scoped_read::ScopedRead& store_read() { return read_; }

 private:
  store::scoped_read::ScopedRead read_;
};

// The store's read under a boundary StoreContextReads opened; Unsupported
// for a boundary of any other reads.
core::Result<StoreScopedRead*> as_store_scoped_read(ScopedRead& boundary);

class StoreContextReads : public ContextReads {
 public:
  // `snapshot` must be a read snapshot of the store (read in place, or an
  // in-memory copy) that outlives this object and every scoped read opened from it.
  explicit StoreContextReads(store::opening::StoreHandle& snapshot) : snapshot_(snapshot) {}

  core::Result<ProjectRecord> find_project_by_id(const std::string& project_id) override;
  core::Result<std::vector<values::SourceRecord>> list_active_sources(const std::string& project_id) override;
  core::Result<SourcedWorkItem> find_work_item_by_key(const std::string& project_id,
                                                      const std::string& key) override;
  core::Result<SourcedWorkItem> work_external_key(const std::string& project_id,
                                                  const std::string& work_item_id) override;
  core::Result<std::vector<SourcedWorkItem>> list_work_items(const std::string& project_id) override;
  core::Result<std::vector<SourcedWorkItem>> list_current_work_items(const std::string& project_id) override;
  core::Result<std::vector<values::RuleApplicability>> list_rules(
      const std::string& project_id, const request::WorkScope& scope,
      std::span<const core::query::PathScope> path_reach) override;
  core::Status verify_reviewed_output(const core::Json& value) override;
  core::Status verify_reviewed_output_text(std::string_view compact,
                                           const std::function<core::Json()>& build) override;
  core::Status verify_reviewed_output_pieces(const CompactPieces& write,
                                             const std::function<core::Json()>& build) override;
  core::Status verify_reviewed_items(const std::string& project_id,
                                     const std::vector<budget::EntityRef>& entities,
                                     const std::string& text) override;
  core::Result<CheckedBranch> load_branch_checked(const std::string& project_id,
                                                  const std::string& branch_id) override;
  core::Result<SessionRecord> load_session(const std::string& project_id,
                                           const std::string& session_id) override;
  core::Result<SessionRecord> select_active_session(const std::string& project_id,
                                                    const std::optional<std::string>& session_id,
                                                    const std::optional<std::string>& work_item_id,
                                                    const std::optional<std::string>& agent_id,
                                                    const std::optional<std::string>& branch_id) override;
  core::Result<bool> catalog_is_source_mode(const std::string& project_id) override;
  core::Result<std::vector<WorkstreamCatalogEntry>> read_workstream_catalog(
      const std::string& project_id) override;
  // At most one per snapshot: the visibility it fills belongs to the read.
  core::Result<std::unique_ptr<ScopedRead>> open_scoped_read(const std::string& project_id,
                                                             const ReadPrincipal& principal,
                                                             const ScopedReadBinding& binding) override;

 private:
  store::opening::StoreHandle& snapshot_;
};

// The same reads over a snapshot whose scoped read the caller already opened
// (a snapshot takes only one): the boundary a compile opens is that read,
// given a principal that may read its workstream in its project.
class HeldScopeContextReads final : public StoreContextReads {
 public:
  HeldScopeContextReads(store::opening::StoreHandle& snapshot, const store::scoped_read::ScopedRead& held)
      : StoreContextReads(snapshot), held_(held) {}
  core::Result<std::unique_ptr<ScopedRead>> open_scoped_read(const std::string& project_id,
                                                             const ReadPrincipal& principal,
                                                             const ScopedReadBinding& binding) override;

 private:
  const store::scoped_read::ScopedRead& held_;
};

}  // namespace kiv::context::reads
