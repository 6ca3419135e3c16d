// Store calls of the server alone: an evidence write's draft is checked before its request id is recorded.
#include "kiv-mcp/operations/project_tools.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/cross_check.hpp"
#include "core/error_report.hpp"
#include "core/secrets/rejection.hpp"
#include "core/time.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/operations/context_tool.hpp"
#include "kiv-mcp/operations/kept_answers.hpp"
#include "kiv-mcp/operations/record_tools.hpp"
#include "kiv-mcp/operations/transition_tool.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "platform/read_witness.hpp"
#include "runtime/guidance/action_guidance.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/operations/context_handlers.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "runtime/operations/search_handlers.hpp"
#include "runtime/operations/status_handlers.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_operations.hpp"
#include "runtime/status/status_summary.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/stage_view.hpp"
#include "runtime/workflow/verification_report.hpp"
#include "store/branch/branches.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/search/search_query.hpp"

namespace kiv::mcp::operations {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::find_row;
using hub::shared_row;
using hub::ToolResult;
using hub::ToolRow;
using project::ReadContext;
using runtime::operations::HandlerId;
using runtime::operations::HandlerOf;
using WriteAnswer = core::Result<ToolResult> (*)(const fs::path& root, const Json& arguments,
                                                 const store::opening::McpOperationContext* identified);
using tools::Operation;

runtime::OpenedRead opened(ReadContext& read, const fs::path& root) {
  return {.store = read.snapshot, .project = read.project, .root = root};
}

// A status that cannot be opened is still an answer: the organization of an
// unreadable or uninitialised project, marked as an error.
core::Result<ToolResult> unopenable_status(const fs::path& root, const core::Error& error) {
  Json value = runtime::status::unopenable_status(root, error).value;
  value["read_only"] = true;
  value["source_refresh_performed"] = false;
  KIV_TRY(core::secrets::reject_secret_value(value));
  return ToolResult::of_object(std::move(value), true);
}

// Each read tool reads its arguments into the record its operation runs on in both programs.
template <Operation Op>
core::Result<runtime::operations::InputOf<Op>> read_input(const Json& arguments) {
  return args::read_tool_arguments<runtime::operations::InputOf<Op>>(arguments);
}

core::Result<Json> project_status(ReadContext& read, const fs::path& root, const Json& arguments,
                                  HandlerOf<Operation::Status> handler) {
  KIV_TRY_ASSIGN(const runtime::status::StatusInput a, read_input<Operation::Status>(arguments));
  const std::string& view = a.view;
  const bool scoped = !a.work.empty() || a.goal || a.milestone;
  if ((view != "action" && view != "summary" && view != "full") || (view == "full" && scoped))
    return core::fail(core::Error::invalid_input(std::string(kViewRule)));
  KIV_TRY_ASSIGN(runtime::status::StatusResult result, handler(opened(read, root), a));
  return std::move(result.report);
}

core::Result<Json> work_ready(ReadContext& read, const fs::path& root, const Json& arguments,
                              HandlerOf<Operation::Ready> handler) {
  KIV_TRY_ASSIGN(const runtime::status::ReadyInput a, read_input<Operation::Ready>(arguments));
  KIV_TRY_ASSIGN(runtime::status::ReadyResult result, handler(opened(read, root), a));
  return std::move(result.queue);
}

core::Result<Json> search(ReadContext& read, const fs::path& root, const Json& arguments,
                          HandlerOf<Operation::Search> handler) {
  KIV_TRY_ASSIGN(const runtime::search::SearchInput a, read_input<Operation::Search>(arguments));
  KIV_TRY_ASSIGN(const runtime::search::SearchAnswer answer, handler(opened(read, root), a));
  return runtime::search::search_json(answer);
}

core::Result<Json> work_show(ReadContext& read, const fs::path& root, const Json& arguments,
                             HandlerOf<Operation::WorkShow> handler) {
  KIV_TRY_ASSIGN(const runtime::work_rows::WorkShowInput a, read_input<Operation::WorkShow>(arguments));
  KIV_TRY(hub::check_source_sha(a.source_sha));
  KIV_TRY_ASSIGN(runtime::work_rows::WorkDetail detail, handler(opened(read, root), a));
  return std::move(detail.value);
}

core::Result<Json> context_compile(ReadContext& read, const fs::path& root, const Json& arguments,
                                   HandlerOf<Operation::ContextCompile> handler) {
  KIV_TRY_ASSIGN(const runtime::working_context::CompileInput a,
                 read_input<Operation::ContextCompile>(arguments));
  return compile_context_tool(opened(read, root), a, handler);
}

// The reply view is the executor's: what it left of the tool's is "action" or none.
core::Result<Json> work_prepare(ReadContext& read, const fs::path& root, const Json& arguments,
                                HandlerOf<Operation::WorkPrepare> handler) {
  Json asked = arguments;
  const std::optional<Json> view = hub::take_member(asked, "response_view");
  KIV_TRY_ASSIGN(runtime::workflow::PrepareArgs a, read_input<Operation::WorkPrepare>(asked));
  if (view && view->is_string()) a.response_view = view->get<std::string>();
  return handler(opened(read, root), a);
}

core::Result<Json> work_prepare_completion(ReadContext& read, const fs::path& root, const Json& arguments,
                                           HandlerOf<Operation::WorkPrepareCompletion> handler) {
  KIV_TRY_ASSIGN(const runtime::workflow::CompletionArgs a,
                 read_input<Operation::WorkPrepareCompletion>(arguments));
  KIV_TRY_ASSIGN(const runtime::workflow::VerificationReportRequest request,
                 runtime::workflow::completion_request(a));
  return handler(opened(read, root), request);
}

core::Result<Json> work_assess(ReadContext& read, const fs::path& root, const Json& arguments,
                               HandlerOf<Operation::WorkAssess> handler) {
  KIV_TRY_ASSIGN(const runtime::management::AssessInput a, read_input<Operation::WorkAssess>(arguments));
  return handler(opened(read, root), a);
}

core::Result<Json> work_graph(ReadContext& read, const fs::path& root, const Json& arguments,
                              HandlerOf<Operation::WorkGraph> handler) {
  KIV_TRY_ASSIGN(const runtime::work_graph::WorkGraphInput a, read_input<Operation::WorkGraph>(arguments));
  return handler(opened(read, root), a);
}

// The answer of each read tool on the opened read: one row per operation.
using ReadAnswer = core::Result<Json> (*)(ReadContext& read, const fs::path& root, const Json& arguments);
using ReadRow = ToolRow<ReadAnswer>;

constexpr ReadRow kReadRows[] = {
    shared_row<ReadAnswer, Operation::Status, project_status>(),
    shared_row<ReadAnswer, Operation::Ready, work_ready>(),
    shared_row<ReadAnswer, Operation::Search, search>(),
    shared_row<ReadAnswer, Operation::WorkShow, work_show>(),
    shared_row<ReadAnswer, Operation::ContextCompile, context_compile>(),
    shared_row<ReadAnswer, Operation::WorkPrepare, work_prepare>(),
    shared_row<ReadAnswer, Operation::WorkPrepareCompletion, work_prepare_completion>(),
    shared_row<ReadAnswer, Operation::WorkAssess, work_assess>(),
    shared_row<ReadAnswer, Operation::WorkGraph, work_graph>(),
};

const ReadRow* read_row(std::optional<Operation> operation) {
  return find_row<ReadAnswer>(kReadRows, operation);
}

// The tool's answer on the opened read; Unsupported for a name not built here.
core::Result<Json> answer_read(ReadContext& read, const fs::path& root, std::string_view tool,
                               std::optional<Operation> operation, const Json& arguments) {
  const ReadRow* row = read_row(operation);
  if (row == nullptr) return core::fail(core::Error::unsupported_op(std::string(tool)));
  return row->answer(read, root, arguments);
}

// A status refuses a malformed source hash before it opens anything, so that
// the refusal does not depend on the project's state.
core::Status check_before_open(std::optional<Operation> operation, const Json& arguments) {
  if (operation != Operation::Status) return {};
  KIV_TRY_ASSIGN(const runtime::status::StatusInput a, read_input<Operation::Status>(arguments));
  return hub::check_source_sha(a.source_sha);
}

// The reads of the whole project, whose answers the server keeps for as long as what they read holds.
bool keeps_answer(std::optional<Operation> operation) {
  return operation == Operation::Status || operation == Operation::Ready;
}

// A kept answer must be the one a fresh computation gives.
void cross_check_kept(const Json& kept, const core::Result<Json>& fresh, std::string_view tool) {
  if (!fresh)
    core::cross_check_failed("kept answer",
                             fmt::format("{} fails afresh: {}", tool, fresh.error().display()));
  if (core::json::compact(*fresh) != core::json::compact(kept))
    core::cross_check_failed("kept answer", fmt::format("{} answers otherwise afresh", tool));
}

// The answer on the opened read: for a read of the whole project the one kept for the state the read holds,
// if there is one (`pending` none), else computed (`pending` set when it may be kept).
core::Result<Json> kept_or_answered(ReadContext& read, const fs::path& root, std::string_view tool,
                                    std::optional<Operation> operation, const Json& arguments,
                                    std::optional<KeptAnswers::Pending>& pending) {
  if (!keeps_answer(operation)) return answer_read(read, root, tool, operation, arguments);
  KIV_TRY_ASSIGN(const KeptAnswers::Key key, KeptAnswers::key_of(read, root, tool, arguments));
  KIV_TRY_ASSIGN(std::optional<Json> kept, kept_answers().find(key, pending));
  if (!kept) {
    // What the computation judges beyond the read is witnessed, for the answer kept of it to hold by.
    platform::WitnessScope witnessed(pending->witness);
    return answer_read(read, root, tool, operation, arguments);
  }
  if constexpr (core::kCrossCheck)
    cross_check_kept(*kept, answer_read(read, root, tool, operation, arguments), tool);
  return std::move(*kept);
}

// A context whose completeness says false has required gaps; anything else counts as none.
bool has_required_gaps(const Json& value) {
  if (!value.is_object()) return false;
  auto completeness = value.find("completeness");
  if (completeness == value.end() || !completeness->is_object()) return false;
  auto complete = completeness->find("complete");
  return complete != completeness->end() && *complete == false;
}

core::Result<ToolResult> run_read(const fs::path& root, std::string_view tool,
                                  std::optional<Operation> operation, const Json& arguments) {
  // A name no read knows is refused once the store is open (by answer_read).
  KIV_TRY(check_before_open(operation, arguments));
  auto permit = project::read_copy_gate().enter();
  core::Result<ReadContext> opened = project::open_store_for_read(root);
  if (!opened) {
    if (operation == Operation::Status)
      return unopenable_status(root, project::reword_older_schema(root, std::move(opened).error()));
    return core::fail(std::move(opened).error());
  }
  ReadContext& read = *opened;
  std::optional<KeptAnswers::Pending> pending;
  KIV_TRY_ASSIGN(Json value, kept_or_answered(read, root, tool, operation, arguments, pending));
  // What is kept is the operation's answer; the members and checks below are made on every call.
  std::optional<Json> computed;
  if (pending) computed = value;
  KIV_TRY(project::verify_read_snapshot(read, root));
  const bool compile = operation == Operation::ContextCompile;
  const bool prepare = operation == Operation::WorkPrepare;
  const bool gaps =
      compile   ? has_required_gaps(value)
      : prepare ? value.is_object() && value.contains("context") && has_required_gaps(value["context"])
                : false;
  Json freshness = project::source_freshness_json(read);
  if (compile) {
    freshness.erase("source_warnings");
    freshness.erase("source_issues");
  }
  value.update(freshness);
  if (compile || prepare) {
    // The rendered packet was checked against the reviewed entities when it was compiled.
    Json reviewed = value;
    if (compile) {
      auto work_context = reviewed.find("work_context");
      if (work_context != reviewed.end() && work_context->is_object())
        work_context->erase("rendered_context");
    }
    if (prepare) reviewed.erase("context");
    KIV_TRY(project::verify_reviewed_answer(read, reviewed));
  } else {
    KIV_TRY(project::verify_reviewed_answer(read, value));
  }
  // The screen judges each text alone: a kept answer passed it, text by text, before it was kept, so of the
  // answer served only the members merged since are new to it.
  const bool kept = keeps_answer(operation) && !pending;
  KIV_TRY(core::secrets::reject_credentials_in_value(kept ? freshness : value));
  // An answer that cannot be kept is computed again by the next call.
  if (pending) (void)kept_answers().keep(std::move(*pending), read, std::move(*computed));
  if (!gaps) return ToolResult::of_object(std::move(value));
  value["ok"] = false;
  value["error"] = core::codec::to_json(core::render_report(
      core::Error::context_incomplete("L1 has required gaps; inspect completeness before execution")));
  return ToolResult::of_object(std::move(value), true);
}

// The store is opened before the arguments are read, so a missing store is
// reported before a malformed argument.
core::Result<ToolResult> work_manage(const fs::path& root, const Json& arguments,
                                     const store::opening::McpOperationContext* identified,
                                     HandlerOf<Operation::WorkManage> handler) {
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_write_store(database, identified));
  KIV_TRY_ASSIGN(const args::ManageWorkRequest a,
                 args::read_tool_arguments<args::ManageWorkRequest>(arguments));
  KIV_TRY_ASSIGN(Json value, handler(store, root, a));
  return ToolResult::of_object(std::move(value));
}

core::Result<ToolResult> event_append_tool(const fs::path& root, const Json& arguments,
                                           const store::opening::McpOperationContext* identified,
                                           HandlerOf<Operation::EventAppend> handler) {
  KIV_TRY_ASSIGN(runtime::events::AppendEventInput a, read_input<Operation::EventAppend>(arguments));
  return event_append(root, std::move(a), identified, handler);
}

core::Result<ToolResult> evidence_record_tool(const fs::path& root, const Json& arguments,
                                              const store::opening::McpOperationContext* identified,
                                              HandlerOf<Operation::EvidenceAdd> handler) {
  KIV_TRY_ASSIGN(runtime::records::EvidenceAddInput a, read_input<Operation::EvidenceAdd>(arguments));
  return evidence_record(root, std::move(a), identified, handler);
}

core::Result<ToolResult> work_transition_tool(const fs::path& root, const Json& arguments,
                                              const store::opening::McpOperationContext* identified,
                                              HandlerOf<Operation::WorkTransition> handler) {
  KIV_TRY_ASSIGN(args::TransitionArgs a, args::read_tool_arguments<args::TransitionArgs>(arguments));
  return work_transition(root, std::move(a), identified, handler);
}

// The readers ahead of the writes whose arguments have rules beyond their records'.
core::Status read_evidence_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(runtime::records::EvidenceAddInput a, read_input<Operation::EvidenceAdd>(arguments));
  return store::evidence::check_evidence_draft(evidence_draft(std::move(a), std::nullopt));
}

// An observation after the server's clock, among the rest the recording checks before the store, is
// refused before the write's receipts.
core::Status read_manage_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const args::ManageWorkRequest a,
                 args::read_tool_arguments<args::ManageWorkRequest>(arguments));
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  return args::not_after_clock(runtime::management::check_observation_request(a, now),
                               "/observation/observed_at", a.observation.observed_at, now);
}

core::Status read_transition_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const args::TransitionArgs a, args::read_tool_arguments<args::TransitionArgs>(arguments));
  return check_transition_arguments(a);
}

// Each write tool opens the store itself, as its checks require; one row per operation.
using WriteRow = ToolRow<WriteAnswer>;

constexpr WriteRow kWriteRows[] = {
    shared_row<WriteAnswer, Operation::EventAppend, event_append_tool,
               args::reads_as<runtime::operations::InputOf<Operation::EventAppend>>>(),
    shared_row<WriteAnswer, Operation::EvidenceAdd, evidence_record_tool, read_evidence_arguments>(),
    shared_row<WriteAnswer, Operation::WorkManage, work_manage, read_manage_arguments>(),
    shared_row<WriteAnswer, Operation::WorkTransition, work_transition_tool, read_transition_arguments>(),
};
static_assert(tools::one_row_per_tool(kReadRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Project && t.read_only;
                                      }),
              "one read row per read of the project module");
static_assert(tools::one_row_per_tool(kWriteRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Project && !t.read_only;
                                      }),
              "one write row per write of the project module");

const WriteRow* write_row(std::optional<Operation> operation) {
  return find_row<WriteAnswer>(kWriteRows, operation);
}

}  // namespace

const hub::RowFacts* project_tool_row(Operation operation) {
  if (const WriteRow* row = write_row(operation)) return row;
  return read_row(operation);
}

core::Result<ToolResult> run_project_tool(const fs::path& root, const tools::CalledTool& tool, Json arguments,
                                          const store::opening::McpOperationContext* identified) {
  const std::optional<Operation> operation = tool.operation();
  if (const WriteRow* row = write_row(operation)) return row->answer(root, arguments, identified);
  return run_read(root, tool.name, operation, arguments);
}

}  // namespace kiv::mcp::operations
