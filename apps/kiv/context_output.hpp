// The output of a compiled work context, shared by every command that
// compiles one: the revision check after the compilation, the envelope or the
// rendered text, and the failure of an incomplete context after it was printed.
#pragma once

#include <cstdint>
#include <string_view>

#include "context/compile/compiled_context.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/dispatch.hpp"

namespace kiv::cli {

inline constexpr std::string_view kContextGaps =
    "L1 has required gaps; inspect completeness before execution";

// The selection record with `ok`, `project_revision`, `freshness_basis`,
// `source_refresh_performed`, `read_only` and, for an incomplete context, `error`.
core::Result<core::Json> compiled_context_json(const context::compile::CompiledContext& context);

// RevisionConflict, printing nothing, when `reread_revision` is not the
// context's revision. Otherwise prints the envelope (`json`) or the rendered
// text unchanged (without a work context its diagnostic text), then fails
// ContextIncomplete kContextGaps when the context is not complete.
core::Status emit_compiled_context(Output& out, const context::compile::CompiledContext& context,
                                   uint64_t reread_revision, bool json);

}  // namespace kiv::cli
