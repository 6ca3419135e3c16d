// The token budget a context is compiled within: its range and the budget a
// caller that names none is given. Every surface that takes a budget (the
// command line, the tool schemas, the request checks) reads these.
#pragma once

#include <cstdint>

#include "core/errors.hpp"

namespace kiv::context {

inline constexpr uint64_t kMinTokenBudget = 1;
inline constexpr uint64_t kMaxTokenBudget = 100000;
inline constexpr uint64_t kDefaultTokenBudget = 5000;

// BudgetExceeded for a context whose required text needs `required` tokens
// of a `budget` too small: it names the budget that fits, if any does.
core::Error context_budget_exceeded(uint64_t required, uint64_t budget);

}  // namespace kiv::context
