// The handlers of the search.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/search/search_operation.hpp"

namespace kiv::runtime::operations {

// Binds the search operation to its input type and, as a compile-time function pointer, to the
// function that runs it.
template <>
struct OperationInput<Operation::Search> {
  using type = search::SearchInput;
};
template <>
struct OperationHandler<Operation::Search> {
  static constexpr auto function = &search::search;
};

}  // namespace kiv::runtime::operations
