// The handlers of the work tree: its reads, its management and preparation, its actions, claims, creation and
// edits, and the tools' transition.
#pragma once

#include "runtime/facade/store_facade.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/session/work_history.hpp"
#include "runtime/work_action/work_actions.hpp"
#include "runtime/work_action/work_completion.hpp"
#include "runtime/work_action/work_transition.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/workflow/prepare_operations.hpp"

namespace kiv::runtime::operations {

// Connects the work operations to the functions behind them, one explicit specialization per
// operation. An Operation value selects the OperationInput that names its argument type, where one
// is given, and the OperationHandler that holds its function pointer. Everything is a compile-time
// constant, so there is no shared state and the order of the entries carries no meaning. Several
// actions share one function template, while creation, claims, edits and completion have functions
// of their own.
template <>
struct OperationInput<Operation::WorkShow> {
  using type = work_rows::WorkShowInput;
};
template <>
struct OperationInput<Operation::WorkGraph> {
  using type = work_graph::WorkGraphInput;
};
template <>
struct OperationInput<Operation::WorkAssess> {
  using type = management::AssessInput;
};
template <>
struct OperationInput<Operation::WorkPrepare> {
  using type = workflow::PrepareArgs;
};
template <>
struct OperationHandler<Operation::WorkShow> {
  static constexpr auto function = &work_rows::show_work;
};
template <>
struct OperationHandler<Operation::WorkGraph> {
  static constexpr auto function = &work_graph::graph_work;
};
template <>
struct OperationHandler<Operation::WorkAssess> {
  static constexpr auto function = &management::assess;
};
// Manage has no input type named beside it, although assess, from the same management namespace,
// does.
template <>
struct OperationHandler<Operation::WorkManage> {
  static constexpr auto function = &management::manage;
};
template <>
struct OperationHandler<Operation::WorkPrepare> {
  static constexpr auto function = &workflow::prepare_work;
};
// This input type sits next to its handler instead of with the other inputs; the position makes no
// difference, since the two specialize different templates.
template <>
struct OperationInput<Operation::WorkPrepareCompletion> {
  using type = workflow::CompletionArgs;
};
template <>
struct OperationHandler<Operation::WorkPrepareCompletion> {
  static constexpr auto function = &workflow::prepare_completion;
};
template <>
struct OperationHandler<Operation::WorkProgress> {
  // The action is a template argument, so each instantiation is a separate function with its own
  // address. Progress, block, unblock, cancel and reopen differ in that argument alone, and a
  // change to take_work_action reaches all five.
  static constexpr auto function = &work_action::take_work_action<core::WorkAction::Progress>;
};
template <>
struct OperationHandler<Operation::WorkBlock> {
  static constexpr auto function = &work_action::take_work_action<core::WorkAction::Block>;
};
template <>
struct OperationHandler<Operation::WorkUnblock> {
  static constexpr auto function = &work_action::take_work_action<core::WorkAction::Unblock>;
};
template <>
struct OperationHandler<Operation::WorkCancel> {
  static constexpr auto function = &work_action::take_work_action<core::WorkAction::Cancel>;
};
template <>
struct OperationHandler<Operation::WorkReopen> {
  static constexpr auto function = &work_action::take_work_action<core::WorkAction::Reopen>;
};
// Completing does not go through take_work_action like the five actions above: it has its own
// function, so a change to the shared template does not reach it.
template <>
struct OperationHandler<Operation::WorkComplete> {
  static constexpr auto function = &work_action::complete_work_item;
};
template <>
struct OperationHandler<Operation::WorkClaim> {
  static constexpr auto function = &facade::claim_work;
};
template <>
struct OperationHandler<Operation::WorkRelease> {
  static constexpr auto function = &facade::release_claim;
};
template <>
struct OperationHandler<Operation::WorkHandoff> {
  static constexpr auto function = &facade::hand_off_work;
};
// The history is read by the session namespace, not by one of the work namespaces.
template <>
struct OperationHandler<Operation::WorkHistory> {
  static constexpr auto function = &session::read_work_history;
};
template <>
struct OperationHandler<Operation::WorkCreate> {
  // Without the ampersand the function name decays to a pointer, so the constant has the same type
  // as it would with one. The same holds for the two creation entries below.
  static constexpr auto function = work_create::create_work;
};
template <>
struct OperationHandler<Operation::WorkCreateStatus> {
  static constexpr auto function = work_create::inspect_creation;
};
template <>
struct OperationHandler<Operation::WorkCreateRecover> {
  static constexpr auto function = work_create::recover_creation;
};
template <>
struct OperationHandler<Operation::WorkEdit> {
  static constexpr auto function = &work_edit::edit_work_fields;
};
template <>
struct OperationHandler<Operation::WorkTransition> {
  static constexpr auto function = &work_action::transition_work;
};

}  // namespace kiv::runtime::operations
