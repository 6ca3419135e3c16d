// The handler of `kiv session compaction`: a host reports a completed native
// compaction (`observe`), the agent reads the current assessment (`inspect`)
// or postpones the session-switch suggestion until the next compaction
// (`defer`). None of them opens a session; the runtime assesses and records.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/session_command.hpp"

namespace kiv::cli {

core::Status run_compaction_command(Frame& frame, const CompactionCommand& command);

}  // namespace kiv::cli
