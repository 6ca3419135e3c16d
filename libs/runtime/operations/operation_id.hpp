// Every operation the two programs offer, declared once: its id, the command
// words that run it on the command line and the name of the tool that runs it
// over MCP, either empty where that program does not offer it. This header
// makes the list the `Operation` ids, for the headers that key a table on them
// without reading the names and records of operation_table.hpp, which makes
// the same list its table of names.
#pragma once

#include <cstdint>

namespace kiv::runtime::operations {

// In command-tree order, then the operations only a tool offers; a new
// operation is one line here, `X(Id, "command words", "tool_name")`.
// clang-format off
#define KIV_OPERATIONS(X) \
  X(RuntimeBinding, "runtime binding", "") \
  X(RuntimeBackup, "runtime backup", "") \
  X(RuntimeCheck, "runtime check", "") \
  X(RuntimeRestorePreview, "runtime restore-preview", "") \
  X(RuntimeRestore, "runtime restore", "") \
  X(RuntimeRestoreStatus, "runtime restore-status", "") \
  X(RuntimeRestoreRecover, "runtime restore-recover", "") \
  X(OrganizationShow, "organization show", "") \
  X(OrganizationPreview, "organization preview", "") \
  X(OrganizationChange, "organization change", "") \
  X(OrganizationStatus, "organization status", "") \
  X(OrganizationRecover, "organization recover", "") \
  X(BatchChange, "batch change", "") \
  X(BatchStatus, "batch status", "") \
  X(BatchRecover, "batch recover", "") \
  X(HostPreview, "host preview", "") \
  X(HostSave, "host save", "") \
  X(HostStatus, "host status", "") \
  X(HostRecover, "host recover", "") \
  X(DocumentChange, "document change", "") \
  X(DocumentStatus, "document status", "") \
  X(DocumentRecover, "document recover", "") \
  X(Capabilities, "capabilities", "") \
  X(Init, "init", "") \
  X(IntakeReview, "intake review", "") \
  X(IntakeInspect, "intake inspect", "") \
  X(ClientBind, "client bind", "") \
  X(ClientProgress, "client progress", "") \
  X(ClientShow, "client show", "") \
  X(ClientHook, "client hook", "") \
  X(ClientInstall, "client install", "") \
  X(ExecutionRun, "execution run", "") \
  X(ExecutionRegister, "execution register", "") \
  X(ExecutionReport, "execution report", "") \
  X(ExecutionReportStatus, "execution report-status", "") \
  X(ExecutionList, "execution list", "") \
  X(ExecutionShow, "execution show", "") \
  X(ExecutionInspect, "execution inspect", "") \
  X(ExecutionWorker, "execution worker", "") /* hidden: the detached process a run starts */ \
  X(RecoveryInspect, "recovery inspect", "") \
  X(SourceInventory, "source inventory", "") \
  X(SourceRelocate, "source relocate", "") \
  X(SourceRelocateStatus, "source relocate-status", "") \
  X(SourceRelocateRecover, "source relocate-recover", "") \
  X(SourceChanges, "source changes", "") \
  X(SourceConfigure, "source configure", "") \
  X(SourceConfigureStatus, "source configure-status", "") \
  X(SourceShow, "source show", "") \
  X(SourceHistory, "source history", "") \
  X(SourceList, "source list", "") \
  X(SourceScan, "source scan", "") \
  X(SourceReindex, "source reindex", "kiv_source_reindex") \
  X(Status, "status", "kiv_project_status") \
  X(Ready, "ready", "kiv_work_ready") \
  X(WorkEdit, "work edit", "") \
  X(WorkGraph, "work graph", "kiv_work_graph") \
  X(WorkAssess, "work assess", "kiv_work_assess") \
  X(WorkManage, "work manage", "kiv_work_manage") \
  X(WorkPrepare, "work prepare", "kiv_work_prepare") \
  X(WorkPrepareCompletion, "work prepare-completion", "kiv_completion_prepare") \
  X(WorkCreate, "work create", "") \
  X(WorkCreateStatus, "work create-status", "") \
  X(WorkCreateRecover, "work create-recover", "") \
  X(WorkProgress, "work progress", "") \
  X(WorkBlock, "work block", "") \
  X(WorkUnblock, "work unblock", "") \
  X(WorkCancel, "work cancel", "") \
  X(WorkReopen, "work reopen", "") \
  X(WorkComplete, "work complete", "") \
  X(WorkClaim, "work claim", "") \
  X(WorkRelease, "work release", "") \
  X(WorkHistory, "work history", "") \
  X(WorkHandoff, "work handoff", "") \
  X(WorkShow, "work show", "kiv_work_get") \
  X(SessionCompactionObserve, "session compaction observe", "kiv_compaction_observe") \
  X(SessionCompactionInspect, "session compaction inspect", "kiv_compaction_get") \
  X(SessionCompactionDefer, "session compaction defer", "kiv_compaction_defer") \
  X(SessionResume, "session resume", "kiv_session_resume") \
  X(SessionStart, "session start", "kiv_session_start") \
  X(SessionList, "session list", "kiv_session_list") \
  X(SessionShow, "session show", "kiv_session_get") \
  X(SessionCheckpoint, "session checkpoint", "kiv_session_checkpoint") \
  X(SessionEnd, "session end", "kiv_session_end") \
  X(EvidenceAdd, "evidence add", "kiv_evidence_record") \
  X(EvidenceShow, "evidence show", "") \
  X(DecisionShow, "decision show", "") \
  X(ArtifactAdd, "artifact add", "") \
  X(ArtifactShow, "artifact show", "") \
  X(ArtifactCat, "artifact cat", "") \
  X(ContextDelta, "context delta", "") \
  X(ContextCompile, "context compile", "kiv_context_compile") \
  X(ContextBootstrap, "context bootstrap", "") \
  X(ObjectList, "object list", "") \
  X(ObjectShow, "object show", "") \
  X(EventAppend, "event append", "kiv_event_append") \
  X(EventShow, "event show", "") \
  X(EventHistory, "event history", "") \
  X(Search, "search", "kiv_search") \
  X(ProposalCreate, "proposal create", "") \
  X(ProposalList, "proposal list", "") \
  X(ProposalShow, "proposal show", "") \
  X(ProposalSubmit, "proposal submit", "") \
  X(ProposalApprove, "proposal approve", "") \
  X(ProposalReject, "proposal reject", "") \
  X(ProposalApply, "proposal apply", "") \
  X(ProposalRecover, "proposal recover", "") \
  X(BranchCreate, "branch create", "") \
  X(BranchList, "branch list", "") \
  X(BranchShow, "branch show", "") \
  X(BranchClose, "branch close", "") \
  X(BranchContext, "branch context", "") \
  X(BranchDelta, "branch delta", "") \
  X(BranchSwitch, "branch switch", "") \
  X(DoctorRepairExpireClaim, "doctor repair expire-claim", "") \
  X(DoctorRepairInterruptSession, "doctor repair interrupt-session", "") \
  X(DoctorRepairAbandonCheckpoint, "doctor repair abandon-checkpoint", "") \
  X(DoctorRepairClearInvalidBranch, "doctor repair clear-invalid-branch", "") \
  X(DoctorRepairRebindRoot, "doctor repair rebind-root", "") \
  X(WorkspaceCredentialSet, "workspace credential set", "") \
  X(WorkspaceCredentialStatus, "workspace credential status", "") \
  X(WorkspaceCredentialClear, "workspace credential clear", "") \
  X(WorkspaceStatus, "workspace status", "") \
  X(WorkspacePublish, "workspace publish", "") \
  X(WorkspaceSync, "workspace sync", "") \
  X(WorkspaceDrop, "workspace drop", "") \
  X(WorkspaceVerifyIndex, "workspace verify-index", "") \
  X(WorkspaceHandoffPush, "workspace handoff push", "") \
  X(WorkspaceHandoffPull, "workspace handoff pull", "") \
  X(ProjectsList, "", "kiv_projects_list") \
  X(Workstream, "", "kiv_workstream") \
  X(WorkTransition, "", "kiv_work_transition") \
  X(SessionClaim, "", "kiv_session_claim") \
  X(SessionWait, "", "kiv_session_wait") \
  X(SessionReply, "", "kiv_session_reply") \
  X(OperationGet, "", "kiv_operation_get") \
  X(OperationRecover, "", "kiv_operation_recover") \
  X(ChangePreview, "", "kiv_change_preview") \
  X(ChangeApply, "", "kiv_change_apply") \
  X(ChangeStatus, "", "kiv_change_status") \
  X(ChangeRecover, "", "kiv_change_recover")
// clang-format on

enum class Operation : std::uint8_t {
// Keeps the first argument of each row and drops both names, so `X(RuntimeBackup, "runtime
// backup", "")` becomes `RuntimeBackup,`; the comma left after the last row is allowed in an enum.
// Two rows with the same id fail to compile here, but a repeated command or tool name passes
// unnoticed and is caught by the static_assert in operation_table.hpp. A remark inside the list
// has to be a block comment, as on the ExecutionWorker row: the backslashes join the rows into one
// line, and a `//` would swallow every row after it.
#define KIV_OPERATION_ID(id, command, tool) id,
  // Values follow the position in the list from 0: RuntimeBinding is 0, RuntimeBackup 1,
  // OrganizationShow 7. kOperations expands the same list in the same order, so operation() and
  // declared_handler() can use an id directly as an array index; an enumerator given its own
  // value, or added outside the list, would break that. A row inserted in the middle shifts each
  // id after it, so the numbers hold only among code built from the same list. The underlying
  // std::uint8_t has room for 256 operations, and one more would not compile.
  KIV_OPERATIONS(KIV_OPERATION_ID)
#undef KIV_OPERATION_ID
};

// The id of an operation's shared handler (operation_handlers.hpp), which a
// program's row records beside the call it makes.
using HandlerId = const void*;

}  // namespace kiv::runtime::operations
