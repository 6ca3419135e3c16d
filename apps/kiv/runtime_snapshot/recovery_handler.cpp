// Store calls of the command line alone: the snapshot recovery, which no tool offers, shows each repair.
#include "kiv/runtime_snapshot/recovery_handler.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "runtime/recovery/recovery_view.hpp"
#include "store/runtime_state/runtime_audit.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

using core::Json;

// A finding without a repair still carries the key, with JSON null, so readers can rely on the
// same six keys.
Json finding_json(const store::runtime_state::RuntimeFinding& finding) {
  return Json{
      {"code", finding.code},
      {"severity", finding.severity},
      {"object_kind", finding.object_kind},
      {"object_id", finding.object_id},
      {"message", finding.message},
      {"repair", finding.repair ? store::runtime_state::repair_to_json(*finding.repair) : Json(nullptr)}};
}

}  // namespace

// Gathers and checks everything before the first byte is written, so a failure on the way returns
// its error without partial output. The text is built in both modes; `--json` only decides which
// form is printed.
core::Status run_recovery_inspect(
    Frame& frame, const RecoveryInspectArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::RecoveryInspect> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::recovery::RecoveryView found, handler(opened_read(read), args.session));
  // These four are references into `found`, which therefore has to stay unchanged for the rest of
  // the function.
  const store::sessions::SessionRecord& session = found.session;
  const std::optional<store::sessions::CheckpointRecord>& checkpoint = found.checkpoint;
  const std::vector<runtime::execution::ExecutionObservation>& executions = found.executions;
  const auto& reports = found.external_reports;
  // Placed after the handler's reads and before any output: earlier it would miss a change made
  // during the reads, later it could not hold back a mixed view.
  KIV_TRY(verify_snapshot_revision(read));

  Json listed = Json::array();
  Json external_reports = Json::array();
  // Starts true, so a session without executions reports true; a single unverified one turns it
  // false for good, as in true, false, true giving false.
  bool all_verified = true;
  for (const runtime::execution::ExecutionObservation& execution : executions) {
    listed.push_back(core::codec::to_json(execution));
    all_verified = all_verified && execution.verified;
    // Looked up by execution id, and executions without a report add nothing. Three executions
    // with one report give an `external_reports` array of one element, so the two arrays do not
    // line up by index.
    if (auto report = reports.find(execution.execution_id); report != reports.end())
      external_reports.push_back(event_view_json(report->second));
  }
  Json findings = Json::array();
  for (const auto& finding : found.audit.findings) findings.push_back(finding_json(finding));
  // Runs in JSON mode as well, where its result is not printed; a rendering error therefore fails
  // both forms.
  KIV_TRY_ASSIGN(const std::string summary, runtime::execution::render_execution_observations(executions));
  std::string text = fmt::format(
      "Recovery inspection: session {}\nSaved checkpoint: {}\n"
      "Source facts have not been refreshed by this read-only inspection.\n",
      session.id, checkpoint ? checkpoint->id : "none");
  // Without a checkpoint these two lines are left out, and the header line above already says
  // `none`.
  if (checkpoint) {
    text += fmt::format("Saved next: {}\nOpen loops: {}\n", checkpoint->next_action,
                        core::json::compact(Json(checkpoint->open_loops)));
  }
  text += summary;
  if (frame.globals.json) {
    KIV_TRY_ASSIGN(const int64_t observed_at, core::now_unix_millis());
    // The two `_performed` values are fixed statements about this command, not measurements; they
    // must be revisited if the handler ever starts to refresh or write.
    const Json out{{"session", core::codec::to_json(session)},
                   {"checkpoint", record_or_null(checkpoint)},
                   {"executions", std::move(listed)},
                   {"external_reports", std::move(external_reports)},
                   {"runtime_findings", std::move(findings)},
                   {"project_revision", read.project.project_revision},
                   {"all_execution_states_verified", all_verified},
                   {"observed_at", observed_at},
                   {"source_refresh_performed", false},
                   {"side_effects_performed", false},
                   {"next_step", kRecoveryNextStep}};
    return emit_output(frame.out, out, "", true);
  }
  return frame.out.write(text);
}

namespace {

using runtime::operations::Operation;

constexpr OperationRunner kRecoveryRunners[] = {
    runs_shared<Operation::RecoveryInspect, RecoveryInspectArgs, run_recovery_inspect>(),
};
// Checked while compiling, so a table that does not fit the `recovery` tree stops the build
// instead of failing at dispatch.
static_assert(rows_of_tree(kRecoveryRunners, "recovery"));

}  // namespace

std::span<const OperationRunner> recovery_runners() {
  return kRecoveryRunners;
}

}  // namespace kiv::cli::runtime_snapshot
