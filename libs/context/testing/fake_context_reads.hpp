// An in-memory stand-in for the store reads of the context compiler: plain
// tables the test fills, lookups with the store's messages, and a count of the
// reads made so a test can show that a check ran before any read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/reads/context_reads.hpp"

namespace kiv::context::testing {

// A test sets the public fields and passes the object wherever ContextReads is wanted. The tables
// hold one project's data: find_project_by_id and open_scoped_read check the project id, while the
// other methods ignore it, so a wrong id there goes unnoticed.
class FakeContextReads : public reads::ContextReads {
 public:
  reads::ProjectRecord project;
  // Returned as they stand, with no filter on state, so a test puts in only the sources it wants
  // treated as active.
  std::vector<values::SourceRecord> sources;  // active sources
  std::vector<reads::SourcedWorkItem> work_items;
  std::vector<values::SourcedRule> rules;
  std::vector<reads::CheckedBranch> branches;
  std::vector<reads::SessionRecord> sessions;
  std::vector<reads::Goal> goals;
  // The answer of catalog_is_source_mode. It is independent of `catalog`, so a test sets both to
  // agree.
  bool source_mode = false;
  std::vector<reads::WorkstreamCatalogEntry> catalog;
  // Ids of work items, sessions and goals a scoped read may see (all when empty).
  std::set<std::string> visible;
  // Runs on each project re-read; lets a test move the revision mid-call.
  std::function<void(reads::ProjectRecord&)> on_project_read;
  // Called by verify_reviewed_output; when empty, every value passes.
  std::function<core::Status(const core::Json&)> review_output;
  // Called by verify_reviewed_items without the project id; when empty, every text passes.
  std::function<core::Status(const std::vector<budget::EntityRef>&, const std::string&)> review_items;
  // Raised by one for each lookup on this class, including failed ones and open_scoped_read. Calls
  // on the opened ScopedRead add nothing: opening one and listing its goals twice counts as 1.
  int reads = 0;
  // Set together with last_binding when a scoped read opens; null until the first success, and
  // later the values of the latest one.
  std::optional<reads::ReadPrincipal> last_principal;
  std::optional<reads::ScopedReadBinding> last_binding;

  // Returns a copy of `project` after on_project_read has had its chance to change it.
  core::Result<reads::ProjectRecord> find_project_by_id(const std::string& project_id) override;
  core::Result<std::vector<values::SourceRecord>> list_active_sources(const std::string& project_id) override;
  core::Result<reads::SourcedWorkItem> find_work_item_by_key(const std::string& project_id,
                                                             const std::string& key) override;
  core::Result<reads::SourcedWorkItem> work_external_key(const std::string& project_id,
                                                         const std::string& work_item_id) override;
  core::Result<std::vector<reads::SourcedWorkItem>> list_work_items(const std::string& project_id) override;
  // Computes applicability on each call from the rules and the given scope, so the table holds
  // plain rules and no expected outcomes.
  core::Result<std::vector<values::RuleApplicability>> list_rules(
      const std::string& project_id, const request::WorkScope& scope,
      std::span<const core::query::PathScope> path_reach) override;
  core::Status verify_reviewed_output(const core::Json& value) override;
  core::Status verify_reviewed_items(const std::string& project_id,
                                     const std::vector<budget::EntityRef>& entities,
                                     const std::string& text) override;
  core::Result<reads::CheckedBranch> load_branch_checked(const std::string& project_id,
                                                         const std::string& branch_id) override;
  core::Result<reads::SessionRecord> load_session(const std::string& project_id,
                                                  const std::string& session_id) override;
  // With a session_id the branch is not compared; without one, a null branch_id means sessions
  // without a branch, not any branch.
  core::Result<reads::SessionRecord> select_active_session(
      const std::string& project_id, const std::optional<std::string>& session_id,
      const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
      const std::optional<std::string>& branch_id) override;
  core::Result<bool> catalog_is_source_mode(const std::string& project_id) override;
  core::Result<std::vector<reads::WorkstreamCatalogEntry>> read_workstream_catalog(
      const std::string& project_id) override;
  // The returned reader refers back to this object, which must stay alive and in place while the
  // reader is used.
  core::Result<std::unique_ptr<reads::ScopedRead>> open_scoped_read(
      const std::string& project_id, const reads::ReadPrincipal& principal,
      const reads::ScopedReadBinding& binding) override;

  // Because an empty set shows everything, a test that wants to hide everything puts in an id that
  // no record has.
  bool is_visible(const std::string& id) const { return visible.empty() || visible.contains(id); }
};

// Builders of plain records for the context's tests.
values::SourceRecord make_source(std::string id, std::string domain,
                                 core::SourceFreshness freshness = core::SourceFreshness::Fresh);
// The source is copied into the item, so later changes to the caller's source do not reach it.
reads::SourcedWorkItem make_work_item(std::string id, std::string key, core::WorkStatus status,
                                      const values::SourceRecord& source, uint64_t project_revision);
values::SourcedRule make_rule(std::string id, std::string key, std::optional<core::Severity> severity,
                              std::optional<core::Scope> scope, const values::SourceRecord& source,
                              uint64_t project_revision);
// The session comes out active and without a branch.
reads::SessionRecord make_session(std::string id, std::string project_id,
                                  std::optional<std::string> work_item_id, std::string agent_id);

}  // namespace kiv::context::testing
