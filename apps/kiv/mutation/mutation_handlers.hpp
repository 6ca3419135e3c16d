// The handlers of the commands that write source documents through the
// mutation protocol: `work create`, `work create-status`, `work create-recover`
// `document change|status|recover`, `batch change|status|recover` and
// `organization show|preview|change|status|recover`. Each builds or names its request,
// opens the project's store and hands the work to the runtime, then prints the
// document it answers with; a pending write is printed and still fails.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/request_args.hpp"
#include "runtime/operations/batch_handlers.hpp"
#include "runtime/operations/document_handlers.hpp"
#include "runtime/operations/host_handlers.hpp"
#include "runtime/operations/organization_handlers.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/work_create/create_inputs.hpp"
#include "runtime/work_edit/edit_input.hpp"

namespace kiv::cli::inline mutation {

using runtime::work_create::WorkCreateArgs;
using runtime::work_create::WorkCreateRecoverArgs;
using runtime::work_create::WorkCreateStatusArgs;
using runtime::work_edit::EditArgs;

// The largest creation request file `--input` names.
inline constexpr uint64_t kMaxCreationInputBytes = 65536;

// Each `work create` command reads its request, opens the store and hands the
// request to its operation's handler.
core::Status run_work_create(
    Frame& frame, const WorkCreateArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkCreate> handler);
core::Status run_work_create_status(
    Frame& frame, const WorkCreateStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkCreateStatus> handler);
core::Status run_work_create_recover(
    Frame& frame, const WorkCreateRecoverArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkCreateRecover> handler);

// The largest document request file `document change --input` names.
inline constexpr uint64_t kMaxDocumentInputBytes = 6291456;

core::Status run_document_change(
    Frame& frame, const ChangeArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::DocumentChange> handler);
core::Status run_document_status(
    Frame& frame, const RequestStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::DocumentStatus> handler);
core::Status run_document_recover(
    Frame& frame, const RequestRecoverArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::DocumentRecover> handler);

// The largest batch request file `batch change --input` names.
inline constexpr uint64_t kMaxBatchInputBytes = 67108864;
// The largest organization request and mapping files.
inline constexpr uint64_t kMaxOrganizationInputBytes = 4194304;
inline constexpr uint64_t kMaxOrganizationMappingBytes = 65536;

core::Status run_batch_change(
    Frame& frame, const ChangeArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BatchChange> handler);
core::Status run_batch_status(
    Frame& frame, const RequestStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BatchStatus> handler);
core::Status run_batch_recover(
    Frame& frame, const RequestRecoverArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BatchRecover> handler);
// `kiv organization show|preview|change|status|recover`.
core::Status run_organization_show(
    Frame& frame, const OrganizationShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::OrganizationShow> handler);
core::Status run_organization_preview(
    Frame& frame, const OrganizationPreviewArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::OrganizationPreview> handler);
core::Status run_organization_change(
    Frame& frame, const OrganizationChangeArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::OrganizationChange> handler);
core::Status run_organization_status(
    Frame& frame, const RequestStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::OrganizationStatus> handler);
core::Status run_organization_recover(
    Frame& frame, const RequestRecoverArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::OrganizationRecover> handler);

// The largest host save request file `host preview|save --input` names.
inline constexpr uint64_t kMaxHostInputBytes = 2097152;

// `kiv host preview|save|status|recover`.
core::Status run_host_preview(
    Frame& frame, const HostPreviewArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::HostPreview> handler);
core::Status run_host_save(Frame& frame, const HostSaveArgs& args,
                           runtime::operations::HandlerOf<runtime::operations::Operation::HostSave> handler);
core::Status run_host_status(
    Frame& frame, const RequestStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::HostStatus> handler);
core::Status run_host_recover(
    Frame& frame, const RequestRecoverArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::HostRecover> handler);

// `kiv work edit`: a preview, or with --accept the apply of the reviewed preview.
core::Status run_work_edit(Frame& frame, const EditArgs& args,
                           runtime::operations::HandlerOf<runtime::operations::Operation::WorkEdit> handler);

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
