/*
 * Builds the JSON of session results from typed records, writing null for absent values so that a
 * resume result has the same keys each time. A resume result nests its context in the envelope
 * that context_envelope also gives on its own, and the envelope takes its error from
 * context_gaps_error, which quotes context_hash_note. An incomplete context is therefore data with
 * an error member, while a failed Result means that the context could not be serialized.
 */
#include "runtime/session/session_json.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/error_report.hpp"

namespace kiv::runtime::session {
namespace {

using core::Json;

Json attempt_json(const store::checkpoint_save::CheckpointAttempt& attempt) {
  return Json{{"base_project_revision", attempt.base_project_revision},
              {"checkpoint_id", text_or_null(attempt.checkpoint_id)},
              {"created_at", attempt.created_at},
              {"id", attempt.id},
              {"started_project_revision", attempt.started_project_revision},
              {"status", store::checkpoint_save::attempt_status_name(attempt.status)}};
}

// The predecessor goes out as from_session and the successor, which carries on, as session.
Json resumed_json(const store::resume::ResumeOutcome& resumed) {
  return Json{{"checkpoint", record_or_null(resumed.checkpoint)},
              {"claim", record_or_null(resumed.claim)},
              {"closed_claim_ids", resumed.closed_claim_ids},
              {"from_session", core::codec::to_json(resumed.predecessor)},
              {"session", core::codec::to_json(resumed.successor)}};
}

}  // namespace

Json checkpoint_attempts_json(const store::checkpoint_save::CheckpointAttemptWindow& window) {
  Json attempts = Json::array();
  for (const auto& attempt : window.attempts) attempts.push_back(attempt_json(attempt));
  return Json{{"attempts", std::move(attempts)},
              {"incomplete_count", window.incomplete_count},
              {"limit", window.limit},
              {"may_have_more", window.may_have_more}};
}

std::string context_hash_note(const context::compile::CompiledContext& context) {
  if (!context.work_context) return {};
  const auto& work = *context.work_context;
  // With hash abc, an estimate of 900 and a budget of 1200 this begins "context hash abc (900 of
  // 1200 tokens)".
  return fmt::format("context hash {} ({} of {} tokens): a checkpoint of this context names that hash",
                     work.context_hash, work.token_estimate, work.token_budget);
}

core::Error context_gaps_error(const context::compile::CompiledContext& context) {
  // Without this case the message would end in a bare "; ", since the note is empty then.
  if (!context.work_context) return core::Error::context_incomplete(std::string(kContextGaps));
  return core::Error::context_incomplete(fmt::format("{}; {}", kContextGaps, context_hash_note(context)));
}

core::Result<Json> context_envelope(const context::compile::CompiledContext& context) {
  KIV_TRY_ASSIGN(Json out, context::compile::serialize_compiled_context(context));
  const bool complete = context.completeness.complete;
  out["ok"] = complete;
  out["project_revision"] = context.completeness.project_revision;
  // These three are fixed values, not read from the context. They hold only for a context compiled
  // with a source refresh, so no other should be wrapped here.
  out["freshness_basis"] = "source_refresh";
  out["source_refresh_performed"] = true;
  out["read_only"] = false;
  // The error is added exactly when ok is false, so a reader can go by either.
  if (!complete) {
    out["error"] = core::codec::to_json(core::render_report(context_gaps_error(context)));
  }
  return out;
}

core::Result<Json> resume_result_json(const ResumeResult& result) {
  Json executions = Json::array();
  for (const auto& execution : result.executions) executions.push_back(core::codec::to_json(execution));
  Json context = nullptr;
  if (result.context) {
    // An incomplete context does not end the call: it comes back as an envelope whose ok is false.
    // A failed serialization does, and its error then replaces the whole result.
    KIV_TRY_ASSIGN(context, context_envelope(*result.context));
  }
  return Json{{"checkpoint_id", text_or_null(result.checkpoint_id)},
              {"checkpoint_save", result.checkpoint_save ? *result.checkpoint_save : Json(nullptr)},
              {"committed_project_revision", value_or_null(result.committed_project_revision)},
              {"context", std::move(context)},
              {"context_error", record_or_null(result.context_error)},
              {"context_phase", result.context_phase},
              {"context_ready", result.context_ready},
              {"event_id", text_or_null(result.event_id)},
              {"executions", std::move(executions)},
              {"from_session_id", result.from_session_id},
              {"recovery_basis", result.recovery_basis},
              {"recovery_gaps", result.recovery_gaps},
              {"resumed", result.resumed ? resumed_json(*result.resumed) : Json(nullptr)},
              {"selection_basis", result.selection_basis}};
}

}  // namespace kiv::runtime::session
