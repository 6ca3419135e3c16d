// The limit of concurrent tool calls a server admits, shared by every
// connection of the process: a call is admitted only when it takes a permit
// without waiting, and one finding none free is refused as busy.
#pragma once

#include <cstddef>
#include <semaphore>

namespace kiv::mcp::hub {

inline constexpr std::ptrdiff_t kMaxConcurrentToolCalls = 64;
using CallLimiter = std::counting_semaphore<kMaxConcurrentToolCalls>;

}  // namespace kiv::mcp::hub
