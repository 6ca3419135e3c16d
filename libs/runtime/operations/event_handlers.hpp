// The handlers of the event tree: a caller's event and the reads of the log.
#pragma once

#include "runtime/events/caller_event.hpp"
#include "runtime/events/event_reads.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationInput<Operation::EventAppend> {
  using type = events::AppendEventInput;
};
template <>
struct OperationHandler<Operation::EventAppend> {
  static constexpr auto function = &events::append_caller_event;
};
template <>
struct OperationHandler<Operation::EventShow> {
  static constexpr auto function = &events::show_event;
};
template <>
struct OperationHandler<Operation::EventHistory> {
  static constexpr auto function = &events::event_history;
};

}  // namespace kiv::runtime::operations
