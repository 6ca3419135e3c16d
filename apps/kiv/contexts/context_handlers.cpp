#include "kiv/contexts/context_handlers.hpp"

#include <string>
#include <utility>

#include "context/bootstrap/bootstrap_record.hpp"
#include "context/delta/work_delta.hpp"
#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "runtime/working_context/context_compile.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::cli::inline contexts {
namespace {

using core::Json;

// The delta in its members' declared order, each member's value as the
// context library writes it.
std::string delta_text(const Json& value) {
  std::string out = "{";
  const char* separator = "\n";
  for (const char* key : {"branch_context", "source_refresh_ok", "source_issues", "delta"}) {
    out += separator;
    out += "  \"";
    out += key;
    out += "\": ";
    core::json::append_pretty(out, value.at(key), 1);
    separator = ",\n";
  }
  out += "\n}\n";
  return out;
}

}  // namespace

std::string_view context_text(const context::compile::CompiledContext& context) {
  if (context.work_context) return context.work_context->rendered_context;
  if (context.diagnostic_text) return *context.diagnostic_text;
  return {};
}

core::Status emit_compiled_context(Frame& frame, const context::compile::CompiledContext& context) {
  // The context answers from its one read and names the revision it was
  // compiled at; writes that came after it do not make it wrong.
  if (frame.globals.json) {
    KIV_TRY_ASSIGN(Json value, context_envelope(context));
    KIV_TRY(emit_output(frame.out, value, "", true));
  } else {
    // The rendered text is the agent's, byte for byte: no line end is added.
    const std::string_view text = context_text(context);
    if (!text.empty()) KIV_TRY(frame.out.write(text));
    // After it, what the next checkpoint of a complete context names (an incomplete one's refusal says it).
    if (context.completeness.complete && context.work_context)
      KIV_TRY(frame.out.write("\nCONTEXT COMPLETE; " + runtime::session::context_hash_note(context) + "\n"));
  }
  if (!context.completeness.complete) {
    return core::fail(runtime::session::context_gaps_error(context));
  }
  return {};
}

core::Status run_context_compile(
    Frame& frame, const CompileArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextCompile> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_context_read(frame.globals.project));
  // The request selects the branch itself, with the baseline it asks.
  KIV_TRY_ASSIGN(runtime::working_context::CompiledWorkContext compiled,
                 handler(opened_read(read), {.input = args}));
  return emit_compiled_context(frame, compiled.context);
}

core::Status run_context_bootstrap(
    Frame& frame, const BootstrapArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextBootstrap> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_context_read(frame.globals.project));
  KIV_TRY_ASSIGN(const context::bootstrap::BootstrapContext bootstrap, handler(opened_read(read), args));
  if (frame.globals.json) {
    // Written straight from the record, so every object keeps its declared order.
    KIV_TRY(frame.out.write(core::codec::to_pretty_text(bootstrap) + "\n"));
  } else if (!bootstrap.rendered_context.empty()) {
    KIV_TRY(frame.out.write(bootstrap.rendered_context));
  }
  if (!bootstrap.context.gaps.empty()) {
    return core::fail(core::Error::context_incomplete(std::string(kBootstrapGaps)));
  }
  return {};
}

core::Status run_context_delta(
    Frame& frame, const ContextDeltaArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextDelta> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_context_read(frame.globals.project));
  KIV_TRY_ASSIGN(const context::delta::BranchDelta delta, handler(opened_read(read), args));
  KIV_TRY_ASSIGN(const Json value, context::delta::serialize_branch_delta(delta));
  if (!core::json::texts_are_utf8(value)) {
    return core::fail(core::Error::json("output contains text that is not valid UTF-8"));
  }
  std::string text = delta_text(value);
  if (!frame.globals.json) text += std::string(kDeltaDrillDown) + "\n";
  KIV_TRY(frame.out.write(text));
  if (!delta.source_refresh_ok) {
    return core::fail(core::Error::source_stale(std::string(kDeltaRefreshIssues)));
  }
  return {};
}

// clang-format off
}  // namespace kiv::cli::contexts
// clang-format on
