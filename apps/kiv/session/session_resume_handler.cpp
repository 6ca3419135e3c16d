/*
 * Refreshes the project for writing, hands the resume request to the runtime handler and prints
 * the result, as JSON or as text built here. Printing comes before the verdict: the outcome
 * follows context_ready, so a caller gets the whole output and still sees a failure when the
 * context cannot be used. When no successor exists, the failure text carries ready command lines
 * for the next step, built from the same globals and input the command was given.
 */
#include "kiv/session/session_resume_handler.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/text.hpp"
#include "kiv/contexts/context_handlers.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/session/session_handlers.hpp"
#include "runtime/execution/execution_observation.hpp"

namespace kiv::cli::inline session {
namespace {

using core::Json;
using runtime::session::ResumeResult;

}  // namespace

// A result without a successor still gives text: the first line says so, and the Agent and Claim
// lines are left out. The one step that can fail is the rendering of the execution observations.
core::Result<std::string> resume_result_text(const ResumeResult& result) {
  const auto& resumed = result.resumed;
  std::string text = fmt::format(
      "Resume: {}\nFrom: {}\nCheckpoint: {}\nContext ready: {}\n",
      resumed ? resumed->successor.id : "not created; preflight incomplete", result.from_session_id,
      result.checkpoint_id.value_or("none; source/session-start recovery"), result.context_ready);
  if (resumed) {
    const auto& successor = resumed->successor;
    text += fmt::format("Agent: {} | Provider: {} | Model: {}\nClaim: {}\n", successor.agent_id,
                        successor.provider, successor.model, resumed->claim ? resumed->claim->id : "none");
  }
  for (const std::string& gap : result.recovery_gaps) text += fmt::format("Recovery gap: {}\n", gap);
  KIV_TRY_ASSIGN(std::string executions,
                 runtime::execution::render_execution_observations(result.executions));
  text += executions;
  if (result.context) text += context_text(*result.context);
  if (result.context_error) {
    text += fmt::format("Context error: {}: {}\n", result.context_error->code, result.context_error->message);
  }
  return text;
}

namespace {

// The steps a refused preflight names, as this program's command lines.
runtime::session::PreflightSteps preflight_steps(const GlobalOptions& globals,
                                                 const runtime::session::ResumeInput& input,
                                                 const ResumeResult& result) {
  using core::text::shell_word;
  const std::string kiv = kiv_command(globals);
  // Ending a session that still runs is one write, so the start after it expects one revision more.
  std::string start = fmt::format("{} session start --work {}", kiv, shell_word(result.work_key));
  // Each claim mode other than None becomes the plain --claim flag, so the suggested start does
  // not tell those modes apart.
  if (input.claim != store::sessions::ResumeClaimMode::None) start += " --claim";
  if (input.ttl_ms) start += fmt::format(" --ttl-ms {}", *input.ttl_ms);
  // With preflight_revision 7, the start expects 8 when the old session is active and 7 when it is
  // not. The end command below expects 7 in both cases, as it would be the first write.
  start += fmt::format(" --agent {} --provider {} --model {} --expected-revision {}", shell_word(input.agent),
                       shell_word(input.provider), shell_word(input.model),
                       result.preflight_revision + (result.from_session_active ? 1 : 0));
  return {.resume = fmt::format("run {} session resume", kiv),
          .start = std::move(start),
          .end = fmt::format("{} session end --session {} --expected-revision {}", kiv,
                             result.from_session_id, result.preflight_revision)};
}

}  // namespace

core::Status print_resume_result(Frame& frame, const ResumeResult& result,
                                 const runtime::session::ResumeInput& input) {
  // The text is built only in the branch that prints it, so a failure to render it cannot stop the
  // JSON form.
  if (frame.globals.json) {
    KIV_TRY_ASSIGN(Json value, resume_result_json(result));
    KIV_TRY(emit_output(frame.out, value, "", true));
  } else {
    KIV_TRY_ASSIGN(std::string text, resume_result_text(result));
    KIV_TRY(frame.out.write(text));
  }
  // Readiness alone decides success. A created successor is not enough, because the work must not
  // go on without its context.
  if (result.context_ready) return {};
  if (!result.resumed)
    return core::fail(core::Error::context_incomplete(fmt::format(
        "{}; {}", kPreflightIncomplete,
        runtime::session::preflight_next_step(result, preflight_steps(frame.globals, input, result)))));
  // From here a successor exists, so a second resume would be the wrong advice; the message gives
  // its id twice, as the fact and inside the command to run.
  const std::string& successor = result.resumed->successor.id;
  return core::fail(core::Error::context_incomplete(
      fmt::format("successor session {} was created; use context compile --session {} before execution "
                  "instead of repeating resume",
                  successor, successor)));
}

core::Status run_session_resume(
    Frame& frame, const runtime::session::ResumeInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionResume> handler) {
  KIV_TRY_ASSIGN(ProjectRead read,
                 open_refreshed_write(frame.globals.project, input.expected_revision,
                                      runtime::WritePurpose::Write, MissingDatabase::InitializeFirst));
  // The session the options name or select, with no conversation binding.
  KIV_TRY_ASSIGN(ResumeResult result, handler(read.store, read.root, resume_request(input), std::nullopt));
  return print_resume_result(frame, result, input);
}

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
