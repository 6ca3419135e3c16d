// The handlers of the document tree: a reviewed document change, its status and its recovery.
#pragma once

#include "runtime/document/document_writer.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::DocumentChange> {
  static constexpr auto function = document::preview_or_accept_document;
};
template <>
struct OperationHandler<Operation::DocumentStatus> {
  static constexpr auto function = document::inspect_document;
};
template <>
struct OperationHandler<Operation::DocumentRecover> {
  static constexpr auto function = document::recover_document;
};

}  // namespace kiv::runtime::operations
