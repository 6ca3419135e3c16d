// The token budget a context is compiled within: its range and the budget a
// caller that names none is given. Every surface that takes a budget (the
// command line, the tool schemas, the request checks) reads these.
#pragma once

#include <cstdint>

namespace kiv::context {

inline constexpr uint64_t kMinTokenBudget = 1;
inline constexpr uint64_t kMaxTokenBudget = 100000;
inline constexpr uint64_t kDefaultTokenBudget = 5000;

}  // namespace kiv::context
