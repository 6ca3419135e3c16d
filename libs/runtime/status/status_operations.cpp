/*
 * Answers status and ready requests on a read that is already open. Both first resolve the branch
 * and load the status reads into the result, then derive their JSON from those same reads. A
 * status request goes on to the full, action or summary builder by its view name, and the first
 * failing step ends the request.
 */
#include "runtime/status/status_operations.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "context/rules/rule_repairs.hpp"
#include "runtime/organization/organization_report.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_summary.hpp"

namespace kiv::runtime::status {
namespace {

core::Result<StatusReads> read_status_on(const OpenedRead& read, const std::optional<std::string>& branch,
                                         const std::optional<std::string>& source_sha) {
  KIV_TRY_ASSIGN(std::optional<std::string> branch_id, select_branch(read, branch));
  return read_status(read.store, read.project, std::move(branch_id), source_sha, read.projection_complete);
}

}  // namespace

core::Result<StatusResult> project_status(const OpenedRead& read, const StatusInput& input) {
  StatusResult result;
  KIV_TRY_ASSIGN(result.reads, read_status_on(read, input.branch, input.source_sha));
  if (input.view == "full") {
    // The full view returns before the selection is built, so work, goal, milestone and queue
    // shape only the other views.
    FullStatusView full = full_status_view(read.project, result.reads);
    result.report = std::move(full.value);
    // Every context gap of the open work, as many as the organization report keeps of its gaps: the other
    // views list the first few and name this one for the rest.
    std::vector<const store::projection::ProjectedWorkItem*> open;
    for (const auto& item : result.reads.items())
      if (context::rules::is_open_work(item.record)) open.push_back(&item);
    core::Json gaps = context_gaps(read.store, read.project, result.reads.items(), open);
    // The total must be taken before `gaps` is moved into the listing, which may keep fewer.
    result.report["context_gap_total"] = gaps.size();
    result.report["context_gaps"] = listed_context_gaps(std::move(gaps), organization::kReportListCap);
    result.suggested = full.suggested;
    result.next_action = std::move(full.next_action);
    return result;
  }
  const SummarySelection selection{input.work, input.goal, input.milestone};
  const StatusInputs inputs{read.store,           read.project,           selection,
                            result.reads.items(), result.reads.readiness, result.reads.organization};
  if (input.view == "action") {
    std::optional<QueueRequest> page;
    // Without a queue no page is made, so `offset` and `page_size` then have no effect.
    if (input.queue) page = QueueRequest{*input.queue, input.offset, input.page_size};
    KIV_TRY_ASSIGN(result.report, build_action_report(inputs, page));
  } else {
    KIV_TRY_ASSIGN(result.report, build_status_summary(inputs));
  }
  return result;
}

core::Result<ReadyResult> work_ready(const OpenedRead& read, const ReadyInput& input) {
  // A bad limit fails here, before the branch is resolved or any status is read.
  KIV_TRY(check_ready_limit(input));
  ReadyResult result;
  KIV_TRY_ASSIGN(result.reads, read_status_on(read, input.branch, std::nullopt));
  result.queue = ready_queue_json(result.reads, input.limit);
  return result;
}

}  // namespace kiv::runtime::status
