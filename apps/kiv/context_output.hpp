// The output step of a compiled work context, shared by every command that
// compiles one: the revision check after the compilation, the envelope or the
// rendered text, and the failure of an incomplete context after it was printed.
#pragma once

#include <string_view>

#include "context/compile/compiled_context.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/dispatch.hpp"
#include "kiv/read_frame.hpp"

namespace kiv::cli {

inline constexpr std::string_view kContextGaps =
    "L1 has required gaps; inspect completeness before execution";

// The selection record of a compiled context with `ok`, `project_revision`,
// `freshness_basis`, `source_refresh_performed`, `read_only` and, when the
// context is incomplete, the `error` that its output step fails with.
core::Result<core::Json> context_envelope(const context::compile::CompiledContext& context);

// The rendered work context, else the diagnostic text, else nothing.
std::string_view context_text(const context::compile::CompiledContext& context);

// RevisionConflict with nothing printed when the project moved since the
// compilation; otherwise the envelope (JSON) or the text unchanged, then
// ContextIncomplete when the context has required gaps.
core::Status emit_compiled_context(Frame& frame, ProjectRead& read,
                                   const context::compile::CompiledContext& context);

}  // namespace kiv::cli
