#include "kiv/context_output.hpp"

#include <string>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "kiv/read_frame.hpp"

namespace kiv::cli {

core::Result<core::Json> compiled_context_json(const context::compile::CompiledContext& context) {
  KIV_TRY_ASSIGN(core::Json out, context::compile::serialize_compiled_context(context));
  const bool complete = context.completeness.complete;
  out["ok"] = complete;
  out["project_revision"] = context.completeness.project_revision;
  out["freshness_basis"] = "source_refresh";
  out["source_refresh_performed"] = true;
  out["read_only"] = false;
  if (!complete) {
    out["error"] =
        core::codec::to_json(core::render_report(core::Error::context_incomplete(std::string(kContextGaps))));
  }
  return out;
}

core::Status emit_compiled_context(Output& out, const context::compile::CompiledContext& context,
                                   uint64_t reread_revision, bool json) {
  const uint64_t revision = context.completeness.project_revision;
  if (reread_revision != revision)
    return core::fail(core::Error::revision_conflict(revision, reread_revision));
  if (json) {
    KIV_TRY_ASSIGN(const core::Json value, compiled_context_json(context));
    KIV_TRY(emit_output(out, value, "", true));
  } else if (context.work_context) {
    KIV_TRY(out.write(context.work_context->rendered_context));
  } else if (context.diagnostic_text) {
    KIV_TRY(out.write(*context.diagnostic_text));
  }
  if (!context.completeness.complete)
    return core::fail(core::Error::context_incomplete(std::string(kContextGaps)));
  return {};
}

}  // namespace kiv::cli
