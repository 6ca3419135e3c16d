// The handlers of the branch tree: its reads, compilations and the three branch changes.
#pragma once

#include "runtime/branch/branch_inputs.hpp"
#include "runtime/branch/branch_operations.hpp"
#include "runtime/branch/branch_reads.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::runtime::operations {

// Five of the seven branch operations bound here name an input type; BranchClose and BranchSwitch
// get only a handler in this header. A specialization must be declared before the first use that
// would instantiate the primary template for its operation, so code that looks one up has to
// include this header first.
template <>
struct OperationInput<Operation::BranchCreate> {
  using type = branch::BranchCreateArgs;
};
template <>
struct OperationInput<Operation::BranchList> {
  using type = branch::BranchListArgs;
};
template <>
struct OperationInput<Operation::BranchShow> {
  using type = branch::BranchShowArgs;
};
// This input type comes from working_context rather than branch, hence the include of
// context_inputs.hpp.
template <>
struct OperationInput<Operation::BranchContext> {
  using type = working_context::BranchContextCommandInput;
};
template <>
struct OperationInput<Operation::BranchDelta> {
  using type = branch::BranchDeltaArgs;
};
template <>
struct OperationHandler<Operation::BranchCreate> {
  // The pointer's type is deduced from the function, so the name must stand for exactly one: an
  // overload would leave `auto` nothing to deduce and stop the build.
  static constexpr auto function = &branch::create_work_branch;
};
template <>
struct OperationHandler<Operation::BranchList> {
  static constexpr auto function = &branch::list_work_branches;
};
template <>
struct OperationHandler<Operation::BranchShow> {
  static constexpr auto function = &branch::show_work_branch;
};
template <>
struct OperationHandler<Operation::BranchClose> {
  static constexpr auto function = &branch::close_branch;
};
template <>
struct OperationHandler<Operation::BranchContext> {
  static constexpr auto function = &branch::compile_branch_work_context;
};
template <>
struct OperationHandler<Operation::BranchDelta> {
  static constexpr auto function = &branch::compile_work_branch_delta;
};
template <>
struct OperationHandler<Operation::BranchSwitch> {
  static constexpr auto function = &branch::switch_branch;
};

}  // namespace kiv::runtime::operations
