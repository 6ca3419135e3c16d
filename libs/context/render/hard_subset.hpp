// The required chunks every work context starts from, built from the rules
// report: the work item's state, its acceptance criteria, one chunk per hard
// rule and, when the report is incomplete, the notice of its gaps.
#pragma once

#include <vector>

#include "context/budget/context_chunks.hpp"
#include "context/rules/rule_context.hpp"
#include "core/errors.hpp"

namespace kiv::context::render {

core::Result<std::vector<budget::ContextChunk>> hard_subset_chunks(const rules::RulesReport& report);

}  // namespace kiv::context::render
