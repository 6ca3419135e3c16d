// Every operation the two programs offer, declared once: the command words
// that run it on the command line and the name of the tool that runs it over
// MCP, either empty where that program does not offer it. Each program keys its
// own table on these ids, and its tests hold its command tree and its
// published tools against this one, so an operation is added here or not at
// all. `InputOf` names the request record an operation runs on where both
// programs share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/branch/branch_inputs.hpp"
#include "runtime/compaction/compaction_inputs.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/operations/operation_id.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::runtime::operations {

struct OperationName {
  Operation id;
  std::string_view command;  // the command words below `kiv`, one space apart
  std::string_view tool;
};

inline constexpr OperationName kOperations[] = {
    {Operation::RuntimeBinding, "runtime binding", ""},
    {Operation::RuntimeBackup, "runtime backup", ""},
    {Operation::RuntimeCheck, "runtime check", ""},
    {Operation::RuntimeRestorePreview, "runtime restore-preview", ""},
    {Operation::RuntimeRestore, "runtime restore", ""},
    {Operation::RuntimeRestoreStatus, "runtime restore-status", ""},
    {Operation::RuntimeRestoreRecover, "runtime restore-recover", ""},
    {Operation::OrganizationShow, "organization show", ""},
    {Operation::OrganizationPreview, "organization preview", ""},
    {Operation::OrganizationChange, "organization change", ""},
    {Operation::OrganizationStatus, "organization status", ""},
    {Operation::OrganizationRecover, "organization recover", ""},
    {Operation::BatchChange, "batch change", ""},
    {Operation::BatchStatus, "batch status", ""},
    {Operation::BatchRecover, "batch recover", ""},
    {Operation::HostPreview, "host preview", ""},
    {Operation::HostSave, "host save", ""},
    {Operation::HostStatus, "host status", ""},
    {Operation::HostRecover, "host recover", ""},
    {Operation::DocumentChange, "document change", ""},
    {Operation::DocumentStatus, "document status", ""},
    {Operation::DocumentRecover, "document recover", ""},
    {Operation::Capabilities, "capabilities", ""},
    {Operation::Init, "init", ""},
    {Operation::IntakeReview, "intake review", ""},
    {Operation::IntakeInspect, "intake inspect", ""},
    {Operation::ClientBind, "client bind", ""},
    {Operation::ClientProgress, "client progress", ""},
    {Operation::ClientShow, "client show", ""},
    {Operation::ClientHook, "client hook", ""},
    {Operation::ClientInstall, "client install", ""},
    {Operation::ExecutionRun, "execution run", ""},
    {Operation::ExecutionRegister, "execution register", ""},
    {Operation::ExecutionReport, "execution report", ""},
    {Operation::ExecutionReportStatus, "execution report-status", ""},
    {Operation::ExecutionList, "execution list", ""},
    {Operation::ExecutionShow, "execution show", ""},
    {Operation::ExecutionInspect, "execution inspect", ""},
    {Operation::ExecutionWorker, "execution worker", ""},
    {Operation::RecoveryInspect, "recovery inspect", ""},
    {Operation::SourceInventory, "source inventory", ""},
    {Operation::SourceRelocate, "source relocate", ""},
    {Operation::SourceRelocateStatus, "source relocate-status", ""},
    {Operation::SourceRelocateRecover, "source relocate-recover", ""},
    {Operation::SourceChanges, "source changes", ""},
    {Operation::SourceConfigure, "source configure", ""},
    {Operation::SourceConfigureStatus, "source configure-status", ""},
    {Operation::SourceShow, "source show", ""},
    {Operation::SourceHistory, "source history", ""},
    {Operation::SourceList, "source list", ""},
    {Operation::SourceScan, "source scan", ""},
    {Operation::SourceReindex, "source reindex", "kiv_source_reindex"},
    {Operation::Status, "status", "kiv_project_status"},
    {Operation::Ready, "ready", "kiv_work_ready"},
    {Operation::WorkEdit, "work edit", ""},
    {Operation::WorkGraph, "work graph", "kiv_work_graph"},
    {Operation::WorkAssess, "work assess", "kiv_work_assess"},
    {Operation::WorkManage, "work manage", "kiv_work_manage"},
    {Operation::WorkPrepare, "work prepare", "kiv_work_prepare"},
    {Operation::WorkPrepareCompletion, "work prepare-completion", "kiv_completion_prepare"},
    {Operation::WorkCreate, "work create", ""},
    {Operation::WorkCreateStatus, "work create-status", ""},
    {Operation::WorkCreateRecover, "work create-recover", ""},
    {Operation::WorkProgress, "work progress", ""},
    {Operation::WorkBlock, "work block", ""},
    {Operation::WorkUnblock, "work unblock", ""},
    {Operation::WorkCancel, "work cancel", ""},
    {Operation::WorkReopen, "work reopen", ""},
    {Operation::WorkComplete, "work complete", ""},
    {Operation::WorkClaim, "work claim", ""},
    {Operation::WorkRelease, "work release", ""},
    {Operation::WorkHistory, "work history", ""},
    {Operation::WorkHandoff, "work handoff", ""},
    {Operation::WorkShow, "work show", "kiv_work_get"},
    {Operation::SessionCompactionObserve, "session compaction observe", "kiv_compaction_observe"},
    {Operation::SessionCompactionInspect, "session compaction inspect", "kiv_compaction_get"},
    {Operation::SessionCompactionDefer, "session compaction defer", "kiv_compaction_defer"},
    {Operation::SessionResume, "session resume", "kiv_session_resume"},
    {Operation::SessionStart, "session start", "kiv_session_start"},
    {Operation::SessionList, "session list", "kiv_session_list"},
    {Operation::SessionShow, "session show", "kiv_session_get"},
    {Operation::SessionCheckpoint, "session checkpoint", "kiv_session_checkpoint"},
    {Operation::SessionEnd, "session end", "kiv_session_end"},
    {Operation::EvidenceAdd, "evidence add", "kiv_evidence_record"},
    {Operation::EvidenceShow, "evidence show", ""},
    {Operation::DecisionShow, "decision show", ""},
    {Operation::ArtifactAdd, "artifact add", ""},
    {Operation::ArtifactShow, "artifact show", ""},
    {Operation::ArtifactCat, "artifact cat", ""},
    {Operation::ContextDelta, "context delta", ""},
    {Operation::ContextCompile, "context compile", "kiv_context_compile"},
    {Operation::ContextBootstrap, "context bootstrap", ""},
    {Operation::ObjectList, "object list", ""},
    {Operation::ObjectShow, "object show", ""},
    {Operation::EventAppend, "event append", "kiv_event_append"},
    {Operation::EventShow, "event show", ""},
    {Operation::EventHistory, "event history", ""},
    {Operation::Search, "search", "kiv_search"},
    {Operation::ProposalCreate, "proposal create", ""},
    {Operation::ProposalList, "proposal list", ""},
    {Operation::ProposalShow, "proposal show", ""},
    {Operation::ProposalSubmit, "proposal submit", ""},
    {Operation::ProposalApprove, "proposal approve", ""},
    {Operation::ProposalReject, "proposal reject", ""},
    {Operation::ProposalApply, "proposal apply", ""},
    {Operation::ProposalRecover, "proposal recover", ""},
    {Operation::BranchCreate, "branch create", ""},
    {Operation::BranchList, "branch list", ""},
    {Operation::BranchShow, "branch show", ""},
    {Operation::BranchClose, "branch close", ""},
    {Operation::BranchContext, "branch context", ""},
    {Operation::BranchDelta, "branch delta", ""},
    {Operation::BranchSwitch, "branch switch", ""},
    {Operation::DoctorRepairExpireClaim, "doctor repair expire-claim", ""},
    {Operation::DoctorRepairInterruptSession, "doctor repair interrupt-session", ""},
    {Operation::DoctorRepairAbandonCheckpoint, "doctor repair abandon-checkpoint", ""},
    {Operation::DoctorRepairClearInvalidBranch, "doctor repair clear-invalid-branch", ""},
    {Operation::WorkspaceCredentialSet, "workspace credential set", ""},
    {Operation::WorkspaceCredentialStatus, "workspace credential status", ""},
    {Operation::WorkspaceCredentialClear, "workspace credential clear", ""},
    {Operation::WorkspaceStatus, "workspace status", ""},
    {Operation::WorkspacePublish, "workspace publish", ""},
    {Operation::WorkspaceSync, "workspace sync", ""},
    {Operation::WorkspaceDrop, "workspace drop", ""},
    {Operation::WorkspaceVerifyIndex, "workspace verify-index", ""},
    {Operation::WorkspaceHandoffPush, "workspace handoff push", ""},
    {Operation::WorkspaceHandoffPull, "workspace handoff pull", ""},
    {Operation::ProjectsList, "", "kiv_projects_list"},
    {Operation::Workstream, "", "kiv_workstream"},
    {Operation::WorkTransition, "", "kiv_work_transition"},
    {Operation::SessionClaim, "", "kiv_session_claim"},
    {Operation::SessionWait, "", "kiv_session_wait"},
    {Operation::SessionReply, "", "kiv_session_reply"},
    {Operation::OperationGet, "", "kiv_operation_get"},
    {Operation::OperationRecover, "", "kiv_operation_recover"},
    {Operation::ChangePreview, "", "kiv_change_preview"},
    {Operation::ChangeApply, "", "kiv_change_apply"},
    {Operation::ChangeStatus, "", "kiv_change_status"},
    {Operation::ChangeRecover, "", "kiv_change_recover"},

};

namespace detail {
constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    if (std::to_underlying(kOperations[i].id) != i) return false;
  return true;
}
constexpr bool names_are_distinct() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    const OperationName& a = kOperations[i];
    if (a.command.empty() && a.tool.empty()) return false;
    for (std::size_t j = i + 1; j < std::size(kOperations); ++j) {
      const OperationName& b = kOperations[j];
      if (!a.command.empty() && a.command == b.command) return false;
      if (!a.tool.empty() && a.tool == b.tool) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_follow_the_enum(), "one row per operation, in the enum's order");
static_assert(detail::names_are_distinct(), "every operation has a name, and no name runs two");

constexpr const OperationName& operation(Operation id) {
  return kOperations[std::to_underlying(id)];
}
constexpr std::string_view command_words(Operation id) {
  return operation(id).command;
}
constexpr std::string_view tool_name(Operation id) {
  return operation(id).tool;
}

constexpr std::optional<Operation> operation_of_tool(std::string_view tool) {
  if (tool.empty()) return std::nullopt;
  for (const OperationName& row : kOperations)
    if (row.tool == tool) return row.id;
  return std::nullopt;
}
constexpr std::optional<Operation> operation_of_command(std::string_view words) {
  if (words.empty()) return std::nullopt;
  for (const OperationName& row : kOperations)
    if (row.command == words) return row.id;
  return std::nullopt;
}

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
template <Operation Op>
using InputOf = typename OperationInput<Op>::type;

}  // namespace kiv::runtime::operations
