// The store reads the context compiler makes, as one narrow interface over the
// caller's private read snapshot. The store implements it over its snapshot
// connection; tests use the in-memory fake in context/testing/.
//
// Every read of one compilation goes to the same snapshot: the re-reads that
// check the project did not move are invariant checks on that snapshot, and a
// workstream-scoped read is opened on it rather than on a second copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/budget/context_chunks.hpp"
#include "context/request/context_request.hpp"
#include "context/values/record_views.hpp"
#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/names.hpp"
#include "core/query/scope_paths.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::context::reads {

using store::sessions::SessionRecord;

using store::sources::ProjectRecord;

// A projected work item with the source it came from and the revision it was read at.
struct SourcedWorkItem {
  core::WorkItem item;
  values::SourceRecord source;
  uint64_t project_revision = 0;
};

struct BranchRecord {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<std::string> parent_branch_id;
  std::optional<std::string> git_ref;
  uint64_t fork_project_revision = 0;
  std::string status;  // "active", "merged", "abandoned"
  uint64_t revision = 0;
};

// A branch row checked against its immutable creation receipt.
struct CheckedBranch {
  BranchRecord branch;
  std::optional<std::string> creation_event_id;
  std::optional<core::GitRefBinding> git_binding;
};

using core::Goal;

struct WorkstreamCatalogEntry {
  std::string workstream_id;  // ULID
  uint64_t authority_version = 0;
};

struct WorkstreamGrant {
  std::string workstream_id;
  uint64_t authority_version = 0;
  bool read = true;
};

// Who reads through a workstream-scoped read.
struct ReadPrincipal {
  std::string identity;  // the project id for the local owner
  std::string role;
  std::vector<WorkstreamGrant> grants;
};

// What a scoped read is bound to: the request's session and work key, either may be absent.
struct ScopedReadBinding {
  std::optional<std::string> session_id;
  std::optional<std::string> work_item_key;
};

// A workstream-scoped read: every lookup sees only what the principal may see;
// an object that exists but is not visible gives WorkstreamAccessDenied.
// Whether an item is current work: claimed or in progress.
inline bool is_current_work(const SourcedWorkItem& w) {
  return w.item.status == core::WorkStatus::Claimed || w.item.status == core::WorkStatus::InProgress;
}

// The current work of a listing, in its order.
inline std::vector<SourcedWorkItem> keep_current_work(std::vector<SourcedWorkItem> items) {
  std::vector<SourcedWorkItem> out;
  for (auto& w : items)
    if (is_current_work(w)) out.push_back(std::move(w));
  return out;
}

class ScopedRead {
 public:
  virtual ~ScopedRead() = default;
  // By id or external key; two matches give InvalidInput "ambiguous visible object reference".
  virtual core::Result<SourcedWorkItem> resolve_visible_work(const std::string& key) = 0;
  virtual core::Result<std::vector<SourcedWorkItem>> list_visible_work_items() = 0;
  // The visible items that are current work, in the listing's order.
  virtual core::Result<std::vector<SourcedWorkItem>> list_visible_current_work_items() {
    KIV_TRY_ASSIGN(std::vector<SourcedWorkItem> items, list_visible_work_items());
    return keep_current_work(std::move(items));
  }
  virtual core::Result<std::vector<Goal>> list_visible_goals() = 0;
  virtual core::Result<SessionRecord> resolve_visible_session(const std::string& session_id) = 0;
  virtual core::Result<SessionRecord> find_visible_active_session(
      const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
      const std::optional<std::string>& branch_id) = 0;
};

class ContextReads {
 public:
  virtual ~ContextReads() = default;

  // NotFound "project <id>".
  virtual core::Result<ProjectRecord> find_project_by_id(const std::string& project_id) = 0;
  // Ordered by domain, locator, id.
  virtual core::Result<std::vector<values::SourceRecord>> list_active_sources(
      const std::string& project_id) = 0;
  // By external key only; NotFound "work_items <key>".
  virtual core::Result<SourcedWorkItem> find_work_item_by_key(const std::string& project_id,
                                                              const std::string& key) = 0;
  // NotFound "active work item <id>".
  virtual core::Result<SourcedWorkItem> work_external_key(const std::string& project_id,
                                                          const std::string& work_item_id) = 0;
  // Active work items of active sources, ascending external key.
  virtual core::Result<std::vector<SourcedWorkItem>> list_work_items(const std::string& project_id) = 0;
  // The listed items that are current work (claimed or in progress), in the listing's order.
  virtual core::Result<std::vector<SourcedWorkItem>> list_current_work_items(const std::string& project_id) {
    KIV_TRY_ASSIGN(std::vector<SourcedWorkItem> items, list_work_items(project_id));
    return keep_current_work(std::move(items));
  }
  // Every active rule, ascending external key, judged against the scope; where its paths are unknown, a
  // path scope that none of `path_reach` can meet does not apply (core::query::RuleScopeContext).
  virtual core::Result<std::vector<values::RuleApplicability>> list_rules(
      const std::string& project_id, const request::WorkScope& scope,
      std::span<const core::query::PathScope> path_reach) = 0;
  // Flagged content of the value must come verbatim from reviewed persisted entities.
  virtual core::Status verify_reviewed_output(const core::Json& value) = 0;
  // The same check of the value whose compact text is `compact`; `build` makes the value. A reader
  // that can tell from the text that the value passes need not build it.
  virtual core::Status verify_reviewed_output_text(std::string_view compact,
                                                   const std::function<core::Json()>& build) {
    (void)compact;
    return verify_reviewed_output(build());
  }
  // Writes a compact text in pieces, handing each to the sink; each piece ends between two tokens,
  // and a key's colon follows it in the same piece.
  using CompactPieces = std::function<void(const std::function<void(std::string_view)>&)>;
  // The same check of a compact text written in pieces, so that a large output is never held whole
  // by a reader that judges it as it comes.
  virtual core::Status verify_reviewed_output_pieces(const CompactPieces& write,
                                                     const std::function<core::Json()>& build) {
    std::string compact;
    write([&compact](std::string_view piece) { compact += piece; });
    return verify_reviewed_output_text(compact, build);
  }
  // Findings of the text must be covered by the reviewed content of the entities.
  virtual core::Status verify_reviewed_items(const std::string& project_id,
                                             const std::vector<budget::EntityRef>& entities,
                                             const std::string& text) = 0;
  // NotFound "work branch <id>" and the receipt checks.
  virtual core::Result<CheckedBranch> load_branch_checked(const std::string& project_id,
                                                          const std::string& branch_id) = 0;
  // NotFound "session <id>".
  virtual core::Result<SessionRecord> load_session(const std::string& project_id,
                                                   const std::string& session_id) = 0;
  // The one active session matching every identity given; NotFound "active session matching the
  // supplied identity", InvalidInput "multiple active sessions match; specify --session: a, b".
  virtual core::Result<SessionRecord> select_active_session(const std::string& project_id,
                                                            const std::optional<std::string>& session_id,
                                                            const std::optional<std::string>& work_item_id,
                                                            const std::optional<std::string>& agent_id,
                                                            const std::optional<std::string>& branch_id) = 0;
  virtual core::Result<bool> catalog_is_source_mode(const std::string& project_id) = 0;
  virtual core::Result<std::vector<WorkstreamCatalogEntry>> read_workstream_catalog(
      const std::string& project_id) = 0;
  // Opened over this same snapshot: no second copy of the store.
  virtual core::Result<std::unique_ptr<ScopedRead>> open_scoped_read(const std::string& project_id,
                                                                     const ReadPrincipal& principal,
                                                                     const ScopedReadBinding& binding) = 0;
};

}  // namespace kiv::context::reads
