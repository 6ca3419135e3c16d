// The handlers of the context tree: its compilation, bootstrap and delta.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/working_context/context_compile.hpp"
#include "runtime/working_context/context_inputs.hpp"
#include "runtime/working_context/context_operations.hpp"

namespace kiv::runtime::operations {

// Names the request record, which callers reach as InputOf<Operation::ContextCompile>. The primary
// OperationInput is empty, so with this header alone InputOf for ContextBootstrap or ContextDelta
// does not compile.
template <>
struct OperationInput<Operation::ContextCompile> {
  using type = working_context::CompileInput;
};
template <>
struct OperationHandler<Operation::ContextCompile> {
  static constexpr auto function = &working_context::compile_work_context;
};
// No OperationInput stands beside this handler; HasHandler looks only for `function`, so
// handler_of works without one.
template <>
struct OperationHandler<Operation::ContextBootstrap> {
  static constexpr auto function = &working_context::bootstrap_work_context;
};
template <>
struct OperationHandler<Operation::ContextDelta> {
  static constexpr auto function = &working_context::work_context_delta;
};

}  // namespace kiv::runtime::operations
