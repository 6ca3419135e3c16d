// The handlers of the decision tree: the read of one decision.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/records/record_reads.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::DecisionShow> {
  static constexpr auto function = &records::find_decision;
};

}  // namespace kiv::runtime::operations
