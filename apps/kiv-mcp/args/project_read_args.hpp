// What the project's read tools share beside their records: every listing
// shows at least one entry. Each read tool reads its arguments into the
// record its operation runs on in both programs (`InputOf`, the runtime's
// operations/*_handlers.hpp), whose layout keys the tool's published names.
#pragma once

#include <cstdint>

namespace kiv::mcp::args {

inline constexpr uint64_t kMinListLimit = 1;

}  // namespace kiv::mcp::args
