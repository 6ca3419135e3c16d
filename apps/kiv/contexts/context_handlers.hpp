// The handlers of `kiv context`: the revision-bound compiled context of one
// work item, the first context of a session and the changes since a baseline;
// and the output step of a compiled context that `session resume` shares.
#pragma once

#include "context/compile/compiled_context.hpp"
#include "core/args/matches.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/contexts/context_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/operations/context_handlers.hpp"
#include "runtime/session/session_json.hpp"

namespace kiv::cli::inline contexts {

using runtime::session::kContextGaps;
inline constexpr std::string_view kBootstrapGaps =
    "bootstrap contains explicit gaps; inspect the returned context before proceeding";
inline constexpr std::string_view kDeltaRefreshIssues =
    "delta contains source refresh issues; inspect source_issues";
inline constexpr std::string_view kDeltaDrillDown =
    "Drill down with source history <source-id>, event show <event-id> --full, or object show <kind> <id> "
    "--full.";

using runtime::session::context_envelope;

// The rendered work context, else the diagnostic text, else nothing.
std::string_view context_text(const context::compile::CompiledContext& context);

// The output step of a compiled context, bound to the revision it was
// compiled at: the envelope (JSON) or the text, then ContextIncomplete when
// the context has required gaps.
core::Status emit_compiled_context(Frame& frame, const context::compile::CompiledContext& context);

core::Status run_context_compile(
    Frame& frame, const CompileArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextCompile> handler);
core::Status run_context_bootstrap(
    Frame& frame, const BootstrapArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextBootstrap> handler);
core::Status run_context_delta(
    Frame& frame, const ContextDeltaArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ContextDelta> handler);

// clang-format off
}  // namespace kiv::cli::contexts
// clang-format on
