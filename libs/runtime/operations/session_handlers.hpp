// The handlers of the session tree: its lifecycle, its compaction, and the tools' claim, wait and reply.
#pragma once

#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/compaction/compaction_inputs.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/session/session_claims.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_resume.hpp"
#include "runtime/session/session_waits.hpp"

namespace kiv::runtime::operations {

// Ties the session operations to their functions at compile time, through explicit specializations
// keyed by an Operation value. OperationInput names the type an operation takes and
// OperationHandler holds the address of the function that runs it, so nothing executes here and no
// state is kept. The two templates are specialized separately, so an operation may have one
// without the other. A specialization has to be declared before the first use that would
// instantiate its template for the same operation.
template <>
struct OperationInput<Operation::SessionCompactionInspect> {
  using type = compaction::CompactionInspectArgs;
};
template <>
struct OperationInput<Operation::SessionCompactionDefer> {
  using type = compaction::CompactionDeferArgs;
};
template <>
struct OperationInput<Operation::SessionStart> {
  using type = session::SessionStartArgs;
};
template <>
struct OperationInput<Operation::SessionList> {
  using type = session::SessionListArgs;
};
template <>
struct OperationInput<Operation::SessionResume> {
  using type = session::ResumeInput;
};
template <>
struct OperationInput<Operation::SessionCheckpoint> {
  using type = session::CheckpointArgs;
};
template <>
struct OperationInput<Operation::SessionEnd> {
  using type = session::EndArgs;
};
template <>
struct OperationInput<Operation::SessionShow> {
  using type = session::SessionShowArgs;
};
// Observe gets a handler but no input type beside it, unlike inspect and defer, which have both.
template <>
struct OperationHandler<Operation::SessionCompactionObserve> {
  // The auto takes the exact pointer type of the function, so changing the function's signature
  // changes this constant's type too. Overloading the function would leave auto nothing to deduce
  // from.
  static constexpr auto function = &compaction::record_compaction_observation;
};
template <>
struct OperationHandler<Operation::SessionCompactionInspect> {
  static constexpr auto function = &compaction::inspect_compaction;
};
template <>
struct OperationHandler<Operation::SessionCompactionDefer> {
  static constexpr auto function = &compaction::record_compaction_deferral;
};
template <>
struct OperationHandler<Operation::SessionStart> {
  static constexpr auto function = &session::start_session;
};
template <>
struct OperationHandler<Operation::SessionCheckpoint> {
  static constexpr auto function = &session::save_checkpoint;
};
template <>
struct OperationHandler<Operation::SessionShow> {
  static constexpr auto function = &session::load_session_detail;
};
template <>
struct OperationHandler<Operation::SessionEnd> {
  static constexpr auto function = &session::end_session;
};
template <>
struct OperationHandler<Operation::SessionList> {
  static constexpr auto function = &session::list_sessions;
};
template <>
struct OperationHandler<Operation::SessionResume> {
  static constexpr auto function = &session::resume_session;
};
// Claim, wait and reply get a handler alone, while the lifecycle operations above also name an
// input type.
template <>
struct OperationHandler<Operation::SessionClaim> {
  static constexpr auto function = &session::change_claim;
};
template <>
struct OperationHandler<Operation::SessionWait> {
  static constexpr auto function = &session::wait_for_user;
};
template <>
struct OperationHandler<Operation::SessionReply> {
  static constexpr auto function = &session::reply_to_wait;
};

}  // namespace kiv::runtime::operations
