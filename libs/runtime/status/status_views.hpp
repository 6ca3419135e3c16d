// The JSON views that `kiv status`/`kiv ready` and the status and ready tools
// print alike: a work item with its source's freshness, its readiness entry,
// the claim queue and the full status view, built from the inputs one read
// of the store gathers (status_summary.hpp's StatusInputs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/organization/organization_report.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/claim_record.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::runtime::status {

inline constexpr std::string_view kQueueBasis =
    "new claims only; blocked_total means not selectable, including active work; use status for continuation "
    "and waits";

// What every status and ready view is built from, all read from one store read.
struct StatusReads {
  std::optional<std::string> branch_id;
  // The project's work items, read once: the readiness entries refer to them.
  std::shared_ptr<const std::vector<store::projection::ProjectedWorkItem>> work_items;
  store::work::WorkListing readiness;
  organization::OrganizationDiagnosis organization;

  const std::vector<store::projection::ProjectedWorkItem>& items() const { return *work_items; }
};

// The work items, their readiness on `branch_id` now and the organization
// diagnosis, read through `store`.
core::Result<StatusReads> read_status(store::opening::StoreHandle& store,
                                      const store::sources::ProjectRecord& project,
                                      std::optional<std::string> branch_id,
                                      const std::optional<std::string>& source_sha, bool projection_complete);

// Ready by its dependencies and status, but not among the work the
// organization diagnosis admits for execution: the claim queue lists it, the
// action view holds it back.
bool held_by_organization(const store::work::ListedReadiness& entry,
                          const organization::OrganizationDiagnosis& organization);

// Claimed or in progress: the work someone is on.
bool is_current_work(const store::projection::ProjectedWorkItem& item);

// The JSON view of one work item with the freshness of its source.
core::Json work_item_view_json(const store::projection::ProjectedWorkItem& item);

// One claim object {agent_id, expires_at (null without expiry), id,
// session_id} per claim, in list order.
core::Json active_claims_json(const std::vector<store::records::ClaimRecord>& claims);

// The readiness entry view: the work item view with `ready`, `diagnostics`
// and `active_claims`.
core::Json ready_json(const store::work::WorkReadiness& entry);
// The same of a listing's entry, its blockers built for the view.
core::Json ready_json(const store::work::ListedReadiness& entry);

// The claim queue's members: the first `limit` ready entries, a sample of the
// entries that cannot be claimed and the counts of their reasons (an entry
// counts once per distinct code), and how many ready entries the organization
// holds back. The caller checks the limit.
core::Json ready_queue_json(const StatusReads& reads, uint64_t limit);

// The full status view's members, and the two things its text also shows.
struct FullStatusView {
  core::Json value;
  const store::projection::ProjectedWorkItem* suggested = nullptr;
  std::string next_action;
};
FullStatusView full_status_view(const store::sources::ProjectRecord& project, const StatusReads& reads);

// The status of a project that cannot be opened: {error (the error's report),
// next_action, ok false, organization, total null}; the organization is that
// of a store that cannot be read when the store failed (a Storage error),
// else of a project never initialized, or of an unreadable one when `.kiv`
// holds a manifest or a database.
struct UnopenableStatus {
  core::Json value;
  organization::OrganizationReport report;
};
UnopenableStatus unopenable_status(const std::filesystem::path& root, const core::Error& error);

}  // namespace kiv::runtime::status
