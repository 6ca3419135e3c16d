// `status` and `ready` on an opened read: what both programs answer, before
// each renders it (the command line's envelope and text, a tool's object).
// The view and page checks with their own texts stay with each program, made
// where its road makes them; these take a record that passed them.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_views.hpp"

namespace kiv::runtime::status {

struct StatusResult {
  StatusReads reads;
  // The full view's members, or the action or summary report.
  core::Json report;
  // Only the full view: the work it suggests (in `reads.items()`) and its next action.
  const store::projection::ProjectedWorkItem* suggested = nullptr;
  std::string next_action;
};

// The view `input.view` names ("full", "action", else the summary), on the
// input's branch; the action view pages its queue when one is asked.
core::Result<StatusResult> project_status(const OpenedRead& read, const StatusInput& input);

struct ReadyResult {
  StatusReads reads;
  core::Json queue;  // ready_queue_json at the input's limit
};

// The claim queue; InvalidInput for a limit outside its range.
core::Result<ReadyResult> work_ready(const OpenedRead& read, const ReadyInput& input);

}  // namespace kiv::runtime::status
