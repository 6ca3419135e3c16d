// What one work context compilation returns: how the work and goals were
// chosen, the budgeted context (absent when no work item was resolved, then a
// diagnostic text instead), the completeness assessment with the issues the
// compilation added, and what limits left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assessment/completeness.hpp"
#include "context/budget/context_chunks.hpp"
#include "context/compile/chunk_catalogue.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::context::compile {

inline constexpr std::string_view kCompiledLevel = "L1";
inline constexpr std::string_view kSensitiveContext = delta::kSensitiveDelta;

struct CompiledContext {
  std::string level{kCompiledLevel};
  std::string selection_basis;
  std::string goal_selection_basis;
  std::optional<std::string> session_id;
  std::optional<std::string> checkpoint_id;
  std::optional<uint64_t> delta_after_revision;
  std::optional<budget::BudgetedContext> work_context;
  assessment::CompletenessAssessment completeness;
  std::vector<OmittedRef> omitted_refs;
  std::optional<std::string> diagnostic_text;
};

// Keys print sorted; absent values are null.
core::Result<core::Json> serialize_compiled_context(const CompiledContext& context);

// The value the final review check of a compilation reads: the value form
// without the rendered text, which is checked chunk by chunk.
core::Result<core::Json> reviewed_output_value(const CompiledContext& context);
// The compact text of that value, written straight from the records (members in
// record order, not sorted): it holds the same members and values, so a reader
// that can pass the value from its text need not build it.
core::Result<std::string> reviewed_output_text(const CompiledContext& context);

// An error passes through; a context whose value form cannot be written or
// holds a secret becomes ContextIncomplete kSensitiveContext; else it is returned unchanged.
core::Result<CompiledContext> screen_compiled_context(core::Result<CompiledContext> compiled);

}  // namespace kiv::context::compile
