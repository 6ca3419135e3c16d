// The records of `kiv session` that its lines are read into and its handlers
// take: the runtime's session, resume and compaction records.
#pragma once

#include "runtime/compaction/compaction_inputs.hpp"
#include "runtime/session/resume_input.hpp"
#include "runtime/session/session_args.hpp"

namespace kiv::cli::inline session {

using runtime::compaction::CompactionDeferArgs;
using runtime::compaction::CompactionInspectArgs;
using runtime::compaction::CompactionObserveArgs;

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
