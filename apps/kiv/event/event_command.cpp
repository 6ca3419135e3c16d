/*
 * Binds the three `event` operations to their handlers in one constant table, checked at compile
 * time against the "event" command tree; `event_runners` returns a span over it, valid for the
 * whole run.
 */
#include "kiv/event/event_command.hpp"

#include "kiv/event/event_handlers.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli::inline event {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kEventRunners[] = {
    runs_shared<Operation::EventAppend, run_event_append>(),
    runs_shared<Operation::EventShow, EventShowArgs, run_event_show>(),
    runs_shared<Operation::EventHistory, EventHistoryArgs, run_event_history>(),
};
static_assert(rows_of_tree(kEventRunners, "event"));

}  // namespace

std::span<const OperationRunner> event_runners() {
  return kEventRunners;
}

// clang-format off
}  // namespace kiv::cli::event
// clang-format on
