// The one handler of an operation: the runtime function that does its work
// and returns its result, and the request record it runs on where the
// operation names one (`InputOf`). Every operation both programs offer has
// one, and so does an operation of one program whose work is the runtime's.
// Each program opens the project its own way, calls `handler_of<Op>` through
// its row for the operation and renders what it returns; its row records the
// `HandlerId` of the handler it calls, so a test holds every program's row of
// an operation to the one declared here.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "runtime/artifact/artifact_import.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/branch/branch_inputs.hpp"
#include "runtime/branch/branch_operations.hpp"
#include "runtime/branch/branch_reads.hpp"
#include "runtime/catalog/object_reads.hpp"
#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/client_hooks/hook_operations.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/compaction/compaction_inputs.hpp"
#include "runtime/doctor/doctor_repairs.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/events/caller_event.hpp"
#include "runtime/events/event_reads.hpp"
#include "runtime/execution/execution_operations.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/intake/intake_operations.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/onboarding/onboarding_operations.hpp"
#include "runtime/onboarding/source_configuration.hpp"
#include "runtime/operations/operation_table.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/proposal/proposal_operations.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/records/record_reads.hpp"
#include "runtime/recovery/recovery_view.hpp"
#include "runtime/relocation/relocation_operations.hpp"
#include "runtime/requests/request_receipts.hpp"
#include "runtime/reviewed_change/reviewed_change.hpp"
#include "runtime/runtime_snapshot/runtime_backup.hpp"
#include "runtime/runtime_snapshot/runtime_binding.hpp"
#include "runtime/runtime_snapshot/runtime_restore.hpp"
#include "runtime/runtime_snapshot/snapshot_check.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/session/session_claims.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_waits.hpp"
#include "runtime/session/work_history.hpp"
#include "runtime/source_maintenance/reindex.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "runtime/source_maintenance/source_operations.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_operations.hpp"
#include "runtime/work_action/work_actions.hpp"
#include "runtime/work_action/work_completion.hpp"
#include "runtime/work_action/work_transition.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/workflow/prepare_operations.hpp"
#include "runtime/working_context/context_compile.hpp"
#include "runtime/working_context/context_inputs.hpp"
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

// The request record an operation runs on, in both programs; a tool whose
// published names differ from the command line's maps them beside its schema.
template <Operation>
struct OperationInput {};
template <>
struct OperationInput<Operation::SourceReindex> {
  using type = source_maintenance::SourceReindexArgs;
};
template <>
struct OperationInput<Operation::Status> {
  using type = status::StatusInput;
};
template <>
struct OperationInput<Operation::Ready> {
  using type = status::ReadyInput;
};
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
struct OperationInput<Operation::SessionCompactionInspect> {
  using type = compaction::CompactionInspectArgs;
};
template <>
struct OperationInput<Operation::SessionCompactionDefer> {
  using type = compaction::CompactionDeferArgs;
};
template <>
struct OperationInput<Operation::Search> {
  using type = search::SearchInput;
};
template <>
struct OperationInput<Operation::ContextCompile> {
  using type = working_context::CompileInput;
};
// The branch tree's reads and its creation, on the command's record.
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
template <>
struct OperationInput<Operation::BranchContext> {
  using type = working_context::BranchContextCommandInput;
};
template <>
struct OperationInput<Operation::BranchDelta> {
  using type = branch::BranchDeltaArgs;
};
// The read of one source, on the command's record.
template <>
struct OperationInput<Operation::SourceShow> {
  using type = source_maintenance::SourceRead;
};
template <Operation Op>
using InputOf = typename OperationInput<Op>::type;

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

// The source tree's operations of the command line alone.
template <>
struct OperationHandler<Operation::SourceInventory> {
  static constexpr auto function = &source_maintenance::take_inventory;
};
template <>
struct OperationHandler<Operation::SourceList> {
  static constexpr auto function = &source_maintenance::list_sources;
};
template <>
struct OperationHandler<Operation::SourceScan> {
  static constexpr auto function = &source_maintenance::scan_sources;
};
template <>
struct OperationHandler<Operation::SourceChanges> {
  static constexpr auto function = &source_maintenance::source_changes;
};

// The work tree's own operations, which only the command line offers.
template <>
struct OperationHandler<Operation::WorkProgress> {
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
template <>
struct OperationHandler<Operation::WorkHistory> {
  static constexpr auto function = &session::read_work_history;
};
template <>
struct OperationHandler<Operation::WorkCreate> {
  static constexpr auto function = &work_create::create_work;
};
template <>
struct OperationHandler<Operation::WorkCreateStatus> {
  static constexpr auto function = &work_create::inspect_creation;
};
template <>
struct OperationHandler<Operation::WorkCreateRecover> {
  static constexpr auto function = &work_create::recover_creation;
};
template <>
struct OperationHandler<Operation::WorkEdit> {
  static constexpr auto function = &work_edit::edit_work_fields;
};

// The reviewed source changes of the command line: batch, document, host,
// organization and runtime snapshots.
template <>
struct OperationHandler<Operation::BatchChange> {
  static constexpr auto function = &batch::preview_or_apply_batch;
};
template <>
struct OperationHandler<Operation::BatchStatus> {
  static constexpr auto function = &batch::inspect_batch;
};
template <>
struct OperationHandler<Operation::BatchRecover> {
  static constexpr auto function = &batch::recover_batch;
};
template <>
struct OperationHandler<Operation::DocumentChange> {
  static constexpr auto function = &document::preview_or_accept_document;
};
template <>
struct OperationHandler<Operation::DocumentStatus> {
  static constexpr auto function = &document::inspect_document;
};
template <>
struct OperationHandler<Operation::DocumentRecover> {
  static constexpr auto function = &document::recover_document;
};
template <>
struct OperationHandler<Operation::HostPreview> {
  static constexpr auto function = &host_save::plan_host_save;
};
template <>
struct OperationHandler<Operation::HostSave> {
  static constexpr auto function = &host_save::submit_host_save;
};
template <>
struct OperationHandler<Operation::HostStatus> {
  static constexpr auto function = &host_save::inspect_host_save;
};
template <>
struct OperationHandler<Operation::HostRecover> {
  static constexpr auto function = &host_save::recover_host_save;
};
template <>
struct OperationHandler<Operation::OrganizationShow> {
  static constexpr auto function = &organization_change::show_organization_metadata;
};
template <>
struct OperationHandler<Operation::OrganizationPreview> {
  static constexpr auto function = &organization_change::build_organization_plan;
};
template <>
struct OperationHandler<Operation::OrganizationChange> {
  static constexpr auto function = &organization_change::apply_organization_change;
};
template <>
struct OperationHandler<Operation::OrganizationStatus> {
  static constexpr auto function = &organization_change::inspect_organization_change;
};
template <>
struct OperationHandler<Operation::OrganizationRecover> {
  static constexpr auto function = &organization_change::recover_organization_change;
};
template <>
struct OperationHandler<Operation::RuntimeBinding> {
  static constexpr auto function = &runtime_snapshot::check_binding;
};
template <>
struct OperationHandler<Operation::RuntimeBackup> {
  static constexpr auto function = &runtime_snapshot::backup;
};
template <>
struct OperationHandler<Operation::RuntimeCheck> {
  static constexpr auto function = &runtime_snapshot::verify_snapshot;
};
template <>
struct OperationHandler<Operation::RuntimeRestorePreview> {
  static constexpr auto function = &runtime_snapshot::restore_preview;
};
template <>
struct OperationHandler<Operation::RuntimeRestore> {
  static constexpr auto function = &runtime_snapshot::restore;
};
template <>
struct OperationHandler<Operation::RuntimeRestoreStatus> {
  static constexpr auto function = &runtime_snapshot::restore_status;
};
template <>
struct OperationHandler<Operation::RuntimeRestoreRecover> {
  static constexpr auto function = &runtime_snapshot::restore_recover;
};

// The branch tree: its reads, compilations and the three branch changes.
template <>
struct OperationHandler<Operation::BranchCreate> {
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

// The proposal tree: a new proposal, its two reads and one handler per review step.
template <>
struct OperationHandler<Operation::ProposalCreate> {
  static constexpr auto function = &proposal::propose_field_update;
};
template <>
struct OperationHandler<Operation::ProposalList> {
  static constexpr auto function = &proposal::list_project_proposals;
};
template <>
struct OperationHandler<Operation::ProposalShow> {
  static constexpr auto function = &proposal::load_proposal_detail;
};
template <>
struct OperationHandler<Operation::ProposalSubmit> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Submit>;
};
template <>
struct OperationHandler<Operation::ProposalApprove> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Approve>;
};
template <>
struct OperationHandler<Operation::ProposalReject> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Reject>;
};
template <>
struct OperationHandler<Operation::ProposalApply> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Apply>;
};
template <>
struct OperationHandler<Operation::ProposalRecover> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Recover>;
};

// The operations only the tools offer.
template <>
struct OperationHandler<Operation::WorkTransition> {
  static constexpr auto function = &work_action::transition_work;
};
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
template <>
struct OperationHandler<Operation::OperationGet> {
  static constexpr auto function = &requests::inspect_request;
};
template <>
struct OperationHandler<Operation::ChangeStatus> {
  static constexpr auto function = &reviewed_change::inspect_change;
};
template <>
struct OperationHandler<Operation::ChangeRecover> {
  static constexpr auto function = &reviewed_change::recover_change;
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
  static constexpr auto function = &recovery::read_recovery_view;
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
template <>
struct OperationHandler<Operation::DoctorRepairRebindRoot> {
  static constexpr auto function = &doctor::rebind_root;
};

// The client tree: a conversation's binding, its progress and its read.
template <>
struct OperationHandler<Operation::ClientBind> {
  static constexpr auto function = &client_hooks::bind_client;
};
template <>
struct OperationHandler<Operation::ClientProgress> {
  static constexpr auto function = &client_hooks::record_client_progress;
};
template <>
struct OperationHandler<Operation::ClientShow> {
  static constexpr auto function = &client_hooks::find_binding;
};

// The client tree's hooks: a delivered lifecycle event and an installation's work.
template <>
struct OperationHandler<Operation::ClientHook> {
  static constexpr auto function = &client_hooks::answer_hook_event;
};
template <>
struct OperationHandler<Operation::ClientInstall> {
  static constexpr auto function = &client_hooks::find_install_work;
};

// The execution tree, which only the command line offers: its registrations,
// the supervisor's claim, the host's report and the reads.
template <>
struct OperationHandler<Operation::ExecutionRun> {
  static constexpr auto function = &execution::register_managed_execution;
};
template <>
struct OperationHandler<Operation::ExecutionRegister> {
  static constexpr auto function = &execution::register_external_execution;
};
template <>
struct OperationHandler<Operation::ExecutionWorker> {
  static constexpr auto function = &execution::execution_to_supervise;
};
template <>
struct OperationHandler<Operation::ExecutionReport> {
  static constexpr auto function = &execution::record_external_report;
};
template <>
struct OperationHandler<Operation::ExecutionList> {
  static constexpr auto function = &execution::list_executions;
};
template <>
struct OperationHandler<Operation::ExecutionShow> {
  static constexpr auto function = &execution::show_execution;
};
template <>
struct OperationHandler<Operation::ExecutionInspect> {
  static constexpr auto function = &execution::inspect_execution;
};
template <>
struct OperationHandler<Operation::ExecutionReportStatus> {
  static constexpr auto function = &execution::find_report_status;
};

// The source tree's reads of one source: its record and bytes, its history.
template <>
struct OperationHandler<Operation::SourceShow> {
  static constexpr auto function = &source_maintenance::show_source;
};
template <>
struct OperationHandler<Operation::SourceHistory> {
  static constexpr auto function = &events::source_history;
};
// The intake's review of one file, scanned or its filled review archived.
template <>
struct OperationHandler<Operation::IntakeReview> {
  static constexpr auto function = &intake::review_intake;
};
// The change tools' preview and apply of a reviewed source change, and the recovery of an identified request.
template <>
struct OperationHandler<Operation::ChangePreview> {
  static constexpr auto function = &reviewed_change::preview_change;
};
template <>
struct OperationHandler<Operation::ChangeApply> {
  static constexpr auto function = &reviewed_change::apply_change;
};
template <>
struct OperationHandler<Operation::OperationRecover> {
  static constexpr auto function = &requests::recover_request;
};

// The relocation of a file source: its preview or accept, its status and its recovery.
template <>
struct OperationHandler<Operation::SourceRelocate> {
  static constexpr auto function = &relocation::preview_or_accept_relocation;
};
template <>
struct OperationHandler<Operation::SourceRelocateStatus> {
  static constexpr auto function = &relocation::inspect_relocation;
};
template <>
struct OperationHandler<Operation::SourceRelocateRecover> {
  static constexpr auto function = &relocation::recover_relocation;
};

// The onboarding of a project: its initialisation, its source configuration and the configuration's status.
template <>
struct OperationHandler<Operation::Init> {
  static constexpr auto function = &onboarding::initialize_project;
};
template <>
struct OperationHandler<Operation::SourceConfigure> {
  static constexpr auto function = &onboarding::configure_sources;
};
template <>
struct OperationHandler<Operation::SourceConfigureStatus> {
  static constexpr auto function = &onboarding::inspect_configuration;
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
