// The records of `kiv event` that its lines are read into and its handlers
// take, and the reader of the history record.
#pragma once

#include "core/args/matches.hpp"
#include "kiv/frame/record_fields.hpp"
#include "runtime/events/history_inputs.hpp"

namespace kiv::cli::inline event {

using runtime::events::EventHistoryArgs;
using runtime::events::EventShowArgs;

// The history record alone, for a caller that holds its parse results.
inline ReadResult<EventHistoryArgs> read_event_history_args(const core::args::Matches& history) {
  return read_args<EventHistoryArgs>(history);
}

// clang-format off
}  // namespace kiv::cli::event
// clang-format on
