// The handlers of the intake tree: the review of one file.
#pragma once

#include "runtime/intake/intake_operations.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::IntakeReview> {
  static constexpr auto function = &intake::review_intake;
};

}  // namespace kiv::runtime::operations
