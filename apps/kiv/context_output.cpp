/*
 * Builds and prints the result of a context compilation. The project is read again first, and a
 * revision that has moved since the compilation fails the call before any output. After that
 * either the JSON envelope or the plain text is written, and an incomplete context still ends in a
 * failure.
 */
#include "kiv/context_output.hpp"

#include <string>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli {

core::Result<core::Json> context_envelope(const context::compile::CompiledContext& context) {
  KIV_TRY_ASSIGN(core::Json out, context::compile::serialize_compiled_context(context));
  const bool complete = context.completeness.complete;
  out["ok"] = complete;
  out["project_revision"] = context.completeness.project_revision;
  out["freshness_basis"] = "source_refresh";
  out["source_refresh_performed"] = true;
  out["read_only"] = false;
  // Carries the same error that the output step returns, so a reader of the JSON finds the reason
  // without the exit status.
  if (!complete) {
    out["error"] =
        core::codec::to_json(core::render_report(core::Error::context_incomplete(std::string(kContextGaps))));
  }
  return out;
}

// The view is handed out without a copy; use it only while the context is alive.
std::string_view context_text(const context::compile::CompiledContext& context) {
  if (context.work_context) return context.work_context->rendered_context;
  if (context.diagnostic_text) return *context.diagnostic_text;
  return {};
}

core::Status emit_compiled_context(Frame& frame, ProjectRead& read,
                                   const context::compile::CompiledContext& context) {
  const uint64_t compiled_at = context.completeness.project_revision;
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord now,
                 store::sources::find_project_by_id(read.store, read.project.id));
  // Any difference counts: a context compiled at revision 7 is refused once the store says 8.
  if (now.project_revision != compiled_at) {
    return core::fail(core::Error::revision_conflict(compiled_at, now.project_revision));
  }
  if (frame.globals.json) {
    KIV_TRY_ASSIGN(const core::Json value, context_envelope(context));
    KIV_TRY(emit_output(frame.out, value, "", true));
  } else {
    // The rendered text is the agent's, byte for byte: no line end is added.
    const std::string_view text = context_text(context);
    if (!text.empty()) KIV_TRY(frame.out.write(text));
  }
  // Comes after the write, so the caller has the gaps in hand when the status fails.
  if (!context.completeness.complete) {
    return core::fail(core::Error::context_incomplete(std::string(kContextGaps)));
  }
  return {};
}

}  // namespace kiv::cli
