/*
 * Words the budget error so that the caller learns whether asking again can help.
 */
#include "context/token_budget.hpp"

#include <fmt/format.h>

namespace kiv::context {

core::Error context_budget_exceeded(uint64_t required, uint64_t budget) {
  // Exactly 100000 still fits and is suggested as the budget; 100001 gets the message that none
  // fits.
  if (required > kMaxTokenBudget)
    return core::Error::budget_exceeded(
        required, budget,
        fmt::format("no budget fits: the required context is over the largest budget, {}", kMaxTokenBudget));
  return core::Error::budget_exceeded(
      required, budget,
      fmt::format(
          "a budget of {0} or more fits the required context: ask again with that budget (--budget {0})",
          required));
}

}  // namespace kiv::context
