// The one handler of each operation both programs offer: the runtime function
// that does its work and returns its typed result. Each program opens the
// project its own way, calls `handler_of<Op>` through its row for the
// operation and renders what it returns; its row records the `HandlerId` of
// the handler it calls, so a test holds both programs' rows of every shared
// operation to the one declared here.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/events/caller_event.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/operations/operation_table.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/source_maintenance/reindex.hpp"
#include "runtime/status/status_operations.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/prepare_operations.hpp"
#include "runtime/working_context/context_compile.hpp"
// The record, object, event, context, recovery and repair reads and writes of the command line.
#include "runtime/artifact/artifact_import.hpp"
#include "runtime/catalog/object_reads.hpp"
#include "runtime/doctor/doctor_repairs.hpp"
#include "runtime/events/event_reads.hpp"
#include "runtime/records/record_reads.hpp"
#include "runtime/recovery/recovery_inspection.hpp"
#include "runtime/working_context/context_operations.hpp"

namespace kiv::runtime::operations {

// One address per handler function: the same function always gives the same
// id, two functions never do.
namespace detail {
template <auto Handler>
inline constexpr char kHandlerTag = 0;
}  // namespace detail
template <auto Handler>
inline constexpr HandlerId handler_id = &detail::kHandlerTag<Handler>;

// `function` is the operation's handler; an operation without a
// specialisation has none.
template <Operation>
struct OperationHandler {};
template <>
struct OperationHandler<Operation::Status> {
  static constexpr auto function = &status::project_status;
};
template <>
struct OperationHandler<Operation::Ready> {
  static constexpr auto function = &status::work_ready;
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
struct OperationHandler<Operation::Search> {
  static constexpr auto function = &search::search;
};
template <>
struct OperationHandler<Operation::WorkAssess> {
  static constexpr auto function = &management::assess;
};
template <>
struct OperationHandler<Operation::WorkManage> {
  static constexpr auto function = &management::manage;
};
template <>
struct OperationHandler<Operation::WorkPrepare> {
  static constexpr auto function = &workflow::prepare_work;
};
template <>
struct OperationHandler<Operation::WorkPrepareCompletion> {
  static constexpr auto function = &workflow::prepare_completion;
};
template <>
struct OperationHandler<Operation::EvidenceAdd> {
  static constexpr auto function = &facade::record_evidence;
};
template <>
struct OperationHandler<Operation::EventAppend> {
  static constexpr auto function = &events::append_caller_event;
};
template <>
struct OperationHandler<Operation::SessionCompactionObserve> {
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
struct OperationHandler<Operation::SourceReindex> {
  static constexpr auto function = &source_maintenance::reindex_sources;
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
template <>
struct OperationHandler<Operation::ContextCompile> {
  static constexpr auto function = &working_context::compile_work_context;
};

// The operations of the command line alone: its records, objects, events, contexts, recovery and repairs.
template <>
struct OperationHandler<Operation::ArtifactAdd> {
  static constexpr auto function = &artifact::import_artifact;
};
template <>
struct OperationHandler<Operation::ArtifactShow> {
  static constexpr auto function = &artifact::artifact_metadata;
};
template <>
struct OperationHandler<Operation::ArtifactCat> {
  static constexpr auto function = &artifact::show_artifact;
};
template <>
struct OperationHandler<Operation::DecisionShow> {
  static constexpr auto function = &records::find_decision;
};
template <>
struct OperationHandler<Operation::EvidenceShow> {
  static constexpr auto function = &records::show_evidence;
};
template <>
struct OperationHandler<Operation::ObjectList> {
  static constexpr auto function = &catalog::list_objects;
};
template <>
struct OperationHandler<Operation::ObjectShow> {
  static constexpr auto function = &catalog::show_object;
};
template <>
struct OperationHandler<Operation::EventShow> {
  static constexpr auto function = &events::show_event;
};
template <>
struct OperationHandler<Operation::EventHistory> {
  static constexpr auto function = &events::event_history;
};
template <>
struct OperationHandler<Operation::ContextBootstrap> {
  static constexpr auto function = &working_context::bootstrap_work_context;
};
template <>
struct OperationHandler<Operation::ContextDelta> {
  static constexpr auto function = &working_context::work_context_delta;
};
template <>
struct OperationHandler<Operation::RecoveryInspect> {
  static constexpr auto function = &recovery::inspect_recovery;
};
template <>
struct OperationHandler<Operation::DoctorRepairExpireClaim> {
  static constexpr auto function = &doctor::apply_repair<store::runtime_state::RepairKind::ExpireClaim>;
};
template <>
struct OperationHandler<Operation::DoctorRepairInterruptSession> {
  static constexpr auto function = &doctor::apply_repair<store::runtime_state::RepairKind::InterruptSession>;
};
template <>
struct OperationHandler<Operation::DoctorRepairAbandonCheckpoint> {
  static constexpr auto function = &doctor::apply_repair<store::runtime_state::RepairKind::AbandonCheckpoint>;
};
template <>
struct OperationHandler<Operation::DoctorRepairClearInvalidBranch> {
  static constexpr auto function =
      &doctor::apply_repair<store::runtime_state::RepairKind::ClearInvalidBranch>;
};

template <Operation Op>
concept HasHandler = requires {
  OperationHandler<Op>::function;
};

template <Operation Op>
requires HasHandler<Op>
inline constexpr auto handler_of = OperationHandler<Op>::function;
template <Operation Op>
using HandlerOf = decltype(handler_of<Op>);

// The id of the handler declared for `id`, or null.
namespace detail {
template <std::size_t... I>
constexpr auto declared_handlers(std::index_sequence<I...>) {
  return std::array<HandlerId, sizeof...(I)>{[] {
    constexpr Operation op = kOperations[I].id;
    if constexpr (HasHandler<op>)
      return handler_id<handler_of<op>>;
    else
      return HandlerId{nullptr};
  }()...};
}
inline constexpr auto kDeclaredHandlers =
    declared_handlers(std::make_index_sequence<std::size(kOperations)>{});
}  // namespace detail
constexpr HandlerId declared_handler(Operation id) {
  return detail::kDeclaredHandlers[std::to_underlying(id)];
}

}  // namespace kiv::runtime::operations
