// The handlers of the object tree: the catalogue's list and one object.
#pragma once

#include "runtime/catalog/object_reads.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::ObjectList> {
  static constexpr auto function = &catalog::list_objects;
};
template <>
struct OperationHandler<Operation::ObjectShow> {
  static constexpr auto function = &catalog::show_object;
};

}  // namespace kiv::runtime::operations
