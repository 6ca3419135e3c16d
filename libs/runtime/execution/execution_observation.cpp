/*
 * Builds, completes and prints the observation of one execution. An observation begins as unknown
 * with the record's data and the current time, and a completion may then be laid over it. The
 * printer turns finished observations into a text block and refuses text it cannot quote
 * faithfully. No state is shared between calls.
 */
#include "runtime/execution/execution_observation.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace kiv::core::codec {
using runtime::execution::ExecutionObservation;
// The three ids are written as ULIDs. All 19 members of the struct are listed, and a new member
// has to be added here to appear in the JSON.
KIV_RECORD_LAYOUT(ExecutionObservation,
                  .fields = {field<&R::execution_id, AsUlid>(), field<&R::origin_session_id, AsUlid>(),
                             field<&R::branch_id, AsUlid>(), field<&R::operation_key>(), field<&R::purpose>(),
                             field<&R::recorded_revision>(), field<&R::recorded_state>(), field<&R::state>(),
                             field<&R::verified>(), field<&R::basis>(), field<&R::next_action>(),
                             field<&R::observed_at>(), field<&R::evidence_at>(), field<&R::exit_code>(),
                             field<&R::signal>(), field<&R::error>(), field<&R::stdout>(),
                             field<&R::stderr>(), field<&R::receipt>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::execution {
namespace {

// A text as a JSON string; refused when it is not UTF-8, as the writer would have to alter it.
core::Status append_json_text(std::string& out, std::string_view text) {
  // The check comes before the first append, so a refused text leaves `out` as it was.
  if (!core::text::is_valid_utf8(text))
    return core::fail(core::Error::json("observation text is not valid UTF-8"));
  core::json::append_quoted(out, text);
  return {};
}

}  // namespace

// State, verified and the evidence time keep their defaults, unknown, false and absent. A recorded
// exit code, signal or error is left out too: these appear only once a completion is applied.
core::Result<ExecutionObservation> observe_execution_now(const store::executions::Execution& execution,
                                                         std::string_view basis) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  return ExecutionObservation{.execution_id = execution.id,
                              .origin_session_id = execution.session_id,
                              .branch_id = execution.branch_id,
                              .operation_key = execution.intent.operation_key,
                              .purpose = execution.intent.purpose,
                              .recorded_revision = execution.revision,
                              .recorded_state = execution.state,
                              .basis = std::string(basis),
                              .next_action = std::string(kUnknownGuidance),
                              .observed_at = now,
                              .stdout = execution.stdout,
                              .stderr = execution.stderr,
                              .receipt = execution.receipt};
}

// Works on its own copy, so a caller can use one unknown observation for several attempts. The
// ids, log fields and observed_at stay as they were; the result's own execution_id is not compared
// here, so it must belong to the same execution.
ExecutionObservation apply_execution_result(ExecutionObservation observation,
                                            const store::executions::ExecutionResult& result,
                                            std::string_view basis) {
  observation.state = result.success ? ObservedExecutionState::Succeeded : ObservedExecutionState::Failed;
  observation.verified = true;
  // This is when the execution ended, whereas observed_at remains the time of looking.
  observation.evidence_at = result.finished_at;
  observation.exit_code = result.exit_code;
  observation.signal = result.signal;
  observation.error = result.error;
  observation.basis = std::string(basis);
  observation.next_action = std::string(result.success ? kSuccessGuidance : kFailureGuidance);
  return observation;
}

core::Result<std::string> render_execution_observations(
    const std::vector<ExecutionObservation>& observations) {
  // Without this the heading would be printed with nothing under it.
  if (observations.empty()) return std::string();
  std::string out = "Execution recovery observations (separate from the source/context hash):\n";
  for (const ExecutionObservation& o : observations) {
    out += o.execution_id;
    out += ' ';
    // An error returns at once and the text built so far is dropped, so one bad key or purpose
    // means no block at all.
    KIV_TRY(append_json_text(out, o.operation_key));
    out += ": ";
    // Written through the codec, so the state has the same name as in the JSON form, quotes
    // included.
    core::json::append_compact(out, core::codec::to_json(o.state));
    // Absent numbers print as none, which keeps a missing exit code apart from exit=0.
    out += fmt::format(" | verified={} | observed_at={} | evidence_at={} | basis={} | exit={} | signal={}\n",
                       o.verified, o.observed_at, core::text::number_or_none(o.evidence_at), o.basis,
                       core::text::number_or_none(o.exit_code), core::text::number_or_none(o.signal));
    out += "Purpose: ";
    KIV_TRY(append_json_text(out, o.purpose));
    out += "\nNext: " + o.next_action + "\n";
  }
  return out;
}

}  // namespace kiv::runtime::execution
