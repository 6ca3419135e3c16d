// The handlers of the evidence tree: its record and its read.
#pragma once

#include "runtime/facade/store_facade.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/records/record_reads.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationInput<Operation::EvidenceAdd> {
  using type = records::EvidenceAddInput;
};
template <>
struct OperationHandler<Operation::EvidenceAdd> {
  static constexpr auto function = &facade::record_evidence;
};
template <>
struct OperationHandler<Operation::EvidenceShow> {
  static constexpr auto function = &records::show_evidence;
};

}  // namespace kiv::runtime::operations
