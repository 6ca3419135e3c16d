// The tool calls a server admits, shared by every connection of the process:
// at most 64 that can run as soon as a runner is free, a call finding those
// taken refused as busy unless the client holding the most gives way (see
// fair_queue.hpp); and up to 256 more that wait for their project's turn
// (behind a write, or a write behind what runs there), holding no runner and
// no thread while they wait.
#pragma once

#include <cstddef>

#include "kiv-mcp/hub/fair_queue.hpp"

namespace kiv::mcp::hub {

inline constexpr size_t kMaxConcurrentToolCalls = 64;
inline constexpr size_t kMaxToolCallsBehindTheirProject = 256;

// One runner for every two hardware threads of the machine and one more (at
// least two), of which one client takes at most a quarter (at least one).
FairQueue::Limits tool_call_limits();

class CallLimiter : public FairQueue {
 public:
  CallLimiter() : FairQueue(tool_call_limits()) {}
  explicit CallLimiter(Limits limits) : FairQueue(limits) {}
};

}  // namespace kiv::mcp::hub
