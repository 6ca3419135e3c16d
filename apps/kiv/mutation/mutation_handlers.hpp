// The handlers of the commands that write source documents through the
// mutation protocol: `work create`, `work create-status`, `work create-recover`
// `document change|status|recover`, `batch change|status|recover`,
// `host preview|save|status|recover`, `work edit` and
// `organization show|preview|change|status|recover`. Each builds or names its request,
// opens the project's store and hands the work to the runtime, then prints the
// document it answers with; a pending write is printed and still fails. Every
// writer's answers print through one renderer, in that writer's words
// (`AnswerWords`), and every writer's `status` and `recover` are one handler each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/request_args.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/operations/batch_handlers.hpp"
#include "runtime/operations/document_handlers.hpp"
#include "runtime/operations/host_handlers.hpp"
#include "runtime/operations/organization_handlers.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/work_create/create_inputs.hpp"
#include "runtime/work_edit/edit_input.hpp"
#include "store/opening/store_handle.hpp"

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

// The largest document request file `document change --input` names.
inline constexpr uint64_t kMaxDocumentInputBytes = 6291456;

core::Status run_document_change(
    Frame& frame, const ChangeArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::DocumentChange> handler);

// The largest batch request file `batch change --input` names.
inline constexpr uint64_t kMaxBatchInputBytes = 67108864;
// The largest organization request and mapping files.
inline constexpr uint64_t kMaxOrganizationInputBytes = 4194304;
inline constexpr uint64_t kMaxOrganizationMappingBytes = 65536;

core::Status run_batch_change(
    Frame& frame, const ChangeArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::BatchChange> handler);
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

// The largest host save request file `host preview|save --input` names.
inline constexpr uint64_t kMaxHostInputBytes = 2097152;

// `kiv host preview|save|status|recover`.
core::Status run_host_preview(
    Frame& frame, const HostPreviewArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::HostPreview> handler);
core::Status run_host_save(Frame& frame, const HostSaveArgs& args,
                           runtime::operations::HandlerOf<runtime::operations::Operation::HostSave> handler);

// `kiv work edit`: a preview, or with --accept the apply of the reviewed preview.
core::Status run_work_edit(Frame& frame, const EditArgs& args,
                           runtime::operations::HandlerOf<runtime::operations::Operation::WorkEdit> handler);

// A line of a writer's answer after its first: "<label>: " and the view's `member` as compact JSON (null
// where the view has none).
struct AnswerLine {
  std::string_view label;
  std::string_view member;
};

// What the text of a writer's answers says, in that writer's words: "<title>: " and the view's `first`
// member, then a line for each of `lines`. A preview of a change goes on with its fingerprint and the
// command that accepts exactly it.
struct AnswerWords {
  std::string_view title;
  std::span<const AnswerLine> lines = {};
  std::string_view first = "status";
  // The first member written as its text instead of compact JSON: where the view has no `first`, its
  // `first_else`, and "preview" where it has neither.
  bool first_as_word = false;
  std::string_view first_else = {};
  // A status answer says it read only.
  bool status_read_only = false;
  // The command after `kiv` that accepts a preview, the option that makes it write, and what the
  // fingerprint the view holds is written after.
  std::string_view accept = {};
  std::string_view accept_option = {};
  std::string_view fingerprint_prefix = {};
};

inline constexpr AnswerLine kCreationLines[] = {{"Work key", "external_key"},
                                                {"Receipt", "recovery_directory"}};
inline constexpr AnswerWords kCreationWords{.title = "Work creation", .lines = kCreationLines};
inline constexpr AnswerWords kDocumentWords{
    .title = "Document change", .accept = "document change", .accept_option = " --accept"};
inline constexpr AnswerLine kBatchLines[] = {{"Receipt", "recovery_directory"}};
inline constexpr AnswerWords kBatchWords{
    .title = "Batch change", .lines = kBatchLines, .accept = "batch change", .accept_option = " --accept"};
// The view's fingerprint is 64 bare hex digits; the text writes it as every other fingerprint is written, a
// form the save takes as well as the bare one.
inline constexpr AnswerWords kHostSaveWords{
    .title = "Host save", .accept = "host save", .fingerprint_prefix = "sha256:"};
// The outcome of a settled or running change (withdrawn, stopped for review, in progress), else its
// receipt's phase; the show and preview objects carry neither.
inline constexpr AnswerWords kOrganizationWords{.title = "Organization",
                                                .first = "status",
                                                .first_as_word = true,
                                                .first_else = "phase",
                                                .status_read_only = true};

// Prints a writer's answer (its view as JSON, or its text in `words`), then hands back its completion: a
// pending write is printed and still fails the command. `input`, for a preview: the request file its
// accept reads again.
core::Status print_answer(Frame& frame, const AnswerWords& words, runtime::mutation::Answer answer,
                          const std::string* input = nullptr);

// The answer a writer's handler gives, as printed: its view and its completion.
inline runtime::mutation::Answer printed_answer(runtime::mutation::Answer answer) {
  return answer;
}
inline runtime::mutation::Answer printed_answer(core::Json view) {
  return {std::move(view), {}};
}
runtime::mutation::Answer printed_answer(const runtime::organization_change::OrganizationOutcome& outcome);

enum class StoreMode : uint8_t { Read, Write };
// The canonical `--project` root and its store opened in `mode`.
struct ProjectStore {
  std::filesystem::path root;
  store::opening::StoreHandle store;
};
core::Result<ProjectStore> open_project_store(const Frame& frame, StoreMode mode);

// `status --key K` of a writer's tree: the retained request's answer, read with the store opened to read.
template <const AnswerWords& Words, runtime::operations::Operation Op, class Args>
core::Status run_request_status(Frame& frame, const Args& args, runtime::operations::HandlerOf<Op> handler) {
  KIV_TRY_ASSIGN(ProjectStore project, open_project_store(frame, StoreMode::Read));
  KIV_TRY_ASSIGN(auto answered, handler(project.store, project.root, args.key));
  runtime::mutation::Answer answer = printed_answer(std::move(answered));
  if (Words.status_read_only) answer.view["read_only"] = true;
  return print_answer(frame, Words, std::move(answer));
}

// `recover --key K --expected-revision R` of a writer's tree, with the store opened to write. A negative
// revision (work create-recover reads one) is one past every real revision, so it never matches.
template <const AnswerWords& Words, runtime::operations::Operation Op, class Args>
core::Status run_request_recover(Frame& frame, const Args& args, runtime::operations::HandlerOf<Op> handler) {
  KIV_TRY_ASSIGN(ProjectStore project, open_project_store(frame, StoreMode::Write));
  KIV_TRY_ASSIGN(auto answered, handler(project.store, project.root, args.key,
                                        static_cast<uint64_t>(args.expected_revision)));
  return print_answer(frame, Words, printed_answer(std::move(answered)));
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
