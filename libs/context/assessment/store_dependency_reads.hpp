// The dependency, decision and evidence reads over one open store (in a
// compile, the read snapshot's copy): unscoped, or through the workstream
// boundary opened on that copy.
#pragma once

#include "context/assessment/dependency_resolution.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/scoped_read/scoped_read.hpp"

namespace kiv::context::assessment {

// Stands outside the anonymous namespace of the implementation, so other code can make the same
// conversion.
values::SourceRecord source_record(const store::records::Source& source);

// Reads one project's work with no workstream boundary applied. Each call names its project, so
// one object can serve several.
class StoreDependencyReads final : public DependencyReads {
 public:
  explicit StoreDependencyReads(store::opening::StoreHandle& store) : store_(store) {}
  core::Result<DependencyGraph> load_graph(const std::string& project_id,
                                           const std::string& work_key) override;
  core::Result<std::vector<DecisionEntry>> decision_applicability(
      const std::string& project_id, const std::string& work_key,
      const std::optional<std::vector<std::string>>& paths) override;
  core::Result<std::vector<EvidenceEntry>> evidence_currency(
      const std::string& project_id, const std::string& work_key,
      const std::optional<std::string>& source_sha, const std::optional<std::string>& branch_id) override;

 private:
  // Borrowed, not owned: the handle has to outlive this object. Whether it is a live store or a
  // snapshot copy decides if later commits can be seen.
  store::opening::StoreHandle& store_;
};

// `boundary` must be a store-backed boundary (StoreContextReads opened it)
// and outlive these reads.
class StoreScopedDependencyReads final : public ScopedDependencyReads {
 public:
  // Opens nothing itself; both arguments are already open and are kept by reference. They must
  // describe the same read, since calls are split between them.
  StoreScopedDependencyReads(reads::ScopedRead& boundary, store::scoped_read::ScopedRead& read)
      : boundary_(boundary), read_(read) {}
  // The project is fixed by the scoped read, which is why the other methods here take no project
  // id.
  std::string project_id() override { return read_.project_id; }
  core::Result<reads::SourcedWorkItem> resolve_visible_work(const std::string& key) override;
  core::Result<ScopedGraph> resolve_work_dependencies(const std::string& work_key) override;
  core::Result<std::vector<DecisionEntry>> work_decision_status(
      const std::string& work_key, const std::optional<std::vector<std::string>>& paths) override;
  core::Result<std::vector<EvidenceEntry>> work_evidence_status(
      const std::string& work_key, const std::optional<std::string>& source_sha,
      const std::optional<std::string>& branch_id) override;
  core::Status verify_reviewed_output(const core::Json& value) override;

 private:
  // Used for looking up visible work.
  reads::ScopedRead& boundary_;
  // Supplies the project id, the connection and the remaining queries, and has to outlive this
  // object just as the boundary does.
  store::scoped_read::ScopedRead& read_;
};

}  // namespace kiv::context::assessment
